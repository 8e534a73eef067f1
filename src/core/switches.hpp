// On/off settings read from the environment (ZORVANE_*_USER_STREAM,
// ZORVANE_BUILD_AHEAD, ...), all read the same way: white space at either
// end ignored, letter case ignored, 1/true/on/yes or 0/false/off/no; unset or
// empty leaves the default. Anything else is refused by name rather than
// guessed: a switch read wrongly would silently run what the user turned off.
#pragma once

#include <optional>
#include <string_view>

namespace zv {

// The switch a text says; nothing for a text that says neither (empty included).
std::optional<bool> parse_switch(std::string_view text);

// The switch in `variable`: `fallback` when unset or empty; ArgError (a
// ValueError naming the variable and its value) when it says neither.
bool env_switch(const char* variable, bool fallback);

}  // namespace zv
