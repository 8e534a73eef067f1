// Registration steps of the module, called by module start in the order of
// registration.def. Each binding area (a folder under src/bindings/) defines the
// steps that file gives it; areas.hpp says which areas this build contains.
#pragma once

#include "bindings/kit.hpp"

namespace zv::bind {

using Step = void (*)(kit::Registry&);

#define ZV_STEP(area, step, names) void step(kit::Registry&);
#include "bindings/registration.def"
#undef ZV_STEP

// Underscore helpers the zorvane package uses; never in __all__.
void register_private_helpers(kit::Registry& reg);
void register_collect_private(kit::Registry& reg);  // collect/private.cpp
void register_journal_replay(kit::Registry& reg);   // engine/journal_replay.cpp
void register_sim_terms_private(kit::Registry& reg);  // engine/sim_terms.cpp
void register_book_events_private(kit::Registry& reg);  // collect/book_events.cpp
void register_record_private(kit::Registry& reg);   // collect/record.cpp
void register_quote_private(kit::Registry& reg);    // engine/quote.cpp

}  // namespace zv::bind
