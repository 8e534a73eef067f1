/*
 * Checks the retry rules in two layers: first the pure functions that compute backoffs and decide
 * on a status, then send_with_retry as it runs whole exchanges with a fake server. The runner asks
 * a callback for a request per attempt and reports its waits through hooks, which here record the
 * durations without sleeping. Responses may be retried according to the policy's statuses, while
 * transport errors end the run after one attempt.
 */
#include "net/retry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_server.hpp"

namespace {

using namespace std::chrono_literals;
using zv::net::Duration;
using zv::net::ErrorKind;
using zv::net::HttpClient;
using zv::net::Request;
using zv::net::RetryHooks;
using zv::net::RetryPolicy;
using zvtest::FakeServer;
using zvtest::Recorded;

std::vector<long> ms(const std::vector<Duration>& ds) {
  std::vector<long> out;
  for (auto d : ds) out.push_back(static_cast<long>(d.count()));
  return out;
}

TEST(NetRetry, BackoffSchedule) {
  // There is one wait between each two attempts, so four waits mean five attempts, each wait
  // double the one before.
  EXPECT_EQ(ms(zv::net::backoff_schedule(RetryPolicy::rate_limited())), (std::vector<long>{1000, 2000, 4000, 8000}));
  EXPECT_TRUE(zv::net::backoff_schedule(RetryPolicy::none()).empty());

  RetryPolicy long_run = RetryPolicy::rate_limited();
  // Nine attempts give eight waits. Doubling 16000 would give 32000, which the cap cuts to 30000
  // from the sixth wait on.
  long_run.max_attempts = 9;
  EXPECT_EQ(ms(zv::net::backoff_schedule(long_run)),
            (std::vector<long>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
  // Far retries stay at the cap instead of overflowing.
  EXPECT_EQ(zv::net::backoff_for_retry(long_run, 1000), 30000ms);
}

TEST(NetRetry, StatusSetsPerPolicy) {
  struct Case {
    RetryPolicy policy;
    std::vector<long> retried;
    std::vector<long> not_retried;
  };
  // The second policy adds 502, 503 and 504 but leaves out their neighbours 500, 501 and 505, so a
  // check for a whole range of 5xx codes would fail here.
  const std::vector<Case> cases = {
      {RetryPolicy::rate_limited(), {429}, {500, 502, 503, 504, 200, 404}},
      {RetryPolicy::rate_limited_or_gateway(), {429, 502, 503, 504}, {500, 501, 505, 200, 400}},
      {RetryPolicy::none(), {}, {429, 503}},
  };
  for (const auto& c : cases) {
    // The last argument is the attempt's index from 0, so 0 is the first try and 4, used below, is
    // the fifth and last.
    for (long s : c.retried) EXPECT_TRUE(zv::net::should_retry(c.policy, zv::net::Response{s, {}, "", ""}, 0)) << s;
    for (long s : c.not_retried) EXPECT_FALSE(zv::net::should_retry(c.policy, zv::net::Response{s, {}, "", ""}, 0)) << s;
  }
  // The last attempt is never followed by another.
  EXPECT_FALSE(zv::net::should_retry(RetryPolicy::rate_limited(), zv::net::Response{429, {}, "", ""}, 4));
}

// A server answering its requests with the statuses in order (the last repeats).
struct Scripted {
  explicit Scripted(std::vector<int> statuses)
      : server([s = std::move(statuses)](const Recorded&, int i) {
          // With {429, 429, 200}, requests 0 and 1 get 429 and later ones 200; {503} answers 503
          // throughout. The list must hold at least one status, as size() - 1 would wrap around on
          // an empty one.
          const int status = s[std::min<std::size_t>(static_cast<std::size_t>(i), s.size() - 1)];
          return zvtest::respond(status, "reply " + std::to_string(i));
        }) {}
  FakeServer server;
};

TEST(NetRetry, RunnerAgainstAServer) {
  // Here attempts counts the requests sent, the first included, so sleeps holds one entry fewer.
  struct Case {
    std::string name;
    RetryPolicy policy;
    std::vector<int> statuses;
    int attempts;
    long final_status;
    std::vector<long> sleeps;
  };
  const std::vector<Case> cases = {
      {"429 twice then 200", RetryPolicy::rate_limited(), {429, 429, 200}, 3, 200, {1000, 2000}},
      {"503 forever", RetryPolicy::rate_limited_or_gateway(), {503}, 5, 503, {1000, 2000, 4000, 8000}},
      {"503 not in the set", RetryPolicy::rate_limited(), {503, 200}, 1, 503, {}},
      {"no retry at all", RetryPolicy::none(), {429, 200}, 1, 429, {}},
      {"first try succeeds", RetryPolicy::rate_limited_or_gateway(), {201}, 1, 201, {}},
  };
  HttpClient http;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s(c.statuses);
    std::vector<long> slept;
    std::vector<std::string> retries;
    RetryHooks hooks;
    // Recording instead of sleeping spares the "503 forever" case its 15 seconds of backoff.
    hooks.sleep = [&](Duration d) { slept.push_back(static_cast<long>(d.count())); };
    hooks.on_retry = [&](long status, int attempt, Duration backoff) {
      retries.push_back(std::to_string(status) + "@" + std::to_string(attempt) + "+" + std::to_string(backoff.count()));
    };
    std::vector<int> built;
    auto out = zv::net::send_with_retry(
        http,
        [&](int attempt) {
          // Attempts are numbered from 0 here, while on_retry below reports 1 for the first retry.
          built.push_back(attempt);
          Request r;
          r.method = zv::net::Method::Post;
          r.url = s.server.url("/order");
          r.body = "{}";
          r.timeout = 2000ms;
          return r;
        },
        c.policy, hooks);
    // ok() means that a response arrived, whatever its status; giving up on 503 still passes here.
    ASSERT_TRUE(out.result.ok());
    EXPECT_EQ(out.attempts, c.attempts);
    EXPECT_EQ(out.result.response().status, c.final_status);
    // The reply number shows that the caller gets the last response: three attempts end with
    // "reply 2".
    EXPECT_EQ(out.result.response().body, "reply " + std::to_string(c.attempts - 1));
    EXPECT_EQ(s.server.request_count(), c.attempts);
    EXPECT_EQ(slept, c.sleeps);
    EXPECT_EQ(static_cast<int>(retries.size()), c.attempts - 1);
    if (!retries.empty()) {
      // For the first case this reads "429@1+1000": the status that caused the retry, its number
      // and the wait in milliseconds.
      EXPECT_EQ(retries.front(), std::to_string(c.statuses.front()) + "@1+1000");
    }
    std::vector<int> want_built;
    for (int i = 0; i < c.attempts; ++i) want_built.push_back(i);
    EXPECT_EQ(built, want_built);  // a fresh request per attempt
  }
}

TEST(NetRetry, ErrorsAreNeverRetried) {
  HttpClient http;
  std::vector<long> slept;
  RetryHooks hooks;
  hooks.sleep = [&](Duration d) { slept.push_back(static_cast<long>(d.count())); };
  auto make = [](std::string url) {
    // The url is captured by value because the returned builder outlives make's parameter.
    return [url](int) {
      Request r;
      r.method = zv::net::Method::Post;
      r.url = url;
      // Short, so that the stalled server soon turns into an error.
      r.timeout = 300ms;
      return r;
    };
  };
  {  // unknown outcome: the order may be on the book
    FakeServer server([](const Recorded&, int) { return zvtest::stall(); });
    auto out = zv::net::send_with_retry(http, make(server.url("/order")), RetryPolicy::rate_limited_or_gateway(), hooks);
    ASSERT_FALSE(out.result.ok());
    // The POST went out but no answer came, so sending it again could place the order twice.
    EXPECT_EQ(out.result.error().kind, ErrorKind::UnknownOutcome);
    EXPECT_EQ(out.attempts, 1);
    EXPECT_EQ(server.request_count(), 1);
  }
  {  // nothing sent: still reported at once
    auto url = "http://127.0.0.1:" + std::to_string(zvtest::closed_port()) + "/order";
    auto out = zv::net::send_with_retry(http, make(url), RetryPolicy::rate_limited_or_gateway(), hooks);
    ASSERT_FALSE(out.result.ok());
    EXPECT_EQ(out.result.error().kind, ErrorKind::Connect);
    EXPECT_EQ(out.attempts, 1);
  }
  // Both blocks share these hooks, so one check covers the two error kinds.
  EXPECT_TRUE(slept.empty());
}

}  // namespace
