// The feed URL guard: decides whether a URL a user gave a feed may be
// contacted. Only http and https; the host, and every address it resolves
// to, must lie outside loopback, unspecified, private, link-local, shared,
// multicast and reserved ranges (IPv4 and IPv6; IPv4-mapped and NAT64
// addresses are judged by the IPv4 address inside them).
//
// A deliberate exception list comes from ZORVANE_URL_GUARD_ALLOW:
// comma-separated host names or CIDR ranges (a bare address is a /32 or
// /128), empty by default, for example
//   ZORVANE_URL_GUARD_ALLOW="127.0.0.1/32,feeds.internal"
// A listed host name is accepted as it is; a listed range admits the
// addresses inside it.
//
// Refusals are SdkError validation errors. The accepted result names the
// addresses that were checked, so a client can connect to exactly those.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv {

inline constexpr const char* kUrlGuardAllowVariable = "ZORVANE_URL_GUARD_ALLOW";

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // v4: the first four

  static IpAddress v4_of(std::uint32_t host_order);
  static std::optional<IpAddress> parse(std::string_view text);  // dotted quad or IPv6 (no brackets)
  std::string text() const;
  // The IPv4 address inside an IPv4-mapped (::ffff:0:0/96) or NAT64
  // (64:ff9b::/96) IPv6 address.
  std::optional<IpAddress> embedded_v4() const;
};

struct IpRange {
  IpAddress base;
  unsigned prefix = 0;
  bool contains(const IpAddress& a) const;
  // "10.0.0.0/8", "::1/128" or a bare address.
  static std::optional<IpRange> parse(std::string_view text);
};

struct UrlGuardPolicy {
  std::vector<std::string> allowed_hosts;  // lower case, no trailing dot
  std::vector<IpRange> allowed_ranges;
  // Addresses of a domain name; empty when it does not resolve.
  std::function<std::vector<IpAddress>(const std::string& host)> resolve;

  // The allow-list from ZORVANE_URL_GUARD_ALLOW and the system resolver.
  static UrlGuardPolicy from_environment();
  // Parses an allow-list value; unusable entries are refused, never skipped.
  void set_allow_list(std::string_view value);
};

struct CheckedUrl {
  std::string scheme;               // "http" or "https"
  std::string host;                 // as serialised (IPv6 in brackets)
  std::uint16_t port = 0;           // explicit or the scheme's default
  std::vector<IpAddress> addresses; // the checked addresses to connect to
};

// The parsed URL's scheme and host as the URL standard serialises them.
struct ParsedUrl {
  std::string scheme;
  std::string host;  // empty when there is none
  std::optional<std::uint16_t> port;
  std::optional<IpAddress> ip;  // when the host is an address
};
// Throws SdkError validation "Invalid URL: <reason>".
ParsedUrl parse_feed_url(std::string_view url);

// The guard with an explicit policy (pure when the resolver is).
CheckedUrl validate_feed_url(std::string_view url, const UrlGuardPolicy& policy);
// The guard with the environment's allow-list and the system resolver.
CheckedUrl validate_feed_url(std::string_view url);

}  // namespace zv
