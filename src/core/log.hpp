// Structured logging: one line per event on standard output.
//
//   2026-03-01T14:05:09.123456Z  WARN _zorvane::engine: order rejected by exchange order_id="..." error=...
//
// The filter comes from ZORVANE_LOG (comma-separated directives: `level`,
// `target=level` or a bare `target`; longest matching target prefix wins;
// default "warn"; an empty value silences everything). NO_COLOR set to a
// non-empty value turns terminal colours off. Both are read once, by init().
//
// Emit through the ZV_LOG macro so that disabled events cost one check:
//   ZV_LOG(zv::log::Level::Info, "_zorvane::db", "database opened",
//          zv::log::text("path", path), zv::log::text("run_id", id));
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::log {

// Increasing severity.
enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// One named value of an event. Text and Display values are escaped when
// written, so outside text can neither start a new line nor carry terminal
// control codes; Text values are also quoted.
struct Field {
  enum class Kind : std::uint8_t { Text, Display, Int, UInt, Float, Bool };
  std::string name;
  Kind kind = Kind::Text;
  std::string str;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0.0;
  bool b = false;
};

Field text(std::string_view name, std::string_view value);
Field display(std::string_view name, std::string_view value);
Field num(std::string_view name, double value);
Field num(std::string_view name, std::int64_t value);
Field num(std::string_view name, std::uint64_t value);
Field num(std::string_view name, int value);
Field num(std::string_view name, unsigned value);
Field flag(std::string_view name, bool value);

// A parsed ZORVANE_LOG value.
class Filter {
 public:
  struct Directive {
    std::optional<std::string> target;  // none: applies to every target
    int max;                            // 0 off, 1 error, 2 warn, 3 info, 4 debug, 5 trace
  };

  // Parses a whole value; nullopt when any piece fails to parse.
  static std::optional<Filter> parse(std::string_view text);
  // The filter used when ZORVANE_LOG is unset or does not parse: "warn".
  static Filter default_filter();

  bool allows(Level level, std::string_view target) const;
  // Most verbose level any directive can pass (0 when nothing passes).
  int max_verbosity() const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// Builds one line (with its trailing newline). unix_micros is the event time.
std::string format_line(std::int64_t unix_micros, Level level, std::string_view target,
                        std::string_view message, const std::vector<Field>& fields, bool color);

// What init() derives from the environment. Each argument is the variable's
// raw value, or nullptr when it is unset.
struct Settings {
  Filter filter;
  bool color = true;
};
Settings settings_from_env(const char* zorvane_log, const char* no_color);

// Reads ZORVANE_LOG and NO_COLOR and installs the standard-output sink; runs
// at most once per process (later calls do nothing).
void init();

// Installs a sink explicitly (tests). Returns false, changing nothing, when a
// sink is already installed.
bool install(Filter filter, bool color, std::function<void(std::string_view line)> writer);

// Whether an event of this level and target would be written.
bool enabled(Level level, std::string_view target);

void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields);

}  // namespace zv::log

#define ZV_LOG(level, target, message, ...)                                  \
  do {                                                                       \
    if (::zv::log::enabled((level), (target)))                               \
      ::zv::log::emit((level), (target), (message), {__VA_ARGS__});          \
  } while (0)
