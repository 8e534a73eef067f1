// One job at a time on a thread of its own: the work that prepares a loop's
// next input (built ahead) runs on another core while the loop runs on the
// current one. The owner starts the job and waits for it before it
// reads what the job writes or touches what the job reads; between the two,
// the job's data belongs to the job alone.
//
// The thread comes with the first start(). Where none can be made, or in a
// process forked from the one that made it (the thread is not there), the
// job runs inside start() instead: the same result, on the owner's thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace zv {

// ZORVANE_BUILD_AHEAD: whether a replay prepares its next input on a thread
// of its own (on) or not (off), read as every switch is (core/switches.hpp);
// unset or empty, when the process may run on a second core (its CPU
// affinity); ArgError for a value that says neither.
bool build_ahead();

class BackgroundJob {
 public:
  explicit BackgroundJob(std::function<void()> work) : work_(std::move(work)) {}
  BackgroundJob(const BackgroundJob&) = delete;
  BackgroundJob& operator=(const BackgroundJob&) = delete;
  // Waits for a job under way, then ends the thread.
  ~BackgroundJob();

  // Runs the work once (after the run before has ended).
  void start();
  // Until the job started last has ended; true when one was started since
  // the last wait. An exception the job threw is thrown here, once.
  bool wait();
  // A job was started and not yet waited for.
  bool pending() const { return pending_; }

 private:
  void loop();
  bool here() const;  // the thread is there to run the job

  std::function<void()> work_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> asked_{false}, done_{true};  // set under mu_, read without it too
  bool quit_ = false;
  bool pending_ = false;  // the owner's view: started, not waited for
  std::exception_ptr error_;
  pid_t pid_ = 0;  // of the process the thread runs in
  std::unique_ptr<std::thread> thread_;
};

}  // namespace zv
