// Queues a coarse backtest cannot see: books made from prints or bars show
// sizes that stand for "unknown", so a resting order joins in front of or
// behind all of it (the band's lanes) rather than behind what is shown.
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "engine/engine.hpp"
#include "exchanges/sim/book_sim.hpp"

namespace zv {

void Engine::set_queue_join(std::string_view mode) {
  BookSim::QueueJoin join;
  if (mode == "level")
    join = BookSim::QueueJoin::Level;
  else if (mode == "front")
    join = BookSim::QueueJoin::Front;
  else if (mode == "behind")
    join = BookSim::QueueJoin::Behind;
  else
    throw ArgError::value("queue join must be \"level\", \"front\" or \"behind\", not \"" + std::string(mode) + "\"");
  for (auto& [name, venue] : exchanges_)
    if (auto* sim = dynamic_cast<BookSim*>(venue->simulated())) sim->set_queue_join(join);
}

}  // namespace zv
