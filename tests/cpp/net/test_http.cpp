#include "net/http.hpp"

#include "core/errors.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/ssl.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_server.hpp"

namespace {

using namespace std::chrono_literals;
using zv::net::Duration;
using zv::net::ErrorKind;
using zv::net::HttpClient;
using zv::net::HttpResult;
using zv::net::Method;
using zv::net::Request;
using zvtest::FakeServer;
using zvtest::Recorded;
using zvtest::Reply;

Reply ok_reply(const Recorded&, int) { return zvtest::respond(200, "ok"); }

std::optional<std::string> header_of(const Recorded& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return v;
  }
  return std::nullopt;
}

Request get(const std::string& url, Duration timeout = 2000ms) {
  Request r;
  r.url = url;
  r.timeout = timeout;
  return r;
}

// ---------------------------------------------------------------------------
// What goes out

TEST(NetHttp, SendsMethodHeadersAndBodyAsGiven) {
  struct Case {
    Method method;
    std::string body;
    std::optional<std::string> content_type;  // header the caller sets
  };
  const std::vector<Case> cases = {
      {Method::Get, "", std::nullopt},
      {Method::Post, R"({"a":1})", "application/json"},
      {Method::Post, "", std::nullopt},
      {Method::Delete, R"(["x"])", "application/json"},
      {Method::Delete, "", std::nullopt},
      {Method::Put, "p", "text/plain"},
      {Method::Patch, "q", std::nullopt},
  };
  FakeServer server(ok_reply);
  HttpClient http;
  for (const auto& c : cases) {
    SCOPED_TRACE(zv::net::method_name(c.method) + std::string(" body=") + c.body);
    Request req = get(server.url("/v1/orders?limit=2"));
    req.method = c.method;
    req.body = c.body;
    if (c.content_type) req.headers.emplace_back("Content-Type", *c.content_type);
    req.headers.emplace_back("X-First", "1");
    req.headers.emplace_back("X-Second", "");
    req.headers.emplace_back("X-Third", "three");
    const int before = server.request_count();
    auto r = http.send(req);
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_EQ(server.request_count(), before + 1);
    const auto rec = server.requests().back();
    EXPECT_EQ(rec.method, zv::net::method_name(c.method));
    EXPECT_EQ(rec.target, "/v1/orders?limit=2");
    EXPECT_EQ(rec.body, c.body);
    // libcurl adds neither its form content type nor Expect: 100-continue.
    EXPECT_EQ(header_of(rec, "Content-Type"), c.content_type);
    EXPECT_FALSE(header_of(rec, "Expect").has_value());
    // The caller's headers arrive in the caller's order, empty values kept.
    std::vector<std::string> mine;
    for (const auto& [k, v] : rec.headers) {
      if (k.rfind("X-", 0) == 0) mine.push_back(k + "=" + v);
    }
    EXPECT_EQ(mine, (std::vector<std::string>{"X-First=1", "X-Second=", "X-Third=three"}));
  }
}

TEST(NetHttp, UserAgentFromClientOptions) {
  FakeServer server(ok_reply);
  zv::net::ClientOptions named;
  named.user_agent = "zorvane-test/1";
  HttpClient http(named);
  ASSERT_TRUE(http.send(get(server.url())).ok());
  EXPECT_EQ(header_of(server.requests().back(), "User-Agent"), "zorvane-test/1");
  HttpClient bare;
  ASSERT_TRUE(bare.send(get(server.url())).ok());
  EXPECT_FALSE(header_of(server.requests().back(), "User-Agent").has_value());
}

// ---------------------------------------------------------------------------
// What comes back

TEST(NetHttp, AnyStatusIsAResponse) {
  FakeServer server([](const Recorded& r, int) {
    if (r.target == "/teapot") return zvtest::respond(418, "short and stout", {"X-Pot: yes", "X-Pot: twice"});
    return zvtest::respond(503, "<html>down</html>", {"Content-Type: text/html"});
  });
  HttpClient http;
  auto teapot = http.send(get(server.url("/teapot")));
  ASSERT_TRUE(teapot.ok());
  EXPECT_EQ(teapot.response().status, 418);
  EXPECT_EQ(teapot.response().body, "short and stout");
  EXPECT_EQ(teapot.response().header("x-pot"), "yes");
  EXPECT_FALSE(teapot.response().success());

  auto down = http.send(get(server.url("/down")));
  ASSERT_TRUE(down.ok());
  EXPECT_EQ(down.response().status, 503);
  EXPECT_EQ(down.response().header("CONTENT-TYPE"), "text/html");
  EXPECT_THROW((void)down.error(), zv::SdkError);
}

TEST(NetHttp, StatusLines) {
  const std::vector<std::pair<long, std::string>> cases = {
      {200, "200 OK"},
      {429, "429 Too Many Requests"},
      {502, "502 Bad Gateway"},
      {503, "503 Service Unavailable"},
      {504, "504 Gateway Timeout"},
      {299, "299 <unknown status code>"},
      {999, "999 <unknown status code>"},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(zv::net::status_line(code), want);
}

// ---------------------------------------------------------------------------
// Failures, by whether the request can have reached the server

struct FailCase {
  std::string name;
  ErrorKind kind;
  bool sent;
  bool timed_out;
  long status;
};

TEST(NetHttp, FailuresTellWhetherTheRequestWasSent) {
  HttpClient http;
  auto check = [](const HttpResult& r, const FailCase& c) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(r.ok()) << "status " << r.response().status;
    const auto& e = r.error();
    EXPECT_EQ(e.kind, c.kind) << e.message;
    EXPECT_EQ(e.request_sent, c.sent) << e.message;
    EXPECT_EQ(e.outcome_unknown(), c.sent) << e.message;
    EXPECT_EQ(e.timed_out, c.timed_out) << e.message;
    EXPECT_EQ(e.status, c.status) << e.message;
    EXPECT_FALSE(e.message.empty());
  };

  {  // nothing listens
    auto r = http.send(get("http://127.0.0.1:" + std::to_string(zvtest::closed_port()) + "/"));
    check(r, {"connection refused", ErrorKind::Connect, false, false, 0});
  }
  {  // the server reads the whole request, then never answers
    FakeServer server([](const Recorded&, int) { return zvtest::stall(); });
    auto r = http.send(get(server.url("/order"), 300ms));
    check(r, {"stall after the request", ErrorKind::UnknownOutcome, true, true, 0});
    EXPECT_EQ(server.request_count(), 1);
  }
  {  // the server reads the request and hangs up
    FakeServer server([](const Recorded&, int) { return zvtest::close_now(); });
    Request req = get(server.url("/order"));
    req.method = Method::Post;
    req.body = "{}";
    auto r = http.send(req);
    check(r, {"closed after the request", ErrorKind::UnknownOutcome, true, false, 0});
  }
  {  // the head arrives, the body never completes: the status is known
    FakeServer server([](const Recorded&, int) {
      return zvtest::raw_reply("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"orderID\"");
    });
    auto r = http.send(get(server.url("/order"), 300ms));
    check(r, {"body cut short", ErrorKind::UnknownOutcome, true, true, 200});
  }
  {  // TLS hello never answered: the time-out strikes before anything is sent
    FakeServer server(nullptr, FakeServer::Mode::Hold);
    auto r = http.send(get("https://127.0.0.1:" + std::to_string(server.port()) + "/", 300ms));
    check(r, {"TLS handshake stalls", ErrorKind::Timeout, false, true, 0});
  }
  {  // a plain-text server behind an https URL
    FakeServer server(nullptr, FakeServer::Mode::SendRaw, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    auto r = http.send(get("https://127.0.0.1:" + std::to_string(server.port()) + "/", 2000ms));
    check(r, {"not TLS", ErrorKind::Tls, false, false, 0});
  }
}

TEST(NetHttp, RefusesBadRequestsBeforeSending) {
  FakeServer server(ok_reply);
  HttpClient http;
  struct Case {
    std::string name;
    Request req;
  };
  std::vector<Case> cases;
  cases.push_back({"other scheme", get("ftp://127.0.0.1:" + std::to_string(server.port()) + "/x")});
  cases.push_back({"empty url", get("")});
  cases.push_back({"not a url", get("::::")});
  Request smuggle = get(server.url());
  smuggle.headers.emplace_back("X-Ok", "fine\r\nX-Injected: yes");
  cases.push_back({"line break in a header value", smuggle});
  Request bad_name = get(server.url());
  bad_name.headers.emplace_back("Bad Name", "v");
  cases.push_back({"blank in a header name", bad_name});
  Request url_break = get(server.url("/a\r\nX-Injected: yes"));
  cases.push_back({"line break in the url", url_break});
  Request negative = get(server.url());
  negative.timeout = Duration{-5};
  cases.push_back({"negative timeout", negative});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http.send(c.req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidRequest) << r.error().message;
    EXPECT_FALSE(r.error().outcome_unknown());
    // No secret-bearing value is echoed back.
    EXPECT_EQ(r.error().message.find("X-Injected"), std::string::npos) << r.error().message;
  }
  EXPECT_EQ(server.request_count(), 0);
}

// ---------------------------------------------------------------------------
// Body cap

TEST(NetHttp, BodyCap) {
  const std::string big(5000, 'x');
  FakeServer server([&](const Recorded& r, int) {
    if (r.target == "/chunked") {
      std::string raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
      for (int i = 0; i < 5; ++i) raw += "3e8\r\n" + std::string(1000, 'y') + "\r\n";
      return zvtest::raw_reply(raw + "0\r\n\r\n");
    }
    if (r.target == "/exact") return zvtest::respond(200, std::string(1024, 'z'));
    return zvtest::respond(200, big);
  });
  zv::net::ClientOptions capped;
  capped.max_body_bytes = 1024;
  HttpClient http(capped);

  struct Case {
    std::string path;
    bool ok;
    std::size_t min_bytes;  // reported size when refused
  };
  for (const Case& c : std::vector<Case>{{"/declared", false, 5000}, {"/chunked", false, 1025}, {"/exact", true, 0}}) {
    SCOPED_TRACE(c.path);
    auto r = http.send(get(server.url(c.path)));
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r.response().body.size(), 1024u);
      continue;
    }
    ASSERT_FALSE(r.ok());
    const auto& e = r.error();
    EXPECT_EQ(e.kind, ErrorKind::BodyTooLarge);
    EXPECT_EQ(e.body_cap, 1024u);
    EXPECT_GE(e.body_bytes, c.min_bytes);
    EXPECT_EQ(e.status, 200);
    EXPECT_TRUE(e.request_sent);
    EXPECT_NE(e.message.find("1024 bytes"), std::string::npos) << e.message;
  }
  // A request may raise its own cap.
  Request roomy = get(server.url("/declared"));
  roomy.max_body_bytes = 10000;
  auto r = http.send(roomy);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.response().body, big);
}

// ---------------------------------------------------------------------------
// Redirects and connection reuse

TEST(NetHttp, RedirectsAreNotFollowedUnlessAsked) {
  FakeServer server([](const Recorded& r, int) {
    if (r.target == "/old") return zvtest::respond(302, "", {"Location: /new"});
    return zvtest::respond(200, "final");
  });
  HttpClient http;
  auto r = http.send(get(server.url("/old")));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.response().status, 302);
  EXPECT_EQ(r.response().header("Location"), "/new");
  EXPECT_EQ(r.response().redirect_url, server.url("/new"));
  EXPECT_EQ(server.request_count(), 1);

  Request follow = get(server.url("/old"));
  follow.follow_redirects = true;
  auto f = http.send(follow);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f.response().status, 200);
  EXPECT_EQ(f.response().body, "final");
  EXPECT_EQ(server.request_count(), 3);
}

TEST(NetHttp, ReusesConnectionsAcrossRequestsAndClients) {
  FakeServer server(ok_reply);
  HttpClient a;
  zv::net::ClientOptions slow;
  slow.timeout = 5000ms;
  HttpClient b(slow);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(a.send(get(server.url())).ok());
    ASSERT_TRUE(b.send(get(server.url())).ok());
  }
  EXPECT_EQ(server.request_count(), 8);
  EXPECT_EQ(server.connections(), 1);
}

// The server reads the second request on a kept-alive connection and hangs
// up. libcurl would quietly send it again on a new connection: fine for a
// GET, a possible second order for a POST.
TEST(NetHttp, NeverResendsAPostWhenAReusedConnectionDies) {
  struct Case {
    Method method;
    bool ok;
    int requests_seen;
  };
  for (const Case& c : std::vector<Case>{{Method::Post, false, 2}, {Method::Patch, false, 2}, {Method::Get, true, 3},
                                         {Method::Delete, true, 3}}) {
    SCOPED_TRACE(zv::net::method_name(c.method));
    FakeServer server([](const Recorded&, int i) { return i == 1 ? zvtest::close_now() : zvtest::respond(200, "ok"); });
    HttpClient http;
    Request req = get(server.url("/order"));
    req.method = c.method;
    req.body = "{}";
    ASSERT_TRUE(http.send(req).ok());
    auto r = http.send(req);
    EXPECT_EQ(server.request_count(), c.requests_seen);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::UnknownOutcome) << r.error().message;
    EXPECT_TRUE(r.error().outcome_unknown());
  }
}

TEST(NetHttp, BlockingSendsFromManyThreadsRunTogether) {
  FakeServer server([](const Recorded& r, int) {
    auto reply = zvtest::respond(200, r.target);
    reply.wait_for_gate = true;
    return reply;
  });
  HttpClient http;
  constexpr int kThreads = 8;
  std::vector<std::string> bodies(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto r = http.send(get(server.url("/t" + std::to_string(i)), 10000ms));
      bodies[i] = r.ok() ? r.response().body : r.error().message;
    });
  }
  // Every request is in flight at once before any is answered.
  server.wait_for_requests(kThreads);
  server.open_gate();
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(bodies[i], "/t" + std::to_string(i));
}

// ---------------------------------------------------------------------------
// TLS verification

struct SelfSigned {
  std::string cert_pem;
  std::string key_pem;
};

std::string drain(BIO* b) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

SelfSigned make_self_signed() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  BIO* cb = BIO_new(BIO_s_mem());
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, x);
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  SelfSigned out{drain(cb), drain(kb)};
  BIO_free(cb);
  BIO_free(kb);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

TEST(NetHttp, RefusesAnUntrustedCertificate) {
  namespace asio = boost::asio;
  const auto pem = make_self_signed();
  asio::ssl::context tls(asio::ssl::context::tls_server);
  tls.use_certificate_chain(asio::buffer(pem.cert_pem));
  tls.use_private_key(asio::buffer(pem.key_pem), asio::ssl::context::pem);

  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  boost::system::error_code handshake_error;
  std::thread server([&] {
    asio::ssl::stream<asio::ip::tcp::socket> stream(io, tls);
    acceptor.accept(stream.lowest_layer());
    stream.handshake(asio::ssl::stream_base::server, handshake_error);
  });

  HttpClient http;
  auto r = http.send(get("https://127.0.0.1:" + std::to_string(port) + "/", 5000ms));
  server.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Tls) << r.error().message;
  EXPECT_FALSE(r.error().request_sent);
  EXPECT_NE(r.error().message.find("certificate"), std::string::npos) << r.error().message;
  EXPECT_TRUE(handshake_error) << "the client went on with an unverified peer";
}

}  // namespace
