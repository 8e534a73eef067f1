#include "exchanges/sim/simulated.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/errors.hpp"
#include "core/numfmt.hpp"

namespace zv {

std::vector<Fill> SimulatedExchange::poll_fills() {
  std::lock_guard lock(mu_);
  std::vector<Fill> out;
  out.swap(fill_buffer_);
  return out;
}

std::vector<std::string> SimulatedExchange::take_expired() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.swap(expired_buffer_);
  return out;
}

void check_amend_values(std::string_view venue, std::optional<double> new_price, std::optional<double> new_size) {
  if (new_price && (!std::isfinite(*new_price) || *new_price < 0.0))
    throw SdkError::order(std::string(venue) + " amend: invalid price " + fmt_float(*new_price));
  if (new_size && (!std::isfinite(*new_size) || *new_size <= 0.0))
    throw SdkError::order(std::string(venue) + " amend: invalid size " + fmt_float(*new_size));
}

void amend_in_place(std::string_view venue, Order& o, std::optional<double> new_price,
                    std::optional<double> new_size) {
  if (new_size && o.filled_size > *new_size)
    throw SdkError::order(std::string(venue) + " amend: new size " + fmt_float(*new_size) + " < filled_size " +
                          fmt_float(o.filled_size));
  if (new_price) o.price = *new_price;
  if (new_size) {
    o.size = *new_size;
    o.remaining_size = std::max(*new_size - o.filled_size, 0.0);
    if (o.remaining_size <= kFillEpsilon) o.status = OrderStatus::Filled;
  }
  ++o.amendment_count;
}

}  // namespace zv
