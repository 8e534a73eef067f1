// Streaming-feed decode rate in messages per second, for the Polymarket book
// and Binance trade streams, beside the bare C++ limit on the same work.
//
// A loopback WebSocket server (a thread here) answers the upgrade and then
// writes a recorded-shape burst of N pre-framed text messages in one go, so
// the reader is the bottleneck. Read by:
//   limit/boost     a minimal Beast client that parses each message with
//                   Boost.JSON and pulls the same fields into a book
//   limit/simdjson  the same with simdjson's DOM parser
//   feed            the feed itself (FeedManager, as the engine runs it),
//                   timed until its update_count reaches N
//   feed loop only  the feed's connection loop with a handler that only
//                   counts (what reading and framing cost by themselves)
// and, without a socket, the decode and apply of the same texts in-process:
//   decode/boost, decode/simdjson (the limits' parse and pull) and
//   decode/feed (the feed's text handler writing its snapshot and book).
// Rounds are interleaved; each line shows the median and the spread.
//
//   bench_stream_decode [N] [rounds]
//   bench_stream_decode --limit poly|binance PORT N [boost|simdjson]
//       reads N messages from a server already listening on PORT (the
//       Python benchmark's) and prints the seconds taken.
//   bench_stream_decode --feed poly|binance N [rounds]
//   bench_stream_decode --decode poly|binance N [rounds [feed|boost|simdjson]]
//       the feed alone, or its text handler (or a limit's parse and pull)
//       alone, round after round (for a profiler).
//
// Built by `make bench` (benches/CMakeLists.txt).
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <simdjson.h>

#include "feeds/manager.hpp"
#include "feeds/streaming/binance.hpp"
#include "feeds/streaming/polymarket_book.hpp"
#include "feeds/streaming/ws_loop.hpp"
#include "feeds/task.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

enum class Kind { Poly, Binance };
const char* kAsset = "123";

// ---------------------------------------------------------------- the burst

std::string fixed(double x, int digits) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", digits, x);
  return b;
}

std::vector<std::string> polymarket_burst(int n) {
  std::mt19937_64 rnd(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const std::string market = "0x" + [] { std::string s; for (int i = 0; i < 32; ++i) s += "ab"; return s; }();
  const std::string hash = "0x" + [] { std::string s; for (int i = 0; i < 20; ++i) s += "cd"; return s; }();
  std::vector<std::string> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    const double mid = 0.30 + 0.4 * u(rnd);
    const std::string ts = std::to_string(1700000000000LL + i);
    std::string m;
    if (i % 2 == 0) {
      auto levels = [&](int sign) {
        std::vector<std::string> ls;
        for (int k = 0; k < 10; ++k)
          ls.push_back(R"({"price":")" + fixed(mid + sign * 0.01 * (k + 1), 2) + R"(","size":")" +
                       fixed(1 + 499 * u(rnd), 2) + "\"}");
        std::shuffle(ls.begin(), ls.end(), rnd);
        std::string s;
        for (const auto& l : ls) s += (s.empty() ? "" : ",") + l;
        return s;
      };
      const std::string bids = levels(-1);
      const std::string asks = levels(1);
      m = R"({"event_type":"book","asset_id":")" + std::string(kAsset) + R"(","market":")" + market +
          R"(","bids":[)" + bids + R"(],"asks":[)" + asks + R"(],"timestamp":")" + ts + R"(","hash":")" + hash +
          "\"}";
    } else {
      m = R"({"market":")" + market + R"(","timestamp":")" + ts +
          R"(","event_type":"price_change","price_changes":[{"asset_id":"999","price":"0.5","size":"10",)"
          R"("side":"BUY","best_bid":"0.49","best_ask":"0.51"},{"asset_id":")" +
          std::string(kAsset) + R"(","price":")" + fixed(mid, 2) + R"(","size":"25","side":"SELL","best_bid":")" +
          fixed(mid - 0.01, 2) + R"(","best_ask":")" + fixed(mid + 0.01, 2) + "\"}]}";
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<std::string> binance_burst(int n) {
  std::mt19937_64 rnd(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<std::string> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    const std::string t = std::to_string(1700000000000LL + i);
    out.push_back(R"({"stream":"btcusdt@trade","data":{"e":"trade","E":)" + t + R"(,"s":"BTCUSDT","t":)" +
                  std::to_string(3000000000LL + i) + R"(,"p":")" + fixed(43000 + (u(rnd) * 100 - 50), 2) +
                  R"(","q":")" + fixed(0.0001 + u(rnd) * 2, 5) + R"(","T":)" + t + R"(,"m":)" +
                  (u(rnd) < 0.5 ? "true" : "false") + R"(,"M":true}})");
  }
  return out;
}

std::string framed(const std::vector<std::string>& msgs) {
  std::string out;
  for (const auto& m : msgs) {
    const std::size_t n = m.size();
    out.push_back(static_cast<char>(0x81));
    if (n < 126) {
      out.push_back(static_cast<char>(n));
    } else if (n < 65536) {
      out.push_back(static_cast<char>(126));
      out.push_back(static_cast<char>(n >> 8));
      out.push_back(static_cast<char>(n & 0xff));
    } else {
      out.push_back(static_cast<char>(127));
      for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>((n >> s) & 0xff));
    }
    out += m;
  }
  return out;
}

// ---------------------------------------------------------------- the server

// Serves one burst per accepted connection (after the subscription frame for
// the book stream) and holds the connection until the client leaves.
class Server {
 public:
  Server(Kind kind, std::string burst) : kind_(kind), burst_(std::move(burst)), acceptor_(io_) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { run(); });
  }
  ~Server() {
    stop_ = true;
    beast::error_code ec;
    // Wakes the blocking accept with a connection of our own.
    tcp::socket s(io_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    thread_.join();
  }
  unsigned short port() const { return port_; }

 private:
  void run() {
    std::vector<std::thread> conns;
    for (;;) {
      tcp::socket sock(io_);
      beast::error_code ec;
      acceptor_.accept(sock, ec);
      if (stop_ || ec) break;
      conns.emplace_back([this, s = std::move(sock)]() mutable { serve(std::move(s)); });
    }
    for (auto& t : conns) t.join();
  }
  void serve(tcp::socket sock) {
    try {
      websocket::stream<tcp::socket> ws(std::move(sock));
      ws.accept();
      beast::flat_buffer buf;
      if (kind_ == Kind::Poly) ws.read(buf);
      asio::write(ws.next_layer(), asio::buffer(burst_));
      for (;;) ws.read(buf);  // until the client leaves
    } catch (const std::exception&) {
    }
  }

  Kind kind_;
  std::string burst_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---------------------------------------------------------------- the limits

// What a minimal reader keeps: the top of the book, the levels, the last
// trade.
struct Book {
  double price = 0, bid = 0, ask = 0, size = 0, when = 0;
  bool is_buy = false;
  std::vector<std::pair<double, double>> bids, asks;
  std::uint64_t updates = 0;
};

double decimal(std::string_view s) {
  double v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

void finish_book(Book& b) {
  std::sort(b.bids.begin(), b.bids.end(), [](auto& x, auto& y) { return x.first > y.first; });
  std::sort(b.asks.begin(), b.asks.end(), [](auto& x, auto& y) { return x.first < y.first; });
  if (!b.bids.empty() && !b.asks.empty()) {
    b.bid = b.bids.front().first;
    b.ask = b.asks.front().first;
    b.price = (b.bid + b.ask) * 0.5;
  }
  ++b.updates;
}

void boost_apply(Kind kind, std::string_view text, Book& b) {
  namespace json = boost::json;
  unsigned char arena[8192];
  json::monotonic_resource mr(arena, sizeof arena);
  boost::system::error_code ec;
  const json::value v = json::parse(text, ec, &mr);
  if (ec || !v.is_object()) return;
  const auto& o = v.get_object();
  const auto str = [](const json::value* x) {
    return x && x->is_string() ? std::string_view(x->get_string().data(), x->get_string().size())
                               : std::string_view();
  };
  if (kind == Kind::Binance) {
    const json::value* d = o.if_contains("data");
    if (str(o.if_contains("stream")) != "btcusdt@trade" || !d || !d->is_object()) return;
    const auto& t = d->get_object();
    b.price = decimal(str(t.if_contains("p")));
    b.size = decimal(str(t.if_contains("q")));
    const json::value* T = t.if_contains("T");
    b.when = T && T->is_int64() ? static_cast<double>(T->get_int64()) / 1000.0 : 0.0;
    const json::value* m = t.if_contains("m");
    b.is_buy = !(m && m->is_bool() && m->get_bool());
    ++b.updates;
    return;
  }
  if (const json::value* pc = o.if_contains("price_changes"); pc && pc->is_array()) {
    for (const auto& el : pc->get_array()) {
      if (!el.is_object() || str(el.get_object().if_contains("asset_id")) != kAsset) continue;
      b.bid = decimal(str(el.get_object().if_contains("best_bid")));
      b.ask = decimal(str(el.get_object().if_contains("best_ask")));
      b.price = (b.bid + b.ask) * 0.5;
      ++b.updates;
      return;
    }
    return;
  }
  b.bids.clear();
  b.asks.clear();
  for (auto [side, out] : {std::pair{"bids", &b.bids}, std::pair{"asks", &b.asks}}) {
    const json::value* a = o.if_contains(side);
    if (!a || !a->is_array()) continue;
    for (const auto& l : a->get_array()) {
      if (!l.is_object()) continue;
      out->emplace_back(decimal(str(l.get_object().if_contains("price"))),
                        decimal(str(l.get_object().if_contains("size"))));
    }
  }
  finish_book(b);
}

void simdjson_apply(simdjson::dom::parser& parser, Kind kind, std::string_view text, Book& b) {
  namespace dom = simdjson::dom;
  dom::object o;
  if (parser.parse(text.data(), text.size()).get(o)) return;
  const auto str = [](dom::element e) {
    std::string_view s;
    return e.get_string().get(s) ? std::string_view() : s;
  };
  if (kind == Kind::Binance) {
    dom::object d;
    if (str(o["stream"].value_unsafe()) != "btcusdt@trade" || o["data"].get_object().get(d)) return;
    std::string_view p, q;
    if (d["p"].get(p) || d["q"].get(q)) return;
    b.price = decimal(p);
    b.size = decimal(q);
    std::int64_t T = 0;
    b.when = d["T"].get(T) ? 0.0 : static_cast<double>(T) / 1000.0;
    bool m = false;
    b.is_buy = !(!d["m"].get(m) && m);
    ++b.updates;
    return;
  }
  dom::array pc;
  if (!o["price_changes"].get(pc)) {
    for (dom::element el : pc) {
      dom::object e;
      std::string_view id, bb, ba;
      if (el.get(e) || e["asset_id"].get(id) || id != kAsset) continue;
      if (!e["best_bid"].get(bb)) b.bid = decimal(bb);
      if (!e["best_ask"].get(ba)) b.ask = decimal(ba);
      b.price = (b.bid + b.ask) * 0.5;
      ++b.updates;
      return;
    }
    return;
  }
  b.bids.clear();
  b.asks.clear();
  for (auto [side, out] : {std::pair{"bids", &b.bids}, std::pair{"asks", &b.asks}}) {
    dom::array a;
    if (o[side].get(a)) continue;
    for (dom::element l : a) {
      std::string_view p, s;
      if (l["price"].get(p) || l["size"].get(s)) continue;
      out->emplace_back(decimal(p), decimal(s));
    }
  }
  finish_book(b);
}

// Reads n messages from a server on `port` with a plain Beast client and
// the given parse; returns the seconds from connecting to the last message.
double read_limit(Kind kind, unsigned short port, int n, bool use_simdjson) {
  asio::io_context io;
  const auto t0 = Clock::now();
  websocket::stream<tcp::socket> ws(io);
  ws.read_message_max(16u << 20);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ws.handshake("127.0.0.1:" + std::to_string(port), kind == Kind::Poly ? "/ws/market" : "/stream");
  if (kind == Kind::Poly) {
    ws.text(true);
    ws.write(asio::buffer(std::string(R"({"assets_ids":["123"],"type":"market"})")));
  }
  simdjson::dom::parser parser;
  Book b;
  beast::flat_buffer buf;
  for (int i = 0; i < n; ++i) {
    buf.clear();
    ws.read(buf);
    const std::string_view text(static_cast<const char*>(buf.cdata().data()), buf.cdata().size());
    if (use_simdjson) {
      simdjson_apply(parser, kind, text, b);
    } else {
      boost_apply(kind, text, b);
    }
  }
  const std::chrono::duration<double> dt = Clock::now() - t0;
  if (b.updates == 0) std::fprintf(stderr, "limit reader applied nothing\n");
  beast::error_code ec;
  ws.next_layer().close(ec);
  return dt.count();
}

// ---------------------------------------------------------------- the feed

double read_feed(Kind kind, unsigned short port, int n) {
  const std::string name = kind == Kind::Poly ? "polymarket_ws" : "binance_ws";
  const std::string env = name + "=http://127.0.0.1:" + std::to_string(port);
  ::setenv("ZORVANE_ENDPOINTS", env.c_str(), 1);
  zv::FeedManager m;
  const auto t0 = Clock::now();
  if (kind == Kind::Poly) {
    m.start_feed("f", zv::FeedConfig(zv::feedcfg::PolymarketBook{kAsset}));
  } else {
    m.start_feed("f", zv::FeedConfig(zv::feedcfg::BinanceWS{"btcusdt"}));
  }
  const auto deadline = t0 + std::chrono::seconds(120);
  for (;;) {
    const auto got = m.metrics("f");
    if (got && got->update_count >= static_cast<std::uint64_t>(n)) break;
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "feed did not reach %d updates\n", n);
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  const std::chrono::duration<double> dt = Clock::now() - t0;
  m.stop_all();
  return dt.count();
}

// The feed's connection loop alone: every text frame counted, none decoded
// (what reading and framing cost by themselves).
double read_loop(Kind kind, unsigned short port, int n) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto state = std::make_shared<zv::feeds::FeedState>();
  state->metrics.put("f", zv::FeedMetrics{});
  auto all = std::make_shared<zv::feeds::ShutdownSignal>(io.get_executor());
  auto own = std::make_shared<zv::feeds::ShutdownSignal>(io.get_executor());
  const asio::any_io_executor strand = asio::make_strand(io.get_executor());
  zv::feeds::FeedTaskContext ctx("f", state, all, own, std::make_shared<std::atomic<bool>>(false), false, strand);
  zv::feeds::streaming::StreamSpec spec;
  spec.url = "ws://127.0.0.1:" + std::to_string(port) + (kind == Kind::Poly ? "/ws/market" : "/stream");
  spec.log_target = "_zorvane::feeds::binance";
  std::atomic<int> count{0};
  std::atomic<bool> done{false};
  spec.on_text = [&](std::string_view) {
    if (++count == n) own->raise();
    return true;
  };
  if (kind == Kind::Poly) {
    spec.handshake = [](zv::feeds::streaming::WsChannel& ch) -> asio::awaitable<zv::feeds::streaming::Handshake> {
      std::string error;
      co_await ch.send_text(R"({"assets_ids":["123"],"type":"market"})", error);
      co_return zv::feeds::streaming::Handshake::Done;
    };
  }
  const auto t0 = Clock::now();
  asio::co_spawn(strand, zv::feeds::streaming::run_stream(ctx, spec), [&](std::exception_ptr) {
    done = true;
    work.reset();
  });
  std::thread a([&] { io.run(); }), b([&] { io.run(); });
  a.join();
  b.join();
  const std::chrono::duration<double> dt = Clock::now() - t0;
  return dt.count();
}

// ---------------------------------------------------------------- in-process decode

struct Harness {
  boost::asio::io_context io;
  std::shared_ptr<zv::feeds::FeedState> state = std::make_shared<zv::feeds::FeedState>();
  zv::feeds::FeedTaskContext ctx;
  explicit Harness(bool books)
      : ctx("f", state, std::make_shared<zv::feeds::ShutdownSignal>(io.get_executor()),
            std::make_shared<zv::feeds::ShutdownSignal>(io.get_executor()),
            std::make_shared<std::atomic<bool>>(false), books, io.get_executor()) {
    state->snapshots.put("f", zv::FeedSnapshot{});
    state->metrics.put("f", zv::FeedMetrics{});
  }
};

double decode_feed(Kind kind, const std::vector<std::string>& msgs) {
  Harness h(kind == Kind::Poly);
  const std::string source = std::string("polymarket:") + kAsset;
  const std::string asset = kAsset;
  // The texts as the socket hands them over: in a reused buffer with room
  // to read past the end (what the limits get too).
  std::string text;
  text.reserve(64u << 10);
  const std::string symbol = "btcusdt";
  const auto t0 = Clock::now();
  for (const auto& m : msgs) {
    text.assign(m);
    if (kind == Kind::Poly) {
      zv::feeds::streaming::handle_polymarket_text(h.ctx, asset, text, source);
    } else {
      zv::feeds::streaming::handle_binance_text(h.ctx, symbol, text);
    }
  }
  const std::chrono::duration<double> dt = Clock::now() - t0;
  if (h.state->metrics.get("f")->update_count != msgs.size()) std::fprintf(stderr, "feed decode missed messages\n");
  return dt.count();
}

double decode_limit(Kind kind, const std::vector<std::string>& msgs, bool use_simdjson) {
  simdjson::dom::parser parser;
  Book b;
  // The texts as a socket read would hand them over: in a reused buffer.
  std::string text;
  text.reserve(64u << 10);
  const auto t0 = Clock::now();
  for (const auto& m : msgs) {
    text.assign(m);
    if (use_simdjson) {
      simdjson_apply(parser, kind, text, b);
    } else {
      boost_apply(kind, text, b);
    }
  }
  const std::chrono::duration<double> dt = Clock::now() - t0;
  if (b.updates != msgs.size()) std::fprintf(stderr, "limit decode missed messages\n");
  return dt.count();
}

// ---------------------------------------------------------------- report

struct Series {
  std::string label;
  std::vector<double> rates;
  double median() const {
    auto r = rates;
    std::sort(r.begin(), r.end());
    return r[r.size() / 2];
  }
  double spread() const {  // (max - min) / median
    const auto [lo, hi] = std::minmax_element(rates.begin(), rates.end());
    return (*hi - *lo) / median();
  }
};

void run_all(int n, int rounds) {
  for (Kind kind : {Kind::Poly, Kind::Binance}) {
    const auto msgs = kind == Kind::Poly ? polymarket_burst(n) : binance_burst(n);
    Server server(kind, framed(msgs));
    std::vector<Series> s{{"socket  limit/boost", {}},     {"socket  limit/simdjson", {}}, {"socket  feed", {}},
                          {"decode  limit/boost", {}},     {"decode  limit/simdjson", {}}, {"decode  feed", {}},
                          {"socket  feed loop only", {}}};
    for (int r = 0; r < rounds; ++r) {
      s[0].rates.push_back(n / read_limit(kind, server.port(), n, false));
      s[1].rates.push_back(n / read_limit(kind, server.port(), n, true));
      s[2].rates.push_back(n / read_feed(kind, server.port(), n));
      s[3].rates.push_back(n / decode_limit(kind, msgs, false));
      s[4].rates.push_back(n / decode_limit(kind, msgs, true));
      s[5].rates.push_back(n / decode_feed(kind, msgs));
      s[6].rates.push_back(n / read_loop(kind, server.port(), n));
    }
    std::printf("%s stream: %d messages, %d interleaved rounds (median msg/s, spread (max-min)/median)\n",
                kind == Kind::Poly ? "polymarket book" : "binance trade", n, rounds);
    for (const auto& x : s) std::printf("  %-24s %12.0f msg/s  spread %5.1f%%\n", x.label.c_str(), x.median(),
                                        100 * x.spread());
    const double best_socket_limit = std::max(s[0].median(), s[1].median());
    const double best_decode_limit = std::max(s[3].median(), s[4].median());
    std::printf("  feed / best socket limit %.2f   feed decode / best decode limit %.2f\n",
                s[2].median() / best_socket_limit, s[5].median() / best_decode_limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[1], "--limit") == 0) {
    const Kind kind = std::strcmp(argv[2], "poly") == 0 ? Kind::Poly : Kind::Binance;
    const auto port = static_cast<unsigned short>(std::atoi(argv[3]));
    const int n = std::atoi(argv[4]);
    const bool use_simdjson = argc >= 6 && std::strcmp(argv[5], "simdjson") == 0;
    std::printf("%.6f\n", read_limit(kind, port, n, use_simdjson));
    return 0;
  }
  if (argc >= 4 && std::strcmp(argv[1], "--feed") == 0) {
    // The feed alone, over and over (for a profiler).
    const Kind kind = std::strcmp(argv[2], "poly") == 0 ? Kind::Poly : Kind::Binance;
    const int n = std::atoi(argv[3]);
    const int rounds = argc >= 5 ? std::atoi(argv[4]) : 5;
    const auto msgs = kind == Kind::Poly ? polymarket_burst(n) : binance_burst(n);
    Server server(kind, framed(msgs));
    for (int r = 0; r < rounds; ++r) std::printf("%.0f msg/s\n", n / read_feed(kind, server.port(), n));
    return 0;
  }
  if (argc >= 4 && std::strcmp(argv[1], "--decode") == 0) {
    // The feed's text handler alone, over and over (for a profiler).
    const Kind kind = std::strcmp(argv[2], "poly") == 0 ? Kind::Poly : Kind::Binance;
    const int n = std::atoi(argv[3]);
    const int rounds = argc >= 5 ? std::atoi(argv[4]) : 5;
    const std::string reader = argc >= 6 ? argv[5] : "feed";
    const auto msgs = kind == Kind::Poly ? polymarket_burst(n) : binance_burst(n);
    for (int r = 0; r < rounds; ++r) {
      // The thread's processor time as well: it hardly moves with the load
      // of other processes.
      timespec c0{}, c1{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
      const double wall = reader == "feed" ? decode_feed(kind, msgs) : decode_limit(kind, msgs, reader == "simdjson");
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
      const double cpu = (c1.tv_sec - c0.tv_sec) + (c1.tv_nsec - c0.tv_nsec) * 1e-9;
      std::printf("%.0f msg/s   %.0f ns of processor time per message\n", n / wall, cpu / n * 1e9);
    }
    return 0;
  }
  const int n = argc >= 2 ? std::atoi(argv[1]) : 100000;
  const int rounds = argc >= 3 ? std::atoi(argv[2]) : 5;
  run_all(n, rounds);
  return 0;
}
