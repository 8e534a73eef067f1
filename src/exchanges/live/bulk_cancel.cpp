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

CancelTally cancel_each(const std::vector<std::string>& ids, const CancelOne& cancel_one, std::string_view target,
                        std::string_view failure_message) {
  CancelTally tally;
  for (const auto& id : ids) {
    bool not_found = false;
    try {
      cancel_one(id, not_found);
      ++tally.canceled;
      tally.gone.push_back(id);
    } catch (const SdkError& e) {
      if (not_found) tally.gone.push_back(id);
      ZV_LOG(log::Level::Debug, target, failure_message, log::text("order_id", id), log::text("error", e.message()));
    }
  }
  return tally;
}

}  // namespace zv::live
