// Orders an earlier run left with their outcome unknown, handed back at a
// restart: the engine resumes them with the journal's other open orders and
// then gives their references (Exchange::resume_order_references). A client
// that looks orders up by their reference holds them again, so the engine's
// look-up before the first fill poll can settle them.
//
//   void resume_orders(orders)            { unknown_at_restart_.note(orders); ... }
//   void resume_order_references(refs)    { unknown_at_restart_.hold(held_, refs); }
#pragma once

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/records.hpp"
#include "exchanges/live/guarded.hpp"
#include "exchanges/live/lost_orders.hpp"

namespace zv::live {

class HeldAtRestart {
 public:
  // Keeps the orders whose journalled reason says their outcome is unknown.
  void note(const std::vector<Order>& orders) {
    pending_.with([&](std::unordered_map<std::string, HeldOrder>& m) {
      for (const Order& o : orders)
        if (o.status_reason && o.status_reason->starts_with("outcome unknown"))
          m[o.id] = HeldOrder{.market_id = o.market_id, .size = o.size, .side = o.side, .sent_unix = o.created_at};
    });
  }
  // Holds those of them `refs` names, under their reference.
  void hold(HeldOrders& held, const std::vector<std::pair<std::string, std::string>>& refs) {
    pending_.with([&](std::unordered_map<std::string, HeldOrder>& m) {
      for (const auto& [order_id, reference] : refs)
        if (auto it = m.find(order_id); it != m.end() && !reference.empty()) {
          held.hold(reference, std::move(it->second));
          m.erase(it);
        }
    });
  }

 private:
  Guarded<std::unordered_map<std::string, HeldOrder>> pending_;
};

}  // namespace zv::live
