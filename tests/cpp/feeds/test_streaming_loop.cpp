// The shared streaming loop against the scripted loopback WebSocket fake
// (tests/fakes/ws_stream.py, run as a program), with a short idle time-out.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "feeds/streaming/json_fields.hpp"
#include "feeds/streaming/ws_loop.hpp"
#include "feeds/task.hpp"
#include "ws_fake_process.hpp"

extern char** environ;

using namespace zv;
using namespace zv::feeds;
using namespace zv::feeds::streaming;
using zv::feeds::testing::FakeProcess;

namespace {

namespace asio = boost::asio;

// A feed task context on a two-worker runtime with the task on its own
// strand, as the feed manager runs it.
struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> workers;
  std::shared_ptr<FeedState> state = std::make_shared<FeedState>();
  SignalPtr all = std::make_shared<ShutdownSignal>(io.get_executor());
  SignalPtr own = std::make_shared<ShutdownSignal>(io.get_executor());
  asio::any_io_executor strand = asio::make_strand(io.get_executor());
  FeedTaskContext ctx{"f", state, all, own, std::make_shared<std::atomic<bool>>(false), false, strand};
  std::atomic<bool> ended{false};

  Runtime() {
    state->metrics.put("f", FeedMetrics{});
    for (int i = 0; i < 2; ++i) workers.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    own->raise();
    for (int i = 0; i < 200 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    work.reset();
    io.stop();
    for (auto& t : workers) t.join();
  }
  void start(const StreamSpec& spec) {
    asio::co_spawn(strand, run_stream(ctx, spec), [this](std::exception_ptr) { ended = true; });
  }
  FeedMetrics metrics() const { return *state->metrics.get("f"); }
};

// A stream to the fake on `port` at `path`, reconnecting after `idle` of quiet.
StreamSpec stream_to(int port, const std::string& path, std::chrono::milliseconds idle) {
  StreamSpec spec;
  spec.url = "ws://127.0.0.1:" + std::to_string(port) + path;
  spec.idle_timeout = idle;
  spec.log_target = "_zorvane::feeds::binance";
  set_stream_texts(spec, "test", "f");
  return spec;
}

// Polls `done` every 10 ms, for 20 s at most.
template <class F>
void wait_until(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

// Each connection delivers one text and then goes quiet: every quiet period
// is an idle time-out (a reconnect, never a read error), the first as much as
// the ones on reconnected connections.
TEST(StreamingLoop, EveryIdleTimeoutIsOneAlike) {
  FakeProcess fake(R"([[["send","a"],["hold"]],[["send","b"],["hold"]],[["send","c"],["hold"]],[["send","d"],["hold"]]])");
  ASSERT_GT(fake.port(), 0) << "the WebSocket fake did not start";
  StreamSpec spec = stream_to(fake.port(), "/stream", std::chrono::milliseconds(150));
  std::atomic<int> texts{0};
  spec.on_text = [&texts](std::string_view) {
    ++texts;
    return true;  // data: the back-off stays at its first wait
  };
  Runtime rt;
  rt.start(spec);
  // Three quiet periods: the first connection's and those of two reconnects.
  wait_until([&] { return rt.metrics().reconnect_count >= 3; });
  const FeedMetrics m = rt.metrics();
  EXPECT_EQ(m.reconnect_count, 3u);
  EXPECT_EQ(m.error_count, 0u) << m.last_error;
  EXPECT_EQ(m.last_error, "");
  EXPECT_GE(texts.load(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fake.read_line(), "connection /stream");
}

// Text frames reach the stream whole and in order, whether read in place
// (small, final, plain text) or by the WebSocket layer (after control and
// binary frames, fragmented, or too large for the buffer); a text frame
// that is not UTF-8 is a read error, as the WebSocket layer reports it.
TEST(StreamingLoop, TextFramesInPlaceAndThroughTheWebSocketLayer) {
  const std::string x126(126, 'x'), y70k(70000, 'y'), z65k(65000, 'z');
  FakeProcess fake(R"([[["send","a"],["ping"],["send","b"],["binary","zz"],["fragments",["c1","c2"]],)"
                   R"(["send_many","x",126],["send_many","y",70000],["send_many","z",65000],["send","d"],)"
                   R"(["invalid_utf8"],["send","never"],["hold"]],[["send","e"],["hold"]]])");
  ASSERT_GT(fake.port(), 0) << "the WebSocket fake did not start";
  StreamSpec spec = stream_to(fake.port(), "/", std::chrono::milliseconds(5000));
  std::mutex mu;
  std::vector<std::string> texts;
  spec.on_text = [&](std::string_view t) {
    std::lock_guard<std::mutex> l(mu);
    texts.emplace_back(t);
    return true;
  };
  Runtime rt;
  rt.start(spec);
  wait_until([&] {
    std::lock_guard<std::mutex> l(mu);
    return !texts.empty() && texts.back() == "e";
  });
  std::lock_guard<std::mutex> l(mu);
  const std::vector<std::string> want{"a", "b", "c1c2", x126, y70k, z65k, "d", "e"};
  ASSERT_EQ(texts.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(texts[i], want[i]) << i;
  const FeedMetrics m = rt.metrics();
  EXPECT_EQ(m.error_count, 1u);
  EXPECT_NE(m.last_error, "");
  EXPECT_EQ(m.reconnect_count, 1u);
}

// A stream whose handler parses every text first gets its in-place frames
// before their UTF-8 check: a frame that is not UTF-8 (JSON-shaped) still
// fails the connection and is never read as JSON, and the texts around it
// arrive whole and in order.
TEST(StreamingLoop, ParsedFirstFramesStillRefuseTextThatIsNotUtf8) {
  FakeProcess fake(R"([[["send","[1]"],["send","not json"],["send","[2]"],["invalid_utf8"],["send","[9]"],["hold"]],)"
                   R"([["send","[3]"],["hold"]]])");
  ASSERT_GT(fake.port(), 0) << "the WebSocket fake did not start";
  StreamSpec spec = stream_to(fake.port(), "/", std::chrono::milliseconds(5000));
  spec.text_parsed_first = true;
  std::mutex mu;
  std::vector<std::string> parsed;
  spec.on_text = [&](std::string_view t) {
    const detail::JsonDoc doc(t, true);
    if (!doc.ok()) return false;
    std::lock_guard<std::mutex> l(mu);
    parsed.emplace_back(t);
    return true;
  };
  Runtime rt;
  rt.start(spec);
  wait_until([&] {
    std::lock_guard<std::mutex> l(mu);
    return !parsed.empty() && parsed.back() == "[3]";
  });
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(parsed, (std::vector<std::string>{"[1]", "[2]", "[3]"}));
  const FeedMetrics m = rt.metrics();
  EXPECT_EQ(m.error_count, 1u);
  EXPECT_NE(m.last_error, "");
  EXPECT_EQ(m.reconnect_count, 1u);
}


// A server that accepts TCP connections (the kernel completes them from the
// listen queue) and never says a word: neither the WebSocket upgrade nor the
// TLS handshake may hold the stream. Each opening times out, counts an error
// naming its step, and the stream connects again after the back-off.
TEST(StreamingLoop, StalledOpeningsTimeOutAndRetry) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 16), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  for (const auto& [scheme, step] : {std::pair{"ws", "WebSocket handshake"}, std::pair{"wss", "TLS handshake"}}) {
    StreamSpec spec = stream_to(0, "/", std::chrono::milliseconds(5000));
    spec.url = std::string(scheme) + "://127.0.0.1:" + port + "/";
    spec.open_timeout = std::chrono::milliseconds(200);
    spec.on_text = [](std::string_view) { return true; };
    Runtime rt;
    rt.start(spec);
    wait_until([&] { return rt.metrics().error_count >= 2; });
    const FeedMetrics m = rt.metrics();
    EXPECT_EQ(m.error_count, 2u) << scheme;
    EXPECT_GE(m.reconnect_count, 1u) << scheme;
    EXPECT_FALSE(m.is_connected) << scheme;
    EXPECT_EQ(m.last_error, std::string(step) + " timed out after 200 ms") << scheme;
  }
  close(listener);
}
