// The process exit: every thread the library started is stopped and joined
// before the C++ statics and the libraries' own exit handlers (OpenSSL's
// cleanup) go; bindings/module.cpp calls these from its exit hooks.
//
//   zv::net::halt_every_runtime();   // every runtime's workers stopped and joined
//   zv::net::wait_for_helpers();     // the joins handed to helper threads
//   zv::net::halt_http_thread();     // the HTTP I/O thread
#pragma once

#include <functional>

namespace zv::net {

class Runtime;

// Stops the runtime's workers and joins them; work still queued stays
// queued, never run (a blocking call made afterwards would wait for ever).
// Idempotent. Does nothing from one of the runtime's own workers, nor in a
// forked child (which has none of the parent's threads).
void halt_runtime(Runtime& rt) noexcept;
// Halts every runtime alive in the process.
void halt_every_runtime() noexcept;

// Starts fn on a detached thread that wait_for_helpers() waits out: the join
// of a runtime (or of the HTTP thread) handed off from one of its own
// threads. Throws std::system_error when no thread can be started.
void run_helper(std::function<void()> fn);
// Waits (bounded) until every helper thread has returned.
void wait_for_helpers() noexcept;

// Stops the process-wide HTTP I/O thread and joins it: its transfers end as
// cancelled, later ones are refused at once.
void halt_http_thread() noexcept;

}  // namespace zv::net
