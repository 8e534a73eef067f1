// BookSim's best levels, read by the engine's native quoter after each event.
#include "exchanges/sim/book_sim.hpp"

namespace zv {

BookSim::Touch BookSim::touch(const std::string& market_id) const {
  std::lock_guard lock(mu_);
  Touch t;
  const Book* b = stored_book(market_id);
  if (b == nullptr) return t;
  if (!b->bids.empty()) {
    t.bid = b->bids.front().first;
    t.bid_size = b->bids.front().second;
  }
  if (!b->asks.empty()) {
    t.ask = b->asks.front().first;
    t.ask_size = b->asks.front().second;
  }
  return t;
}

}  // namespace zv
