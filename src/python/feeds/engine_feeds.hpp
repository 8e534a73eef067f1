// The Engine's feed, tick-store, scan and arbitrage-execution methods, added
// to the Engine class by its binding.
#pragma once

#include "engine/engine.hpp"
#include "python/kit.hpp"

namespace zv::bind {

void bind_engine_feeds(kit::ClassBuilder<Engine>& b);

}  // namespace zv::bind
