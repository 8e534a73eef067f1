// The feeds' part of the process exit (bindings/module.cpp): every feed of
// every manager alive is stopped and its task waited for (bounded), while
// the interpreter still runs, so that no feed keeps connecting while the
// process goes. Their threads are joined afterwards with every runtime's
// (net/exit.hpp).
#pragma once

namespace zv::feeds {

void stop_every_feed_manager();

}  // namespace zv::feeds
