// A scriptable HTTP/1.1 server on 127.0.0.1 (ephemeral port) for the net
// tests: one thread per connection, requests with a Content-Length body, replies
// written as raw bytes so that tests can send anything (oversize bodies,
// chunked bodies, redirects), stall, or close without answering.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zvtest {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Recorded {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  int connection = 0;  // 1-based connection number
};

struct Reply {
  enum class Kind { Send, Stall, Close } kind = Kind::Send;
  std::string raw;
  bool wait_for_gate = false;  // hold the reply until open_gate()
};

// A complete response with Content-Length; extra header lines are "Name: value".
inline Reply respond(int status, const std::string& body = "", const std::vector<std::string>& extra = {}) {
  std::string raw = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n";
  for (const auto& h : extra) raw += h + "\r\n";
  raw += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return Reply{Reply::Kind::Send, raw, false};
}
// Reads the request, then never answers (until the server stops).
inline Reply stall() { return Reply{Reply::Kind::Stall, "", false}; }
// Reads the request, then closes the connection without a byte.
inline Reply close_now() { return Reply{Reply::Kind::Close, "", false}; }
inline Reply raw_reply(std::string raw) { return Reply{Reply::Kind::Send, std::move(raw), false}; }

class FakeServer {
 public:
  // Script: the reply to request number `index` (0-based, over all connections).
  using Script = std::function<Reply(const Recorded&, int index)>;
  // Connection modes: Http parses requests; Hold accepts and never reads or
  // writes; SendRaw writes `raw` on accept, then holds.
  enum class Mode { Http, Hold, SendRaw };

  explicit FakeServer(Script script, Mode mode = Mode::Http, std::string raw = "")
      : script_(std::move(script)), mode_(mode), raw_(std::move(raw)), acceptor_(io_) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~FakeServer() { stop(); }

  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  unsigned short port() const { return port_; }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  int connections() const { return connections_.load(); }
  std::vector<Recorded> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  int request_count() const {
    std::lock_guard lk(mu_);
    return static_cast<int>(requests_.size());
  }
  // Blocks until n requests have arrived (bounded by the server's life).
  void wait_for_requests(int n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return stopping_ || static_cast<int>(requests_.size()) >= n; });
  }
  void open_gate() {
    std::lock_guard lk(mu_);
    gate_open_ = true;
    cv_.notify_all();
  }

  void stop() {
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;
      stopping_ = true;
      cv_.notify_all();
      for (auto& s : sockets_) {
        boost::system::error_code ec;
        s->shutdown(tcp::socket::shutdown_both, ec);
      }
    }
    // Wake the blocking accept with a connection of our own.
    try {
      asio::io_context io;
      tcp::socket s(io);
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    } catch (...) {
    }
    if (accept_thread_.joinable()) accept_thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu_);
      threads.swap(conn_threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  void accept_loop() {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*sock, ec);
      std::lock_guard lk(mu_);
      if (stopping_) return;
      if (ec) continue;
      const int number = ++connections_;
      sockets_.push_back(sock);
      conn_threads_.emplace_back([this, sock, number] { serve(sock, number); });
    }
  }

  bool hold_until_stopped() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return stopping_; });
    return false;
  }

  static std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  // One request: head up to the blank line, then a Content-Length body.
  static bool read_request(tcp::socket& sock, std::string& buf, Recorded& rec, bool& keep_alive) {
    boost::system::error_code ec;
    const std::size_t head_len = asio::read_until(sock, asio::dynamic_buffer(buf), "\r\n\r\n", ec);
    if (ec) return false;
    const std::string head = buf.substr(0, head_len);
    buf.erase(0, head_len);
    std::size_t pos = head.find("\r\n");
    const std::string request_line = head.substr(0, pos);
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return false;
    rec.method = request_line.substr(0, sp1);
    rec.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t content_length = 0;
    for (pos += 2; pos < head.size();) {
      const auto end = head.find("\r\n", pos);
      if (end == pos || end == std::string::npos) break;
      const std::string line = head.substr(pos, end - pos);
      pos = end + 2;
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      rec.headers.emplace_back(line.substr(0, colon), value);
      const auto name = lower(line.substr(0, colon));
      if (name == "content-length") content_length = std::stoul(value);
      if (name == "connection" && lower(value) == "close") keep_alive = false;
    }
    if (buf.size() < content_length) {
      asio::read(sock, asio::dynamic_buffer(buf), asio::transfer_exactly(content_length - buf.size()), ec);
      if (ec) return false;
    }
    rec.body = buf.substr(0, content_length);
    buf.erase(0, content_length);
    return true;
  }

  void serve(const std::shared_ptr<tcp::socket>& sock, int number) {
    boost::system::error_code ec;
    if (mode_ == Mode::Hold) {
      hold_until_stopped();
      return;
    }
    if (mode_ == Mode::SendRaw) {
      asio::write(*sock, asio::buffer(raw_), ec);
      hold_until_stopped();
      return;
    }
    std::string buf;
    for (;;) {
      Recorded rec;
      bool keep_alive = true;
      if (!read_request(*sock, buf, rec, keep_alive)) return;
      rec.connection = number;
      int index = 0;
      {
        std::lock_guard lk(mu_);
        index = static_cast<int>(requests_.size());
        requests_.push_back(rec);
        cv_.notify_all();
      }
      const Reply reply = script_(rec, index);
      if (reply.kind == Reply::Kind::Stall) {
        hold_until_stopped();
        return;
      }
      if (reply.kind == Reply::Kind::Close) {
        std::lock_guard lk(mu_);  // stop() may be shutting the same socket down
        sock->shutdown(tcp::socket::shutdown_both, ec);
        return;
      }
      if (reply.wait_for_gate) {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stopping_ || gate_open_; });
        if (stopping_) return;
      }
      asio::write(*sock, asio::buffer(reply.raw), ec);
      if (ec || !keep_alive) return;
    }
  }

  Script script_;
  Mode mode_;
  std::string raw_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread accept_thread_;
  std::atomic<int> connections_{0};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool gate_open_ = false;
  std::vector<Recorded> requests_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::vector<std::thread> conn_threads_;
};

// A port on 127.0.0.1 with nothing listening (bound, then released).
inline unsigned short closed_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = a.local_endpoint().port();
  a.close();
  return port;
}

}  // namespace zvtest
