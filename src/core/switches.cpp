#include "core/switches.hpp"

#include <cstdlib>
#include <string>

#include "core/ascii.hpp"
#include "core/errors.hpp"

namespace zv {

std::optional<bool> parse_switch(std::string_view text) {
  const std::string_view t = ascii_trim(text);
  for (std::string_view on : {"1", "true", "on", "yes"})
    if (ascii_iequals(t, on)) return true;
  for (std::string_view off : {"0", "false", "off", "no"})
    if (ascii_iequals(t, off)) return false;
  return std::nullopt;
}

bool env_switch(const char* variable, bool fallback) {
  const char* raw = std::getenv(variable);
  if (raw == nullptr) return fallback;
  const std::string_view text(raw);
  if (ascii_trim(text).empty()) return fallback;
  if (const auto on = parse_switch(text)) return *on;
  // A value pasted by mistake can be long: enough of it to recognise.
  constexpr std::size_t kShown = 80;
  std::string shown(text.substr(0, kShown));
  if (text.size() > kShown) shown += "...";
  throw ArgError::value(std::string(variable) + " must be 1/true/on/yes or 0/false/off/no (or empty), not '" + shown +
                        "'");
}

}  // namespace zv
