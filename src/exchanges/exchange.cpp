#include "exchanges/exchange.hpp"

#include <cmath>

#include "core/numfmt.hpp"

namespace zv {

std::string Exchange::amend_order(const std::string& order_id, std::optional<double> new_price,
                                  std::optional<double> new_size, const OrderRequest& request) {
  if (new_price && (!std::isfinite(*new_price) || *new_price < 0.0))
    throw SdkError::order("amend_order: invalid new_price " + fmt_float(*new_price));
  if (new_size && (!std::isfinite(*new_size) || *new_size <= 0.0))
    throw SdkError::order("amend_order: invalid new_size " + fmt_float(*new_size));
  cancel_order(order_id);
  try {
    return submit_order(request);
  } catch (const SdkError& e) {
    throw AmendReplaceFailed(e);
  }
}

}  // namespace zv
