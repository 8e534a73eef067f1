// Recorded rows for the book builder and feed tests, owned; rows() views them.
#pragma once

#include <cstdint>
#include <vector>

#include "collect/book_events.hpp"

namespace zv::collect::test {

struct Rows {
  std::vector<double> ts, price, size;
  std::vector<std::int32_t> market;
  std::vector<std::int8_t> kind, side;
  std::vector<std::int64_t> msg;

  Rows& add(double t, std::int32_t m, std::int8_t k, std::int8_t s, double p, double q, std::int64_t g) {
    ts.push_back(t);
    market.push_back(m);
    kind.push_back(k);
    side.push_back(s);
    price.push_back(p);
    size.push_back(q);
    msg.push_back(g);
    return *this;
  }
  BookRows rows() const { return {ts, price, size, market, kind, side, msg}; }
};

}  // namespace zv::collect::test
