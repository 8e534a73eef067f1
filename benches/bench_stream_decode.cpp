// Streaming-feed decode rate in messages per second, for the Polymarket book
// and Binance trade streams, beside a bare reader doing the same work.
//
// The bare reader is the fair limit: it reads WebSocket frames in place from
// its receive buffer (one 64 KiB block, as the feed's, refilled by one read
// per call; no allocation and no copy per message, and no UTF-8 pass of its
// own: the JSON parse validates the text), parses each text with simdjson
// and pulls the fields the feed uses into a book (top of book, sorted
// levels, last trade). Two parses:
//   bare/dom        simdjson's DOM parser (what the feed's decoders walk),
//                   started near the top of a stack page as the feed's is
//   bare/ondemand   simdjson's On-Demand parser (reads only what it asks for)
// against
//   ours            the feed itself (FeedManager, as the engine runs it),
//                   timed until its update_count reaches N (read near the
//                   expected end only: see read_feed)
//   ours loop only  the feed's connection loop with a handler that only
//                   counts (what reading and framing cost by themselves)
// Each is measured twice:
//   socket   from a loopback WebSocket server (a thread here) that answers
//            the upgrade and writes a burst of N pre-framed text messages in
//            one go, so the reader is the bottleneck; wall-clock time from
//            the connect to the Nth message.
//   decode   no socket: the same framed burst copied into the receive buffer
//            block by block, as a socket read would, and the same frame walk
//            for every reader, ours handing each frame to the feed's own
//            frame handler (decoder, snapshot, book, counters, history);
//            the thread's processor time.
// Rounds are interleaved (every round runs each step once, in an order
// shuffled afresh, so no step always follows the same one); each line shows
// the median rate and its range, and ours over each bare reader is taken
// round by round (median, min-max). The machine's load is printed before
// and after.
//
//   bench_stream_decode [N] [rounds]
//   bench_stream_decode --limit poly|binance PORT N [dom|ondemand]
//       reads N messages from a server already listening on PORT (the
//       Python benchmark's) with the bare reader; prints the seconds taken.
//   bench_stream_decode --feed poly|binance N [rounds]
//   bench_stream_decode --bare poly|binance N [rounds [dom|ondemand]]
//   bench_stream_decode --pair poly|binance N [rounds]
//       the feed and the bare DOM reader over a socket, in alternating
//       rounds, with ours over bare round by round.
//   bench_stream_decode --decode poly|binance N [rounds [ours|dom|ondemand]]
//       the feed alone, the bare reader alone over a socket, or a decode
//       alone, round after round (for a profiler).
//
// Built by `make bench` (benches/CMakeLists.txt).
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <simdjson.h>

#include "feeds/manager.hpp"
#include "feeds/streaming/binance.hpp"
#include "feeds/streaming/json_fields.hpp"
#include "feeds/streaming/polymarket_book.hpp"
#include "feeds/streaming/ws_loop.hpp"
#include "feeds/task.hpp"
#include "bench_util.hpp"
#include "stream_bare.hpp"

// The bare reader's helpers, compiled here only (for the generic processor,
// as the library is).
// The usual fast path first (Clinger's: at most 15 significant digits make
// an exact integer and at most 15 fraction digits an exact power of ten, so
// one division rounds correctly), std::from_chars for anything else.
double zv_bench::decimal(std::string_view s) {
  static constexpr double kPow10[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const char* p = s.data();
  const char* const end = p + s.size();
  std::uint64_t digits = 0;
  const char* const start = p;
  while (p < end && static_cast<unsigned>(*p - '0') < 10) digits = digits * 10 + static_cast<unsigned>(*p++ - '0');
  const std::size_t whole = static_cast<std::size_t>(p - start);
  if (whole > 0 && p < end && *p == '.') {
    const char* const frac = ++p;
    while (p < end && static_cast<unsigned>(*p - '0') < 10) digits = digits * 10 + static_cast<unsigned>(*p++ - '0');
    const auto n = static_cast<std::size_t>(p - frac);
    if (p == end && n > 0 && whole + n <= 15) return static_cast<double>(digits) / kPow10[n];
  } else if (whole > 0 && p == end && whole <= 15) {
    return static_cast<double>(digits);
  }
  double v = 0;
  std::from_chars(s.data(), end, v);
  return v;
}

void zv_bench::apply_change(Book& b, std::string_view side, double price, double size) {
  const bool bids = side == "BUY";
  if (!bids && side != "SELL") return;
  auto& levels = bids ? b.bids : b.asks;
  auto at = std::find_if(levels.begin(), levels.end(),
                         [&](const auto& l) { return bids ? !(l.first > price) : !(l.first < price); });
  const bool same = at != levels.end() && at->first == price;
  if (size == 0.0) {
    if (same) levels.erase(at);
  } else if (same) {
    at->second = size;
  } else {
    levels.insert(at, {price, size});
  }
}

void zv_bench::finish_book(Book& b) {
  std::sort(b.bids.begin(), b.bids.end(), [](auto& x, auto& y) { return x.first > y.first; });
  std::sort(b.asks.begin(), b.asks.end(), [](auto& x, auto& y) { return x.first < y.first; });
  if (!b.bids.empty() && !b.asks.empty()) {
    b.bid = b.bids.front().first;
    b.ask = b.asks.front().first;
    b.price = (b.bid + b.ask) * 0.5;
  }
  ++b.updates;
}


using namespace zv_bench;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

enum class Kind { Poly, Binance };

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
      // A send buffer that holds much of the burst: the kernel then feeds
      // the reader as fast as it drains.
      sock.set_option(asio::socket_base::send_buffer_size(8 << 20));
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

// ---------------------------------------------------------------- frames in place

// The receive buffer: one block, refilled at its free end by one read; the
// frames are handed over where they lie, with room to read past the block's
// end (simdjson's padding).
struct RecvBuf {
  static constexpr std::size_t kBlock = 64u << 10;
  static constexpr std::size_t kSlack = 64;
  static_assert(kSlack >= simdjson::SIMDJSON_PADDING);
  std::unique_ptr<char[]> block{new char[kBlock + kSlack]()};
  std::size_t r = 0, w = 0;
};

// Reads text frames until `n` were handled or `fill` gives nothing more.
// fill(dst, room) -> bytes placed (0: the end). on_text(data, size, capacity)
// gets each text payload in place: `capacity` bytes are readable from
// `data`. Frames other than final unmasked text frames end the walk (the
// servers here send no others).
template <class Fill, class OnText>
int read_frames(RecvBuf& rb, int n, Fill&& fill, OnText&& on_text) {
  int done = 0;
  char* const base = rb.block.get();
  while (done < n) {
    const std::size_t avail = rb.w - rb.r;
    const auto* h = reinterpret_cast<const unsigned char*>(base + rb.r);
    std::size_t hdr = 2, len = 0;
    bool whole = false;
    if (avail >= 2) {
      if (h[0] != 0x81 || (h[1] & 0x80)) return done;
      len = h[1] & 0x7f;
      if (len == 126) {
        hdr = 4;
        if (avail >= 4) len = (std::size_t{h[2]} << 8) | h[3];
      } else if (len == 127) {
        hdr = 10;
        if (avail >= 10) {
          len = 0;
          for (int i = 2; i < 10; ++i) len = (len << 8) | h[i];
        }
      }
      whole = avail >= hdr && avail - hdr >= len;
    }
    if (whole) {
      char* text = base + rb.r + hdr;
      on_text(text, len, static_cast<std::size_t>(base + RecvBuf::kBlock + RecvBuf::kSlack - text));
      rb.r += hdr + len;
      ++done;
      continue;
    }
    if (hdr + len > RecvBuf::kBlock) return done;  // no room: not these streams
    if (rb.r > 0) {
      std::memmove(base, base + rb.r, avail);
      rb.w = avail;
      rb.r = 0;
    }
    const std::size_t got = fill(base + rb.w, RecvBuf::kBlock - rb.w);
    if (got == 0) return done;
    rb.w += got;
  }
  return done;
}

// ---------------------------------------------------------------- the bare reader's work

// Walks the parsed document as a careful user of the DOM would: each object's
// members once, in order, keys compared in place.
// A key against a literal: a length test and an inlined compare.
template <std::size_t N>
bool is(std::string_view key, const char (&name)[N]) {
  return key.size() == N - 1 && std::memcmp(key.data(), name, N - 1) == 0;
}
// A member's value when of the wanted type (else left as it was).
template <class T>
void take(simdjson::dom::element v, T& out) {
  T x;
  if (!v.get(x)) out = x;
}

struct DomReader {
  simdjson::dom::parser parser;
  DomReader() {
    if (parser.allocate(16u << 10)) throw std::runtime_error("simdjson: allocation failed");
  }

  // The text is padded in place: parsed where it lies.
  void apply(Kind kind, const char* data, std::size_t size, std::size_t, Book& b) {
    namespace dom = simdjson::dom;
    // Started near the top of a stack page, as the feed's parse is (the same
    // function): neither reader pays a page-split by its stack's depth.
    dom::element root;
    dom::object o;
    if (zv::feeds::streaming::detail::parse_at_page_top(parser, data, size, false, root) || root.get(o)) return;
    if (kind == Kind::Binance) {
      std::string_view stream;
      dom::object d;
      for (auto [key, value] : o) {
        if (is(key, "stream")) take(value, stream);
        if (is(key, "data")) take(value, d);
      }
      if (stream != kTradeStream || d.size() == 0) return;
      std::string_view p, q;
      std::int64_t T = 0;
      bool m = false;
      for (auto [key, value] : d) {
        if (key.size() != 1) continue;
        switch (key[0]) {
          case 'p': take(value, p); break;
          case 'q': take(value, q); break;
          case 'T': take(value, T); break;
          case 'm': take(value, m); break;
          default: break;
        }
      }
      if (p.empty() || q.empty()) return;
      b.price = decimal(p);
      b.size = decimal(q);
      b.when = static_cast<double>(T) / 1000.0;
      b.is_buy = !m;
      ++b.updates;
      return;
    }
    bool book = false;
    for (auto [key, value] : o) {
      if (is(key, "price_changes")) {
        dom::array pc;
        if (value.get(pc)) return;
        for (dom::element el : pc) {
          dom::object e;
          if (el.get(e)) continue;
          std::string_view id, bb, ba, px, sz, sd;
          for (auto [k, v] : e) {
            if (is(k, "asset_id")) take(v, id);
            else if (is(k, "best_bid")) take(v, bb);
            else if (is(k, "best_ask")) take(v, ba);
            else if (is(k, "price")) take(v, px);
            else if (is(k, "size")) take(v, sz);
            else if (is(k, "side")) take(v, sd);
          }
          if (id != kAsset) continue;
          apply_change(b, sd, decimal(px), decimal(sz));
          b.bid = decimal(bb);
          b.ask = decimal(ba);
          b.price = (b.bid + b.ask) * 0.5;
          ++b.updates;
          return;
        }
        return;
      }
      auto* out = is(key, "bids") ? &b.bids : is(key, "asks") ? &b.asks : nullptr;
      if (!out) continue;
      if (!book) {
        book = true;
        b.bids.clear();
        b.asks.clear();
      }
      dom::array a;
      if (value.get(a)) continue;
      for (dom::element l : a) {
        dom::object lo;
        if (l.get(lo)) continue;
        std::string_view p, s;
        for (auto [k, v] : lo) {
          if (is(k, "price")) take(v, p);
          else if (is(k, "size")) take(v, s);
        }
        out->emplace_back(decimal(p), decimal(s));
      }
    }
    if (book) finish_book(b);
  }
};

// simdjson's On-Demand front end picks its kernel when compiled: its reader
// lives in stream_ondemand.cpp, built for this machine's processor (as a user
// of it would), while the DOM parser picks its kernel at run time.
struct OndemandReader {
  std::unique_ptr<OndemandParser, void (*)(OndemandParser*)> parser{ondemand_new(), ondemand_free};
  void apply(Kind kind, const char* data, std::size_t size, std::size_t capacity, Book& b) {
    ondemand_apply(*parser, kind == Kind::Poly, data, size, capacity, b);
  }
};

// ---------------------------------------------------------------- sockets

// A blocking loopback client socket after the WebSocket upgrade; bytes the
// server sent after its response are left in `rb`.
int open_ws(unsigned short port, const char* target, RecvBuf& rb) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string req = std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (::send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) throw std::runtime_error("send");
  rb.r = rb.w = 0;
  for (;;) {
    const ssize_t got = ::recv(fd, rb.block.get() + rb.w, RecvBuf::kBlock - rb.w, 0);
    if (got <= 0) throw std::runtime_error("upgrade: connection closed");
    rb.w += static_cast<std::size_t>(got);
    const std::string_view head(rb.block.get(), rb.w);
    const auto end = head.find("\r\n\r\n");
    if (end == std::string_view::npos) continue;
    if (head.substr(0, 12) != "HTTP/1.1 101") throw std::runtime_error("upgrade refused");
    rb.r = end + 4;
    return fd;
  }
}

// One masked client text frame.
void send_text(int fd, std::string_view text) {
  std::string f;
  f.push_back(static_cast<char>(0x81));
  f.push_back(static_cast<char>(0x80 | text.size()));  // short texts only
  const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < text.size(); ++i) f.push_back(static_cast<char>(text[i] ^ key[i % 4]));
  if (::send(fd, f.data(), f.size(), 0) != static_cast<ssize_t>(f.size())) throw std::runtime_error("send");
}

const char* target_of(Kind kind) { return kind == Kind::Poly ? "/ws/market" : "/stream"; }
const std::string_view kSubscription = R"({"assets_ids":["123"],"type":"market"})";

// The bare reader over a socket: seconds from the connect to the Nth message.
template <class Reader>
double read_bare(Kind kind, unsigned short port, int n) {
  Reader reader;
  Book b;
  RecvBuf rb;
  const auto t0 = Clock::now();
  const int fd = open_ws(port, target_of(kind), rb);
  if (kind == Kind::Poly) send_text(fd, kSubscription);
  const int got = read_frames(
      rb, n,
      [fd](char* dst, std::size_t room) {
        const ssize_t k = ::recv(fd, dst, room, 0);
        return k > 0 ? static_cast<std::size_t>(k) : std::size_t{0};
      },
      [&](const char* d, std::size_t size, std::size_t cap) { reader.apply(kind, d, size, cap, b); });
  const std::chrono::duration<double> dt = Clock::now() - t0;
  ::close(fd);
  if (got != n || b.updates != static_cast<std::uint64_t>(n)) std::fprintf(stderr, "bare reader missed messages\n");
  return dt.count();
}

// ---------------------------------------------------------------- the feed

// The feed's count is read under the lock its worker takes for every message:
// read 5,000 times a second for the whole run, the reads themselves slowed
// the feed (a read preempted while holding the lock stalls the worker). So
// the count is read only from 80 % of the fastest earlier run of this stream
// on (every 200 µs, so the end is seen within that); a first run reads it
// throughout.
double read_feed(Kind kind, unsigned short port, int n) {
  static double fastest[2] = {0.0, 0.0};  // per stream, seconds
  double& best = fastest[kind == Kind::Poly ? 0 : 1];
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
  if (best > 0.0) std::this_thread::sleep_until(t0 + std::chrono::duration<double>(0.8 * best));
  for (;;) {
    const auto got = m.metrics("f");
    if (got && got->update_count >= static_cast<std::uint64_t>(n)) break;
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "feed did not reach %d updates\n", n);
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const std::chrono::duration<double> dt = Clock::now() - t0;
  m.stop_all();
  if (best == 0.0 || dt.count() < best) best = dt.count();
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
  spec.url = "ws://127.0.0.1:" + std::to_string(port) + target_of(kind);
  spec.log_target = "_zorvane::feeds::binance";
  std::atomic<int> count{0};
  spec.on_text = [&](std::string_view) {
    if (++count == n) own->raise();
    return true;
  };
  if (kind == Kind::Poly) {
    spec.handshake = [](zv::feeds::streaming::WsChannel& ch) -> asio::awaitable<zv::feeds::streaming::Handshake> {
      std::string error;
      co_await ch.send_text(std::string(kSubscription), error);
      co_return zv::feeds::streaming::Handshake::Done;
    };
  }
  const auto t0 = Clock::now();
  asio::co_spawn(strand, zv::feeds::streaming::run_stream(ctx, spec), [&](std::exception_ptr) { work.reset(); });
  std::thread a([&] { io.run(); }), b([&] { io.run(); });
  a.join();
  b.join();
  const std::chrono::duration<double> dt = Clock::now() - t0;
  return dt.count();
}

// ---------------------------------------------------------------- decode without a socket

// The burst handed to the receive buffer block by block, as reads would.
struct MemoryFill {
  const std::string* burst;
  std::size_t at = 0;
  std::size_t operator()(char* dst, std::size_t room) {
    const std::size_t k = std::min(room, burst->size() - at);
    std::memcpy(dst, burst->data() + at, k);
    at += k;
    return k;
  }
};

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Timed {
  double wall = 0, cpu = 0;
};

template <class F>
Timed timed(F&& f) {
  const auto w0 = Clock::now();
  const double c0 = thread_seconds();
  f();
  const double c1 = thread_seconds();
  const std::chrono::duration<double> dw = Clock::now() - w0;
  return {dw.count(), c1 - c0};
}

template <class Reader>
Timed decode_bare(Kind kind, const std::string& burst, int n) {
  Reader reader;
  Book b;
  RecvBuf rb;
  int got = 0;
  const Timed t = timed([&] {
    got = read_frames(rb, n, MemoryFill{&burst},
                      [&](const char* d, std::size_t size, std::size_t cap) { reader.apply(kind, d, size, cap, b); });
  });
  if (got != n || b.updates != static_cast<std::uint64_t>(n)) std::fprintf(stderr, "bare decode missed messages\n");
  return t;
}

// The feed's state as a running task sees it.
struct Harness {
  boost::asio::io_context io;
  std::shared_ptr<zv::feeds::FeedState> state = std::make_shared<zv::feeds::FeedState>();
  zv::feeds::FeedTaskContext ctx;
  explicit Harness(bool books)
      : ctx("f", state, std::make_shared<zv::feeds::ShutdownSignal>(io.get_executor()),
            std::make_shared<zv::feeds::ShutdownSignal>(io.get_executor()),
            std::make_shared<std::atomic<bool>>(false), books, io.get_executor()) {
    state->snapshots.put("f", zv::feeds::SnapshotEntry{});
    state->metrics.put("f", zv::FeedMetrics{});
  }
};

Timed decode_ours(Kind kind, const std::string& burst, int n) {
  Harness h(kind == Kind::Poly);
  const std::string asset = kAsset;
  const std::string symbol = "btcusdt";
  const std::string source = kind == Kind::Poly ? "polymarket:" + asset : "binance:" + symbol;
  RecvBuf rb;
  int got = 0;
  zv::feeds::streaming::PolymarketBook held;  // the running feed keeps its book between whole books
  const Timed t = timed([&] {
    got = read_frames(rb, n, MemoryFill{&burst}, [&](const char* d, std::size_t size, std::size_t) {
      if (kind == Kind::Poly) {
        zv::feeds::streaming::handle_polymarket_frame(h.ctx, asset, std::string_view(d, size), source, &held);
      } else {
        zv::feeds::streaming::handle_binance_frame(h.ctx, symbol, std::string_view(d, size), source);
      }
    });
  });
  const auto m = h.state->metrics.get("f");
  if (got != n || !m || m->update_count != static_cast<std::uint64_t>(n))
    std::fprintf(stderr, "feed decode missed messages\n");
  return t;
}

// ---------------------------------------------------------------- report

std::string load() {
  const auto a = zv::bench::load_averages();
  char line[96];
  std::snprintf(line, sizeof line, "load average %.2f, %.2f, %.2f on %u CPUs", a[0], a[1], a[2],
                std::thread::hardware_concurrency());
  return line;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t k = v.size();
  return k % 2 ? v[k / 2] : (v[k / 2 - 1] + v[k / 2]) * 0.5;
}

struct Series {
  std::string label;
  std::vector<double> rates;
};

void print_series(const Series& s) {
  const auto [lo, hi] = std::minmax_element(s.rates.begin(), s.rates.end());
  std::printf("  %-28s %12.0f msg/s  (%.0f..%.0f)\n", s.label.c_str(), median(s.rates), *lo, *hi);
}

void print_ratio(const char* label, const Series& ours, const Series& limit) {
  std::vector<double> r;
  for (std::size_t i = 0; i < ours.rates.size(); ++i) r.push_back(ours.rates[i] / limit.rates[i]);
  const auto [lo, hi] = std::minmax_element(r.begin(), r.end());
  std::printf("  %-44s %5.3f  (%.3f..%.3f)\n", label, median(r), *lo, *hi);
}

void run_all(int n, int rounds) {
  std::printf("simdjson %s (DOM kernel %s, On-Demand kernel %s)\n", SIMDJSON_STRINGIFY(SIMDJSON_VERSION),
              simdjson::get_active_implementation()->name().c_str(), ondemand_kernel());
  std::printf("before: %s\n", load().c_str());
  for (Kind kind : {Kind::Poly, Kind::Binance}) {
    const auto msgs = kind == Kind::Poly ? polymarket_burst(n) : binance_burst(n);
    const std::string burst = framed(msgs);
    Server server(kind, burst);
    enum { SDom, SOnd, SOurs, SLoop, DDom, DOnd, DOurs, DDomWall, DOndWall, DOursWall, kRows };
    std::vector<Series> s{{"socket  bare/dom", {}},        {"socket  bare/ondemand", {}},
                          {"socket  ours", {}},            {"socket  ours loop only", {}},
                          {"decode  bare/dom (cpu)", {}},  {"decode  bare/ondemand (cpu)", {}},
                          {"decode  ours (cpu)", {}},      {"decode  bare/dom (wall)", {}},
                          {"decode  bare/ondemand (wall)", {}}, {"decode  ours (wall)", {}}};
    const std::vector<std::function<void()>> steps{
        [&] { s[SDom].rates.push_back(n / read_bare<DomReader>(kind, server.port(), n)); },
        [&] { s[SOnd].rates.push_back(n / read_bare<OndemandReader>(kind, server.port(), n)); },
        [&] { s[SOurs].rates.push_back(n / read_feed(kind, server.port(), n)); },
        [&] { s[SLoop].rates.push_back(n / read_loop(kind, server.port(), n)); },
        [&] {
          const Timed t = decode_bare<DomReader>(kind, burst, n);
          s[DDom].rates.push_back(n / t.cpu);
          s[DDomWall].rates.push_back(n / t.wall);
        },
        [&] {
          const Timed t = decode_bare<OndemandReader>(kind, burst, n);
          s[DOnd].rates.push_back(n / t.cpu);
          s[DOndWall].rates.push_back(n / t.wall);
        },
        [&] {
          const Timed t = decode_ours(kind, burst, n);
          s[DOurs].rates.push_back(n / t.cpu);
          s[DOursWall].rates.push_back(n / t.wall);
        },
    };
    // A warm-up of every step, then the rounds, each in a fresh order: a
    // step that leaves the machine busy (a server still sending, threads
    // winding down) must not always slow the same next step.
    for (const auto& f : steps) f();
    for (auto& x : s) x.rates.clear();
    std::mt19937 order_rnd(5);
    std::vector<std::size_t> order(steps.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    for (int r = 0; r < rounds; ++r) {
      std::shuffle(order.begin(), order.end(), order_rnd);
      for (const std::size_t i : order) steps[i]();
    }
    std::printf("\n%s stream: %d messages (%.0f bytes each on average), %d interleaved rounds\n",
                kind == Kind::Poly ? "polymarket book" : "binance trade", n,
                static_cast<double>(burst.size()) / n, rounds);
    std::printf("  %-28s %12s        (min..max)\n", "reader", "median");
    for (const auto& x : s) print_series(x);
    std::printf("  ours / bare, round by round: median (min..max)\n");
    print_ratio("socket, ours / bare dom", s[SOurs], s[SDom]);
    print_ratio("socket, ours / bare ondemand", s[SOurs], s[SOnd]);
    print_ratio("decode (cpu), ours / bare dom", s[DOurs], s[DDom]);
    print_ratio("decode (cpu), ours / bare ondemand", s[DOurs], s[DOnd]);
    print_ratio("decode (wall), ours / bare dom", s[DOursWall], s[DDomWall]);
    print_ratio("decode (wall), ours / bare ondemand", s[DOursWall], s[DOndWall]);
    std::printf("  (%s)\n", load().c_str());
  }
  std::printf("\nafter: %s\n", load().c_str());
}

Kind kind_of(const char* s) { return std::strcmp(s, "poly") == 0 ? Kind::Poly : Kind::Binance; }

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[1], "--limit") == 0) {
    const Kind kind = kind_of(argv[2]);
    const auto port = static_cast<unsigned short>(std::atoi(argv[3]));
    const int n = std::atoi(argv[4]);
    const bool ondemand = argc >= 6 && std::strcmp(argv[5], "ondemand") == 0;
    std::printf("%.6f\n", ondemand ? read_bare<OndemandReader>(kind, port, n) : read_bare<DomReader>(kind, port, n));
    return 0;
  }
  if (argc >= 4 && std::strcmp(argv[1], "--feed") == 0) {
    const Kind kind = kind_of(argv[2]);
    const int n = std::atoi(argv[3]);
    const int rounds = argc >= 5 ? std::atoi(argv[4]) : 5;
    const auto msgs = kind == Kind::Poly ? polymarket_burst(n) : binance_burst(n);
    Server server(kind, framed(msgs));
    for (int r = 0; r < rounds; ++r) std::printf("%.0f msg/s\n", n / read_feed(kind, server.port(), n));
    return 0;
  }
  if (argc >= 4 && std::strcmp(argv[1], "--pair") == 0) {
    const Kind kind = kind_of(argv[2]);
    const int n = std::atoi(argv[3]);
    const int rounds = argc >= 5 ? std::atoi(argv[4]) : 5;
    Server server(kind, framed(kind == Kind::Poly ? polymarket_burst(n) : binance_burst(n)));
    std::printf("simdjson %s (DOM kernel %s)\n", SIMDJSON_STRINGIFY(SIMDJSON_VERSION),
                simdjson::get_active_implementation()->name().c_str());
    std::printf("before: %s\n", load().c_str());
    Series ours{"socket  ours", {}}, bare{"socket  bare/dom", {}};
    // A warm-up of each, then rounds that alternate which goes first.
    read_feed(kind, server.port(), n);
    read_bare<DomReader>(kind, server.port(), n);
    for (int r = 0; r < rounds; ++r) {
      if (r % 2 == 0) ours.rates.push_back(n / read_feed(kind, server.port(), n));
      bare.rates.push_back(n / read_bare<DomReader>(kind, server.port(), n));
      if (r % 2 == 1) ours.rates.push_back(n / read_feed(kind, server.port(), n));
    }
    print_series(bare);
    print_series(ours);
    print_ratio("socket, ours / bare dom", ours, bare);
    std::printf("after: %s\n", load().c_str());
    return 0;
  }
  if (argc >= 4 && std::strcmp(argv[1], "--bare") == 0) {
    const Kind kind = kind_of(argv[2]);
    const int n = std::atoi(argv[3]);
    const int rounds = argc >= 5 ? std::atoi(argv[4]) : 5;
    const bool ondemand = argc >= 6 && std::strcmp(argv[5], "ondemand") == 0;
    Server server(kind, framed(kind == Kind::Poly ? polymarket_burst(n) : binance_burst(n)));
    for (int r = 0; r < rounds; ++r)
      std::printf("%.0f msg/s\n", n / (ondemand ? read_bare<OndemandReader>(kind, server.port(), n)
                                                : read_bare<DomReader>(kind, server.port(), n)));
    return 0;
  }
  if (argc >= 4 && std::strcmp(argv[1], "--decode") == 0) {
    const Kind kind = kind_of(argv[2]);
    const int n = std::atoi(argv[3]);
    const int rounds = argc >= 5 ? std::atoi(argv[4]) : 5;
    const std::string reader = argc >= 6 ? argv[5] : "ours";
    const std::string burst = framed(kind == Kind::Poly ? polymarket_burst(n) : binance_burst(n));
    for (int r = 0; r < rounds; ++r) {
      const Timed t = reader == "ours"  ? decode_ours(kind, burst, n)
                      : reader == "dom" ? decode_bare<DomReader>(kind, burst, n)
                                        : decode_bare<OndemandReader>(kind, burst, n);
      std::printf("%.0f msg/s wall   %.0f ns of processor time per message\n", n / t.wall, t.cpu / n * 1e9);
    }
    return 0;
  }
  const int n = argc >= 2 ? std::atoi(argv[1]) : 100000;
  const int rounds = argc >= 3 ? std::atoi(argv[2]) : 5;
  run_all(n, rounds);
  return 0;
}
