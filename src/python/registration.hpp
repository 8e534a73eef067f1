// Registration steps of the module, called by module start in a fixed order.
// Each binding file defines the steps for its own module.
#pragma once

#include "python/kit.hpp"

namespace zv::bind {

using Step = void (*)(kit::Registry&);

// Core enumerations and records.
void register_side(kit::Registry&);
void register_order_side(kit::Registry&);
void register_order_type(kit::Registry&);
void register_time_in_force(kit::Registry&);
void register_order_status(kit::Registry&);
void register_alert_level(kit::Registry&);
void register_asset_class(kit::Registry&);
void register_option_type(kit::Registry&);
void register_trigger_type(kit::Registry&);

}  // namespace zv::bind
