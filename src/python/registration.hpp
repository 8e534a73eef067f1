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
void register_market(kit::Registry&);
void register_quote(kit::Registry&);
void register_risk_config(kit::Registry&);
void register_order_request(kit::Registry&);
void register_order(kit::Registry&);
void register_position(kit::Registry&);
void register_fill(kit::Registry&);
void register_engine_status(kit::Registry&);
void register_contingent_order(kit::Registry&);
void register_orderbook_snapshot(kit::Registry&);
void register_outcome(kit::Registry&);
void register_event(kit::Registry&);
void register_engine(kit::Registry&);

}  // namespace zv::bind
