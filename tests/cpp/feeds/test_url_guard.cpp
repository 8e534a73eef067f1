// The feed URL guard as a pure function: a fixed resolver table stands in
// for the name service.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "feeds/url_guard.hpp"

namespace {

using namespace zv;

UrlGuardPolicy policy(const std::string& allow = "") {
  UrlGuardPolicy p;
  p.set_allow_list(allow);
  p.resolve = [](const std::string& host) -> std::vector<IpAddress> {
    if (host == "public.example") return {*IpAddress::parse("93.184.216.34")};
    if (host == "dual.example") return {*IpAddress::parse("93.184.216.34"), *IpAddress::parse("2606:2800:220:1::1")};
    if (host == "localhost." || host == "localhost" || host == "sneaky.example") return {*IpAddress::parse("127.0.0.1")};
    if (host == "mixed.example") return {*IpAddress::parse("93.184.216.34"), *IpAddress::parse("10.0.0.7")};
    if (host == "v6private.example") return {*IpAddress::parse("fd00::5")};
    if (host == "10.0.foo.bar") return {*IpAddress::parse("93.184.216.34")};
    if (host == "10.0.foo") return {*IpAddress::parse("93.184.216.34")};
    return {};
  };
  return p;
}

// The refusal's reason; the way to admit a refused address, which follows
// it, is checked by FeedUrlGuard.RefusalNamesTheAllowList.
std::string verdict(const std::string& url, const UrlGuardPolicy& p = policy()) {
  try {
    validate_feed_url(url, p);
    return "ok";
  } catch (const SdkError& e) {
    EXPECT_EQ(e.kind(), SdkError::Kind::ValidationError);
    const std::string detail = e.detail();
    return detail.substr(0, detail.find(" (to reach it on purpose, add "));
  }
}

TEST(FeedUrlGuard, Table) {
  const std::string localhost = "URL points to localhost";
  const std::string mapped = "URL points to localhost (IPv6-mapped)";
  const std::string link = "URL points to link-local address";
  const std::string priv = "URL points to private network";
  const std::string reserved = "URL points to reserved address";
  struct Case {
    const char* url;
    std::string expect;
  };
  const Case cases[] = {
      {"", "Invalid URL: relative URL without a base"},
      {"not a url", "Invalid URL: relative URL without a base"},
      {"ftp://public.example/", "Unsupported URL scheme: ftp"},
      {"file:///etc/passwd", "Unsupported URL scheme: file"},
      {"HTTPS://public.example/x", "ok"},
      {"http://public.example:8080/x?y=1", "ok"},
      {"https://user:pw@public.example/", "ok"},
      {"https://dual.example/", "ok"},
      {"http://:80/", "Invalid URL: empty host"},
      {"http://[::1/", "Invalid URL: invalid IPv6 address"},
      {"http://public.example:99999/", "Invalid URL: invalid port number"},
      {"http://256.1.1.1/", "Invalid URL: invalid IPv4 address"},
      // loopback and unspecified, every form
      {"http://localhost/", localhost},
      {"http://LOCALHOST/", localhost},
      {"http://127.0.0.1/", localhost},
      {"http://127.1/", localhost},
      {"http://0x7f000001/", localhost},
      {"http://0.0.0.0/", localhost},
      {"http://[::1]/", localhost},
      {"http://127.0.0.2/", localhost},
      {"http://0.0.0.1/", localhost},
      {"http://[::]/", localhost},
      {"http://localhost./", localhost},
      {"http://sneaky.example/", localhost},
      {"http://[::ffff:127.0.0.1]/", mapped},
      {"http://[::ffff:0.0.0.0]/", mapped},
      {"http://[::ffff:7f00:2]/", localhost},
      // link-local
      {"http://169.254.169.254/", link},
      {"http://[fe80::1]/", link},
      {"http://[febf::1]/", link},
      {"http://[::ffff:169.254.1.1]/", link},
      {"http://169.25.0.1/", "ok"},
      // private
      {"http://10.1.2.3/", priv},
      {"http://172.16.0.1/", priv},
      {"http://172.31.255.255/", priv},
      {"http://192.168.1.1/", priv},
      {"http://[::ffff:10.0.0.1]/", priv},
      {"http://[fd00::1]/", priv},
      {"http://[fc00::1]/", priv},
      {"http://mixed.example/", priv},
      {"http://v6private.example/", priv},
      {"http://10.0.foo.bar/", priv},
      {"http://10.0.foo/", "ok"},
      {"http://172.15.0.1/", "ok"},
      {"http://172.32.0.1/", "ok"},
      {"http://192.169.0.1/", "ok"},
      {"http://11.0.0.1/", "ok"},
      {"http://[::ffff:8.8.8.8]/", "ok"},
      {"http://[2606:4700::1111]/", "ok"},
      // shared, multicast, reserved
      {"http://100.64.0.1/", reserved},
      {"http://100.127.255.255/", reserved},
      {"http://224.0.0.1/", reserved},
      {"http://255.255.255.255/", reserved},
      {"http://240.0.0.1/", reserved},
      {"http://[ff02::1]/", reserved},
      {"http://[2001:db8::1]/", reserved},
      {"http://[64:ff9b::a00:1]/", priv},
      {"http://[::2]/", reserved},
      {"http://unknown.example/", "URL host does not resolve: unknown.example"},
  };
  for (const Case& c : cases) EXPECT_EQ(verdict(c.url), c.expect) << c.url;
}

TEST(FeedUrlGuard, AllowList) {
  const UrlGuardPolicy p = policy("127.0.0.1/32, localhost ,10.0.0.0/8,[::1]");
  EXPECT_EQ(verdict("http://127.0.0.1:8080/feed", p), "ok");
  EXPECT_EQ(verdict("http://localhost:8080/feed", p), "ok");
  EXPECT_EQ(verdict("http://10.9.9.9/", p), "ok");
  EXPECT_EQ(verdict("http://mixed.example/", p), "ok");
  EXPECT_EQ(verdict("http://[::1]:9/", p), "ok");
  EXPECT_EQ(verdict("http://127.0.0.2/", p), "URL points to localhost");
  EXPECT_EQ(verdict("http://192.168.0.1/", p), "URL points to private network");
  UrlGuardPolicy bad;
  EXPECT_THROW(bad.set_allow_list("10.0.0.0/33"), SdkError);
  EXPECT_THROW(bad.set_allow_list("http://x/"), SdkError);

  // The accepted result pins the checked addresses and the port.
  CheckedUrl c = validate_feed_url("https://dual.example/x", policy());
  EXPECT_EQ(c.port, 443);
  ASSERT_EQ(c.addresses.size(), 2u);
  EXPECT_EQ(c.addresses[1].text(), "2606:2800:220:1::1");
}

TEST(FeedUrlGuard, AllowListEntries) {
  // A value and the entry it is refused for, as the message shows it
  // (nothing: accepted).
  struct Case {
    std::string value;
    std::optional<std::string> refused;
  };
  const std::string label63(63, 'a');
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'a');
  const std::string label64 = std::string(64, 'a') + ".example";
  const std::vector<Case> cases = {
      {"localhost", {}},
      {"feeds.internal", {}},
      {"Feeds-1.Example.", {}},
      {"a", {}},
      {"xn--bcher-kva.example", {}},
      {"host.0x1g", {}},
      {label63 + ".example", {}},
      {name253, {}},
      {"127.0.0.1", {}},
      {"127.0.0.0/8", {}},
      {"::1", {}},
      {"[::1]", {}},
      {"fd00::/8", {}},
      {" localhost , 10.0.0.0/8 ,", {}},
      {"*", "*"},
      {"127.0.0.*", "127.0.0.*"},
      {"*.example", "*.example"},
      {"300.1.1.1", "300.1.1.1"},
      {"0x7f000001", "0x7f000001"},
      {"2130706433", "2130706433"},
      {"127.1", "127.1"},
      {"host.123", "host.123"},
      {"b\xc3\xbc" "cher.example", "b\\xc3\\xbccher.example"},
      {"-lead.example", "-lead.example"},
      {"trail-.example", "trail-.example"},
      {"a..b", "a..b"},
      {".", "."},
      {"under_score.example", "under_score.example"},
      {label64, label64},
      {name253 + "a", name253 + "a"},
      {"10.0.0.0/33", "10.0.0.0/33"},
      {"host/24", "host/24"},
      {"http://x/", "http://x/"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"good.example,*", "*"},
  };
  for (const Case& c : cases) {
    UrlGuardPolicy p;
    try {
      p.set_allow_list(c.value);
      EXPECT_FALSE(c.refused) << c.value << " accepted";
    } catch (const SdkError& e) {
      ASSERT_TRUE(c.refused) << c.value << ": " << e.detail();
      EXPECT_EQ(e.detail(), "ZORVANE_URL_GUARD_ALLOW: not a host name or CIDR range: " + *c.refused) << c.value;
    }
  }
}

TEST(FeedUrlGuard, RefusalNamesTheAllowList) {
  // Each refused address says how to admit it on purpose, and the entry it
  // names does admit it.
  const std::string hint_start = " (to reach it on purpose, add ";
  const std::string hint_end =
      " to ZORVANE_URL_GUARD_ALLOW, a comma-separated list of host names and CIDR ranges such as 127.0.0.1/32)";
  struct Case {
    const char* url;
    const char* entry;
  };
  const Case cases[] = {
      {"http://localhost:8080/x", "localhost"},     {"http://localhost./", "localhost"},
      {"http://0x7f000001/", "127.0.0.1"},          {"http://[::1]/", "[::1]"},
      {"http://[::ffff:127.0.0.1]/", "[::ffff:127.0.0.1]"}, {"http://169.254.169.254/", "169.254.169.254"},
      {"http://10.1.2.3/", "10.1.2.3"},             {"http://100.64.0.1/", "100.64.0.1"},
      {"http://sneaky.example/", "sneaky.example"}, {"http://mixed.example/", "mixed.example"},
      {"http://v6private.example/", "v6private.example"},
  };
  for (const Case& c : cases) {
    std::string detail;
    try {
      validate_feed_url(c.url, policy());
      ADD_FAILURE() << c.url << " admitted";
      continue;
    } catch (const SdkError& e) {
      detail = e.detail();
    }
    const std::string want = hint_start + c.entry + hint_end;
    ASSERT_GE(detail.size(), want.size()) << detail;
    EXPECT_EQ(detail.substr(detail.size() - want.size()), want) << c.url;
    EXPECT_EQ(verdict(c.url, policy(c.entry)), "ok") << c.url << " with " << c.entry;
  }
  // Refusals of the URL's form name no allow-list: it could not help.
  for (const char* url : {"ftp://public.example/", "http://[::1/", "http://unknown.example/"}) {
    try {
      validate_feed_url(url, policy());
    } catch (const SdkError& e) {
      EXPECT_EQ(e.detail().find("ZORVANE_URL_GUARD_ALLOW"), std::string::npos) << url;
    }
  }
}

}  // namespace
