// An enumeration as the journal stores it: its text, read back in any letter
// case (rows may come from other writers).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/ascii.hpp"
#include "core/enums.hpp"

namespace zv {

// The member a stored text names, or none when it names no member.
template <class E>
std::optional<E> stored_enum(std::string_view s) {
  const auto& texts = EnumTraits<E>::stored;
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (ascii_iequals(s, texts[i])) return static_cast<E>(i);
  return std::nullopt;
}

}  // namespace zv
