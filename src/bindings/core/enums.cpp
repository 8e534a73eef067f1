// The nine core enumerations.
#include "bindings/registration.hpp"

namespace zv::bind {

void register_side(kit::Registry& r) { r.add_enum<Side>(); }
void register_order_side(kit::Registry& r) { r.add_enum<OrderSide>(); }
void register_order_type(kit::Registry& r) { r.add_enum<OrderType>(); }
void register_time_in_force(kit::Registry& r) { r.add_enum<TimeInForce>(); }
void register_order_status(kit::Registry& r) { r.add_enum<OrderStatus>(); }
void register_alert_level(kit::Registry& r) { r.add_enum<AlertLevel>(); }
void register_asset_class(kit::Registry& r) { r.add_enum<AssetClass>(); }
void register_option_type(kit::Registry& r) { r.add_enum<OptionType>(); }
void register_trigger_type(kit::Registry& r) { r.add_enum<TriggerType>(); }

}  // namespace zv::bind
