// Private helpers of the feed area (underscore names, never in __all__).
#pragma once

#include "bindings/kit.hpp"

namespace zv::bind {

// _feed_settings(): the settings table every feed kind is parsed by;
// _venues(), _fill_models(), _endpoints(): the venue factory's tables.
void register_feed_private_helpers(kit::Registry& reg);

}  // namespace zv::bind
