#include "net/endpoints.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "net/text.hpp"

namespace {

using zv::net::EndpointOverrides;

// The SdkError's detail, or nullopt when nothing was thrown.
template <class F>
std::optional<std::string> validation_error(F&& f) {
  try {
    f();
  } catch (const zv::SdkError& e) {
    EXPECT_EQ(e.kind(), zv::SdkError::Kind::ValidationError);
    return e.detail();
  }
  return std::nullopt;
}

TEST(NetEndpoints, ParsesValidValues) {
  struct Case {
    std::string value;
    EndpointOverrides want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"   ", {}},
      {"clob=https://clob.example.com", {{"clob", "https://clob.example.com"}}},
      {" clob = https://clob.example.com/api/ , data=https://data.example.com:8443",
       {{"clob", "https://clob.example.com/api/"}, {"data", "https://data.example.com:8443"}}},
      {"local=http://127.0.0.1:8080", {{"local", "http://127.0.0.1:8080"}}},
      {"l2=http://127.5.6.7", {{"l2", "http://127.5.6.7"}}},
      {"v6=http://[::1]:9000/base", {{"v6", "http://[::1]:9000/base"}}},
      {"named=http://LocalHost:1", {{"named", "http://LocalHost:1"}}},
      {"short=http://127.1:80", {{"short", "http://127.1:80"}}},
      {"Kalshi_v2.demo-1=https://k.example", {{"Kalshi_v2.demo-1", "https://k.example"}}},
      {"eq=https://h.example/a=b", {{"eq", "https://h.example/a=b"}}},
      // A stream's base in WebSocket's schemes: wss anywhere, ws to a loopback host.
      {"binance_ws=ws://127.0.0.1:9", {{"binance_ws", "ws://127.0.0.1:9"}}},
      {"polymarket_ws=WS://[::1]:9", {{"polymarket_ws", "WS://[::1]:9"}}},
      {"alpaca_stream=ws://localhost:9", {{"alpaca_stream", "ws://localhost:9"}}},
      {"coinbase_ws=wss://ws.example.com", {{"coinbase_ws", "wss://ws.example.com"}}},
      {"binance_ws=http://127.0.0.1:9", {{"binance_ws", "http://127.0.0.1:9"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(zv::net::parse_endpoints(c.value), c.want);
  }
}

TEST(NetEndpoints, RefusesBadEntriesNamingThem) {
  struct Case {
    std::string value;
    std::string must_contain;
  };
  const std::vector<Case> cases = {
      {"clob", "malformed entry \"clob\": expected name=base_url"},
      {"clob=https://a.example,,data=https://b.example", "entry 2 is empty"},
      {"clob=https://a.example,", "entry 2 is empty"},
      {"=https://a.example", "malformed entry \"=https://a.example\""},
      {"bad name=https://a.example", "malformed entry \"bad name=https://a.example\""},
      {"clob=", "the base URL is empty"},
      {"clob=https://a.example,clob=https://b.example", "endpoint \"clob\" is given twice"},
      {"clob=a.example", "endpoint \"clob\": the base URL is not an absolute URL"},
      {"clob=https://", "endpoint \"clob\": the base URL is not an absolute URL"},
      {"clob=http://clob.example.com", "endpoint \"clob\" must use https"},
      {"clob=http://10.0.0.1", "endpoint \"clob\" must use https"},
      {"clob=http://[::2]", "endpoint \"clob\" must use https"},
      {"clob=http://localhost.evil.example", "endpoint \"clob\" must use https"},
      {"clob=http://127.0.0.1.evil.example", "endpoint \"clob\" must use https"},
      {"clob=ftp://127.0.0.1", "endpoint \"clob\" must use https"},
      {"clob=ws://a.example", "endpoint \"clob\" must use https"},
      {"clob=ws://127.0.0.1:9", "endpoint \"clob\" must use https; plain http is allowed"},
      {"polymarket_clob=wss://a.example", "endpoint \"polymarket_clob\" must use https; plain http is allowed"},
      {"binance_ws=ws://stream.example.com",
       "endpoint \"binance_ws\" must use https or wss; plain http or ws is allowed only to a loopback host "
       "(127.0.0.0/8, ::1, localhost), got ws://stream.example.com"},
      {"polymarket_ws=ws://10.0.0.1:9", "endpoint \"polymarket_ws\" must use https or wss"},
      {"coinbase_ws=http://ws.example.com", "endpoint \"coinbase_ws\" must use https or wss"},
      {"alpaca_stream=ftp://127.0.0.1", "endpoint \"alpaca_stream\" must use https or wss"},
      {"clob=https://user:pw@a.example", "may not carry user information"},
      {"clob=https://a.example/?k=v", "may not carry user information, a query or a fragment"},
      {"clob=https://a.example/#f", "may not carry user information, a query or a fragment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto err = validation_error([&] { (void)zv::net::parse_endpoints(c.value); });
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->rfind("ZORVANE_ENDPOINTS: ", 0), 0u) << *err;
    EXPECT_NE(err->find(c.must_contain), std::string::npos) << *err;
    // A refused http URL names the rule, scheme and host only.
    EXPECT_EQ(err->find("pw@"), std::string::npos) << *err;
  }
}

struct EnvGuard {
  EnvGuard() { zv::net::reset_endpoints(); }
  ~EnvGuard() {
    ::unsetenv(zv::net::kEndpointsVariable);
    zv::net::reset_endpoints();
  }
};

TEST(NetEndpoints, LookupFollowsTheVariable) {
  EnvGuard guard;
  ::unsetenv(zv::net::kEndpointsVariable);
  EXPECT_EQ(zv::net::endpoint("clob", "https://default.example"), "https://default.example");

  ::setenv(zv::net::kEndpointsVariable, "clob=http://127.0.0.1:9", 1);
  // A changed value is seen at once: no stale host after the variable moves.
  EXPECT_EQ(zv::net::endpoint("clob", "https://default.example"), "http://127.0.0.1:9");
  EXPECT_EQ(zv::net::endpoint("other", "https://o.example"), "https://o.example");

  // A bad value fails every lookup, not just the first.
  ::setenv(zv::net::kEndpointsVariable, "clob=http://clob.example.com", 1);
  zv::net::reset_endpoints();
  for (int i = 0; i < 2; ++i) {
    const auto err = validation_error([] { (void)zv::net::endpoint("other", "https://o.example"); });
    ASSERT_TRUE(err.has_value());
    EXPECT_NE(err->find("must use https"), std::string::npos);
  }
}

// Every fixed host has one row: the clients' defaults, overridable by name,
// and a name no row holds is a programming error, never a silent empty host.
TEST(NetEndpoints, KnownHostsComeFromTheTable) {
  EnvGuard guard;
  ::unsetenv(zv::net::kEndpointsVariable);
  std::vector<std::string> names;
  for (const auto& e : zv::net::known_endpoints()) {
    for (const auto& seen : names) EXPECT_NE(seen, e.name);
    names.emplace_back(e.name);
    EXPECT_TRUE(e.default_url.starts_with("https://") || e.default_url.starts_with("wss://")) << e.name;
    EXPECT_FALSE(e.used_by.empty()) << e.name;
    EXPECT_EQ(zv::net::endpoint(e.name), e.default_url);
  }
  static_assert(zv::net::endpoint_default("kalshi") == "https://external-api.kalshi.com/trade-api/v2");
  ::setenv(zv::net::kEndpointsVariable, "nws=http://127.0.0.1:9", 1);
  EXPECT_EQ(zv::net::endpoint("nws"), "http://127.0.0.1:9");
  try {
    (void)zv::net::endpoint("no_such_host");
    ADD_FAILURE() << "an unknown name was given a host";
  } catch (const zv::SdkError& e) {
    EXPECT_EQ(e.kind(), zv::SdkError::Kind::InternalError);
  }
}

TEST(NetUrl, CredentialRule) {
  const std::vector<std::string> accepted = {
      "https://api.example.com/v1", "HTTPS://api.example.com", "http://127.0.0.1:8080/x", "http://127.255.0.1",
      "http://[::1]:443/",          "http://localhost/",       "http://LOCALHOST:1",       "http://2130706433/",
  };
  const std::vector<std::string> refused = {
      "http://api.example.com",  "http://192.168.1.10", "http://[::ffff:8.8.8.8]/", "http://0.0.0.0/",
      "ws://127.0.0.1",          "http://localhost./",  "http://128.0.0.1",         "ftp://127.0.0.1/",
  };
  for (const auto& url : accepted) {
    EXPECT_FALSE(validation_error([&] { zv::net::check_credential_url(url, "api_url"); }).has_value()) << url;
  }
  for (const auto& url : refused) {
    const auto err = validation_error([&] { zv::net::check_credential_url(url, "api_url"); });
    ASSERT_TRUE(err.has_value()) << url;
    EXPECT_EQ(err->rfind("api_url must use https; plain http is allowed only to a loopback host", 0), 0u) << *err;
  }
  const auto secret = validation_error([] { zv::net::check_credential_url("http://h.example/p?api_key=SECRET", "url"); });
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(secret->find("SECRET"), std::string::npos) << *secret;
  EXPECT_EQ(validation_error([] { zv::net::check_credential_url("not a url", "clob_url"); }),
            "clob_url is not a valid absolute URL");
}

TEST(NetUrl, LoopbackHosts) {
  for (const char* h : {"localhost", "LocalHost", "127.0.0.1", "127.9.9.9", "127.1", "[::1]", "::1", "0:0:0:0:0:0:0:1"})
    EXPECT_TRUE(zv::net::is_loopback_host(h)) << h;
  for (const char* h : {"", "localhost.", "a.localhost", "128.0.0.1", "10.0.0.1", "::2", "[::]", "127.0.0.1 x",
                        "127.0.0.1.example"})
    EXPECT_FALSE(zv::net::is_loopback_host(h)) << h;
}

TEST(NetUrl, PercentEncodingAndQueries) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a%20b"},
      {"a+b=c&d", "a%2Bb%3Dc%26d"},
      {"/path?#", "%2Fpath%3F%23"},
      {"é", "%C3%A9"},
      {std::string("\x00\xff", 2), "%00%FF"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(zv::net::percent_encode(in), want) << in;

  EXPECT_EQ(zv::net::query_string({}), "");
  EXPECT_EQ(zv::net::query_string({{"market", "0xab"}, {"next cursor", "a=b&c"}, {"empty", ""}}),
            "market=0xab&next%20cursor=a%3Db%26c&empty=");
  EXPECT_EQ(zv::net::join_url("https://h.example/api", "/order"), "https://h.example/api/order");
  EXPECT_EQ(zv::net::join_url("https://h.example/", "/order"), "https://h.example//order");
}

TEST(NetText, CapsOnCharacterBoundaries) {
  const std::string euro = "\xE2\x82\xAC";  // 3 bytes
  struct Case {
    std::string text;
    std::size_t cap;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"hello", 10, "hello"},
      {"hello", 5, "hello"},
      {"hello", 3, "hel"},
      {"hello", 0, ""},
      {"ab" + euro, 4, "ab"},  // the euro would straddle the cap
      {"ab" + euro, 5, "ab" + euro},
      {"ab" + euro + "c", 5, "ab" + euro},
      {euro + euro, 3, euro},
  };
  for (const auto& c : cases) EXPECT_EQ(zv::net::cap_utf8(c.text, c.cap), c.want) << c.text << " cap " << c.cap;

  // 500-byte reply excerpt of a body whose byte 500 falls inside a character.
  const std::string body = std::string(499, 'a') + euro + std::string(100, 'b');
  EXPECT_EQ(zv::net::reply_excerpt(body, zv::net::kLongExcerpt), std::string(499, 'a'));
}

TEST(NetText, LossyDecoding) {
  const std::string rep = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFF" "b", "a" + rep + "b"},
      {"\xC3", rep},                          // truncated
      {"\xE2\x82" "x", rep + "x"},            // one replacement for the valid prefix
      {"\xED\xA0\x80", rep + rep + rep},      // a surrogate is not UTF-8
      {"\xF4\x90\x80\x80", rep + rep + rep + rep},  // above U+10FFFF
      {"\xC0\xAF", rep + rep},                // overlong
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(zv::net::lossy_utf8(in), want);
  // Invalid bytes near the cap still give a valid, capped text.
  const std::string body = std::string(198, 'a') + "\xFF\xFF\xFF";
  const auto excerpt = zv::net::reply_excerpt(body, zv::net::kShortExcerpt);
  EXPECT_EQ(excerpt, std::string(198, 'a'));
  EXPECT_EQ(zv::net::reply_excerpt("tiny", 200), "tiny");
}

}  // namespace
