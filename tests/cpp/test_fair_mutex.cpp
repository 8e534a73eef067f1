#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/fair_mutex.hpp"

namespace {

using zv::FairMutex;

// A thread that unlocks and at once locks again, turn after turn, while
// another waits: each wait starts within one of the busy thread's turns. A
// lock that lets the one unlocking go again (std::mutex does) can give the
// busy thread turn after turn meanwhile; this one lets the waiter in before
// the busy thread's next turn.
TEST(FairMutex, AWaiterGetsInBeforeTheBusyThreadsNextTurn) {
  constexpr int kRounds = 300;
  FairMutex mu;
  int turns = 0;       // the busy thread's turns (mu)
  int entered = 0;     // the waiter's turns (mu)
  int queued_at = -1;  // the busy thread's turn in which the waiter's present wait began (mu)
  std::atomic<bool> in_turn{false}, done{false};
  std::thread busy([&] {
    int seen_entered = -1;
    while (!done.load()) {
      std::lock_guard lk(mu);
      ++turns;
      in_turn.store(true);
      while (mu.queued() < 2 && !done.load()) std::this_thread::yield();
      if (entered != seen_entered) {  // a new wait, not one seen in an earlier turn
        seen_entered = entered;
        queued_at = turns;
      }
      in_turn.store(false);
    }
  });
  std::vector<int> turns_while_waiting;
  for (int r = 0; r < kRounds; ++r) {
    while (!in_turn.load()) std::this_thread::yield();  // queue within one of its turns
    std::lock_guard lk(mu);
    ++entered;
    turns_while_waiting.push_back(turns - queued_at);
  }
  done.store(true);
  busy.join();
  EXPECT_EQ(std::count(turns_while_waiting.begin(), turns_while_waiting.end(), 0), kRounds)
      << "most busy turns during one wait: " << *std::max_element(turns_while_waiting.begin(), turns_while_waiting.end());
  EXPECT_GE(turns, kRounds);
}

// Several threads at once, each holding it in turn: only one is ever inside,
// none is left out, and a try_lock never passes a thread already queued.
TEST(FairMutex, LetsOneInAtATimeAndTryLockDoesNotJumpTheQueue) {
  constexpr int kThreads = 4, kRounds = 5000;
  FairMutex mu;
  long counter = 0;  // plain: a lost update shows two inside at once
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::unique_lock lk(mu);
        const int now = inside.fetch_add(1) + 1;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        ++counter;
        inside.fetch_sub(1);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
  EXPECT_EQ(most.load(), 1);

  std::unique_lock held(mu);
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    std::lock_guard lk(mu);
    got.store(true);
  });
  while (mu.queued() < 2) std::this_thread::yield();
  bool tried = true;
  std::thread([&] { tried = mu.try_lock(); }).join();
  EXPECT_FALSE(tried);  // held, and a waiter ahead
  held.unlock();
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(mu.queued(), 0u);
  ASSERT_TRUE(mu.try_lock());
  EXPECT_EQ(mu.queued(), 1u);
  mu.unlock();
}

// A condition variable waiting on it lets it go while it waits and has it
// again when it wakes.
TEST(FairMutex, ServesAConditionVariableAny) {
  constexpr int kItems = 2000;
  FairMutex mu;
  std::condition_variable_any cv;
  std::deque<int> queue;  // mu
  bool closed = false;    // mu
  std::vector<int> got;
  std::thread consumer([&] {
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return !queue.empty() || closed; });
      if (queue.empty()) return;
      got.push_back(queue.front());
      queue.pop_front();
    }
  });
  for (int i = 0; i < kItems; ++i) {
    {
      std::lock_guard lk(mu);
      queue.push_back(i);
    }
    cv.notify_one();
  }
  {
    std::lock_guard lk(mu);
    closed = true;
  }
  cv.notify_one();
  consumer.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kItems));
  for (int i = 0; i < kItems; ++i) EXPECT_EQ(got[i], i);
}

}  // namespace
