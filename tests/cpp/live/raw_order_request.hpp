// An order request built field by field, for venue client tests: the
// request's own checks would refuse the values under test.
#pragma once

#include <string>
#include <utility>

#include "core/records.hpp"

namespace zvtest {

inline zv::OrderRequest raw_request(std::string market, zv::Side side, zv::OrderSide order_side, double size,
                                    double price) {
  zv::OrderRequest r;
  r.market_id = std::move(market);
  r.side = side;
  r.order_side = order_side;
  r.size = size;
  r.price = price;
  return r;
}

}  // namespace zvtest
