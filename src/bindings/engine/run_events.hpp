// The Engine's run clock, settlement and order-event methods
// (run_events.cpp), added to the Engine class by its binding.
#pragma once

#include <string>
#include <vector>

#include "bindings/kit.hpp"
#include "engine/engine.hpp"

namespace zv::bind {

// _set_run_time ... _refusals_as_events.
void bind_engine_run_events(kit::ClassBuilder<Engine>& b);

// submit_order's answer: the order's id; its refusal raised; or None for a
// refusal while refusals are events (the refusal was told as an event).
kit::Typed<"str"> submitted_or_refused(const Engine& e, Refusable<std::string>&& out);
// submit_quotes' (and _requote's) ids in leg order, None in the place of a
// leg refused while refusals are events; a failure raised, carrying
// `order_ids`: the orders placed before it stay live, the caller learns which.
kit::Typed<"list[str]"> quote_ids(Engine::QuotesOutcome&& out);
// quote_ids' failure raised (nothing when the outcome has none).
void raise_quotes_failure(const Engine::QuotesOutcome& out);

// The fills as a list of Fill instances (as kit::to_py makes them), each made without an entry in
// pybind11's instance registry: a replay hands one to Python at every fill.
kit::pb::object fills_to_py(std::vector<Fill>&& fills);
// One of them: the Fill instance made the same way.
kit::pb::object fill_to_py(Fill&& fill);

}  // namespace zv::bind
