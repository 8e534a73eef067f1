#include "exchanges/live/bulk_cancel.hpp"

#include "core/errors.hpp"
#include "core/log.hpp"

namespace zv::live {

bool plain_order_id(std::string_view id) {
  for (char c : id)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

CancelReport cancel_each(const std::vector<std::string>& ids, const CancelOne& cancel_one, std::string_view target,
                         std::string_view failure_message) {
  CancelReport report;
  for (const auto& id : ids) {
    bool not_found = false;
    try {
      cancel_one(id, not_found);
      report.confirm(id);
    } catch (const SdkError& e) {
      if (not_found)
        report.confirm(id, false);
      else
        report.not_canceled.push_back(id);
      ZV_LOG(log::Level::Debug, target, failure_message, log::text("order_id", id), log::text("error", e.message()));
    }
  }
  return report;
}

std::vector<std::string> listed_in_market(Exchange& client, const std::string& market_id, std::string_view target) {
  std::vector<std::string> ids;
  try {
    if (auto listed = client.list_open_orders())
      for (auto& o : *listed)
        if (o.market_id == market_id) ids.push_back(std::move(o.order_id));
  } catch (const SdkError& e) {
    ZV_LOG(log::Level::Warn, target,
           std::string(client.name()) + ": cancel_for_market: could not list the venue's open orders",
           log::text("error", e.message()));
  }
  return ids;
}

}  // namespace zv::live
