// What the streaming loop says while a stream cannot connect: the first
// failure in full, then one line per back-off step, then a line every ten
// minutes at the cap; every other attempt quietly (DEBUG).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "core/log.hpp"
#include "feeds/streaming/ws_loop.hpp"
#include "feeds/task.hpp"

using namespace zv;
using namespace zv::feeds;
using namespace zv::feeds::streaming;

namespace {

namespace asio = boost::asio;

// A loopback port nothing listens on (bound, then closed).
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct Said {
  log::Level level;
  std::string message;
};

// What a stream says over `seconds` of simulated time when every attempt
// fails at once, each after the stream's own back-off.
std::vector<Said> simulate(const StreamSpec& spec, double seconds) {
  RetryReport report;
  std::vector<Said> out;
  std::uint64_t wait = spec.backoff_start_ms;
  for (double t = 0.0; t < seconds; t += static_cast<double>(wait) / 1000.0, wait = next_backoff(wait, spec.backoff_cap_ms)) {
    const auto line = report.failed(spec, spec.connect_failed_text, "Connection refused", wait, t);
    out.push_back({line.level, line.message});
  }
  return out;
}

std::size_t warnings(const std::vector<Said>& lines) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.level == log::Level::Warn;
  return n;
}

StreamSpec spec_for(std::uint64_t start_ms, std::uint64_t cap_ms) {
  StreamSpec spec;
  spec.backoff_start_ms = start_ms;
  spec.backoff_cap_ms = cap_ms;
  set_stream_texts(spec, "kalshi user", "kalshi_user");
  return spec;
}

}  // namespace

TEST(StreamRetryLog, AMinuteAndAnHourOfFailuresSayLittle) {
  // The account streams' back-off: 1, 2, 4, 8, 16, then 30 s.
  const StreamSpec spec = spec_for(1000, 30'000);
  const auto first_minute = simulate(spec, 60.0);
  ASSERT_EQ(first_minute.size(), 6u);  // attempts at 0, 1, 3, 7, 15 and 31 s
  EXPECT_EQ(warnings(first_minute), 6u);  // the first failure and one line per step (12 lines before)
  EXPECT_EQ(first_minute[0].message, "kalshi user feed: connection failed");
  EXPECT_EQ(first_minute[1].message, "kalshi user feed: still failing after 2 attempts, next in 2s");
  EXPECT_EQ(first_minute[5].message, "kalshi user feed: still failing after 6 attempts, next in 30s");
  // An hour at the cap: one more line every ten minutes.
  const auto hour = simulate(spec, 3600.0);
  EXPECT_GT(hour.size(), 110u);
  EXPECT_LE(warnings(hour), 6u + 6u);
}

TEST(StreamRetryLog, AConnectionThatHeldStartsTheCountOver) {
  const StreamSpec spec = spec_for(1000, 30'000);
  RetryReport report;
  EXPECT_EQ(report.failed(spec, spec.read_error_text, "reset", 1000, 0.0).level, log::Level::Warn);
  EXPECT_EQ(report.failed(spec, spec.connect_failed_text, "refused", 2000, 1.0).level, log::Level::Warn);
  EXPECT_EQ(report.failed(spec, spec.connect_failed_text, "refused", 2000, 3.0).level, log::Level::Debug);
  report.streamed_for(RetryReport::kSteadySecs);
  const auto again = report.failed(spec, spec.read_error_text, "reset", 1000, 100.0);
  EXPECT_EQ(again.level, log::Level::Warn);
  EXPECT_EQ(again.message, "kalshi user feed: connection error");
}

// A venue that drops each connection soon after it opens: each one delivered
// (the back-off starts over at its first wait), none held. A minute of it
// said once, then every ten minutes (two WARN lines an attempt before).
TEST(StreamRetryLog, AConnectionDroppedSoonAfterOpeningStillCountsAsFailing) {
  const StreamSpec spec = spec_for(1000, 30'000);
  RetryReport report;
  std::size_t warned = 0, attempts = 0;
  for (double t = 0.0; t < 3600.0; t += 1.5, ++attempts) {
    report.streamed_for(0.5);
    warned += report.failed(spec, spec.read_error_text, "end of stream", 1000, t).level == log::Level::Warn;
    if (t < 60.0) {
      EXPECT_EQ(warned, 1u) << t;
    }
  }
  EXPECT_GT(attempts, 2000u);
  EXPECT_EQ(warned, 6u);  // at 0, 600, 1200, ... 3000 s
}

// The loop itself, against a port nothing listens on with a fast back-off:
// dozens of attempts, four lines (the first and the steps to 2, 4 and 8 ms).
TEST(StreamRetryLog, AStreamThatCannotConnectLogsBoundedLines) {
  const int port = closed_port();
  ASSERT_GT(port, 0);
  StreamSpec spec = spec_for(1, 8);
  spec.url = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
  std::mutex mu;
  std::vector<Said> said;
  spec.report = [&](log::Level level, const std::string& message, std::vector<log::Field>) {
    std::lock_guard<std::mutex> l(mu);
    said.push_back({level, message});
  };

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto state = std::make_shared<FeedState>();
  state->metrics.put("f", FeedMetrics{});
  auto all = std::make_shared<ShutdownSignal>(io.get_executor());
  auto own = std::make_shared<ShutdownSignal>(io.get_executor());
  auto strand = asio::make_strand(io.get_executor());
  FeedTaskContext ctx{"f", state, all, own, std::make_shared<std::atomic<bool>>(false), false, strand};
  std::atomic<bool> ended{false};
  asio::co_spawn(strand, run_stream(ctx, spec), [&](std::exception_ptr) { ended = true; });
  std::thread worker([&] { io.run(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (said.size() >= 30) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  own->raise();
  for (int i = 0; i < 200 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  work.reset();
  io.stop();
  worker.join();

  std::lock_guard<std::mutex> l(mu);
  ASSERT_GE(said.size(), 30u);
  EXPECT_EQ(warnings(said), 4u);
  EXPECT_EQ(said[0].message, "kalshi user feed: connection failed");
  EXPECT_EQ(said[3].message, "kalshi user feed: still failing after 4 attempts, next in 0.008s");
  EXPECT_EQ(said[4].level, log::Level::Debug);
}
