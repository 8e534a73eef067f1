// The venues' account stream runner against the scripted loopback WebSocket
// fake (tests/fakes/ws_stream.py, run as a program): a venue whose keep-alive
// is answered in plain text, and whose subscription only that answer
// confirms.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>

#include "exchanges/live/account_stream.hpp"
#include "feeds/ws_fake_process.hpp"

using namespace zv;
using zv::feeds::testing::FakeProcess;

namespace {

// Polls `done` every 10 ms, for 20 s at most.
template <class F>
void wait_until(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

struct Heard {
  std::mutex mu;
  std::vector<std::string> messages;  // every JSON frame handed on, serialized
  std::atomic<int> subscribed{0};
  std::atomic<int> unread{0};
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> l(mu);
    return messages;
  }
};

live::AccountStream::Settings plain_keepalive(int port, Heard& heard) {
  live::AccountStream::Settings s;
  s.name = "test_user";
  s.venue = "test user";
  s.url = "ws://127.0.0.1:" + std::to_string(port) + "/ws/user";
  s.opening = [] { return std::vector<std::string>{R"({"type":"user"})"}; };
  s.keepalive_text = "PING";
  s.keepalive_interval = std::chrono::milliseconds(100);
  s.keepalive_from_opening = true;
  s.is_keepalive_answer = [](std::string_view t) { return t == "PONG"; };
  s.answer_confirms = true;
  s.ended_while_subscribing = "connection dropped after subscribing";
  // Far longer than the test: only the keep-alive's cadence moves it on.
  s.idle_timeout = std::chrono::milliseconds(15'000);
  s.backoff_start_ms = 50;
  s.on_subscribed = [&heard] { ++heard.subscribed; };
  s.on_unread = [&heard] { ++heard.unread; };
  s.on_message = [&heard](const live::json::value& doc) {
    std::lock_guard<std::mutex> l(heard.mu);
    heard.messages.push_back(boost::json::serialize(doc));
  };
  return s;
}

}  // namespace

// The first connection answers only the second PING of the handshake (so
// the keep-alive keeps its cadence while the subscription is awaited), sends
// an event before that PONG, a PONG and an event mid-stream, then drops;
// the second is refused as the venue refuses credentials (dropped before any
// PONG); the third subscribes again. A PONG is never a message, an update or
// an unread frame, and the events before it are handed on.
TEST(AccountStream, PlainTextKeepAliveAnswersAtAnyPointAndConfirmTheSubscription) {
  FakeProcess fake(
      R"([[["expect"],["expect"],["expect"],["send","{\"n\":1}"],["send","PONG"],)"
      R"(["expect"],["send","PONG"],["send","{\"n\":2}"],["send","PONG"],["send","{\"n\":3}"],["abort"]],)"
      R"([["expect"],["abort"]],)"
      R"([["expect"],["expect"],["send","PONG"],["send","{\"n\":4}"],["hold"]]])");
  ASSERT_GT(fake.port(), 0) << "the WebSocket fake did not start";
  Heard heard;
  live::AccountStream stream(plain_keepalive(fake.port(), heard));
  wait_until([&] { return heard.subscribed.load() >= 2 && heard.taken().size() >= 4; });
  EXPECT_EQ(heard.taken(), (std::vector<std::string>{R"({"n":1})", R"({"n":2})", R"({"n":3})", R"({"n":4})"}));
  EXPECT_EQ(heard.subscribed.load(), 2);
  EXPECT_EQ(heard.unread.load(), 0);
  const FeedMetrics m = stream.metrics();
  EXPECT_TRUE(m.is_connected);
  // The events past the handshake: the PONGs among them are no update.
  EXPECT_EQ(m.update_count, 3u);
  EXPECT_EQ(m.last_error, "test user stream: connection dropped after subscribing");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fake.read_line(), "connection /ws/user");
}

// A stream stopped while it awaits the answer to its keep-alive ends at
// once, its keep-alive with it.
TEST(AccountStream, StopsWhileAwaitingTheKeepAlivesAnswer) {
  FakeProcess fake(R"([[["expect"],["hold"]]])");
  ASSERT_GT(fake.port(), 0) << "the WebSocket fake did not start";
  Heard heard;
  {
    live::AccountStream stream(plain_keepalive(fake.port(), heard));
    EXPECT_EQ(fake.read_line(), "connection /ws/user");
    std::this_thread::sleep_for(std::chrono::milliseconds(350));  // a few PINGs unanswered
    EXPECT_FALSE(stream.connected());
  }
  EXPECT_EQ(heard.subscribed.load(), 0);
  EXPECT_TRUE(heard.taken().empty());
}
