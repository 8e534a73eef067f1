#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/background.hpp"

namespace {

using zv::BackgroundJob;

TEST(BackgroundJob, RunsEachStartOnItsOwnThreadOneAtATime) {
  std::vector<std::thread::id> ran_on;
  int runs = 0;
  BackgroundJob job([&] {
    ran_on.push_back(std::this_thread::get_id());
    ++runs;
  });
  EXPECT_FALSE(job.wait());  // nothing started
  for (int i = 0; i < 50; ++i) {
    job.start();
    EXPECT_TRUE(job.pending());
    EXPECT_TRUE(job.wait());
    EXPECT_FALSE(job.pending());
    EXPECT_FALSE(job.wait());
    EXPECT_EQ(runs, i + 1);  // what the job wrote is there once waited for
  }
  ASSERT_EQ(ran_on.size(), 50u);
  for (const auto& id : ran_on) {
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_EQ(id, ran_on.front());  // one thread for every run
  }
  // A start while a run is under way waits for it: runs never overlap.
  std::atomic<int> inside{0}, most{0};
  BackgroundJob slow([&] {
    most = std::max(most.load(), ++inside);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    --inside;
  });
  for (int i = 0; i < 5; ++i) slow.start();
  slow.wait();
  EXPECT_EQ(most.load(), 1);
}

TEST(BackgroundJob, GivesAJobsErrorOnceToTheWaitAfterIt) {
  bool fail = true;
  int runs = 0;
  BackgroundJob job([&] {
    ++runs;
    if (fail) throw std::invalid_argument("bad rows");
  });
  job.start();
  EXPECT_THROW(
      {
        try {
          job.wait();
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "bad rows");
          throw;
        }
      },
      std::invalid_argument);
  EXPECT_FALSE(job.wait());  // given once
  fail = false;
  job.start();
  EXPECT_TRUE(job.wait());  // the job goes on after an error
  EXPECT_EQ(runs, 2);
  // An error nobody waited for is dropped with the job, which waits for its run.
  fail = true;
  {
    BackgroundJob dropped([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ++runs;
      throw std::runtime_error("never seen");
    });
    dropped.start();
  }
  EXPECT_EQ(runs, 3);
}

// In a forked child the job's thread is not there: a job runs inside
// start(); one the parent's thread was running at the fork is reported lost.
TEST(BackgroundJob, RunsInsideStartInAForkedChildAndReportsARunCutByTheFork) {
  std::atomic<bool> hold{false}, entered{false};
  std::thread::id ran_on;
  BackgroundJob job([&] {
    ran_on = std::this_thread::get_id();
    entered = true;
    while (hold.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
  });
  job.start();
  job.wait();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    job.start();  // runs here, now
    const bool here = ran_on == std::this_thread::get_id();
    bool waited = false;
    try {
      waited = job.wait();
    } catch (...) {
    }
    ::_exit(here && waited ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  hold = true;
  entered = false;
  job.start();
  while (!entered.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
  child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 1;
    try {
      job.wait();
    } catch (const std::runtime_error&) {
      code = 0;
    }
    ::_exit(code);
  }
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  hold = false;
  EXPECT_TRUE(job.wait());
}

}  // namespace
