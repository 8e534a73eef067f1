#include "feeds/url_guard.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "core/errors.hpp"

namespace zv {

namespace {

[[noreturn]] void refuse(const std::string& message) { throw SdkError::validation(message); }
[[noreturn]] void invalid(const char* reason) { refuse(std::string("Invalid URL: ") + reason); }
// A refused address names the way to admit it on purpose.
[[noreturn]] void refuse_address(const std::string& why, const std::string& host) {
  refuse(why + " (to reach it on purpose, add " + host + " to " + kUrlGuardAllowVariable +
         ", a comma-separated list of host names and CIDR ranges such as 127.0.0.1/32)");
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string trim_ws(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 0x20) --e;
  std::string out;
  for (std::size_t i = b; i < e; ++i)
    if (s[i] != '\t' && s[i] != '\n' && s[i] != '\r') out += s[i];
  return out;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 &&
        hexval(s[i + 2]) >= 0) {
      out += static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One IPv4 part in the URL standard's forms: decimal, 0x hex, leading-0 octal.
std::optional<std::uint64_t> ipv4_number(std::string_view p) {
  if (p.empty()) return std::nullopt;
  int base = 10;
  if (p.size() >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p.remove_prefix(2);
  } else if (p.size() >= 2 && p[0] == '0') {
    base = 8;
    p.remove_prefix(1);
  }
  if (p.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : p) {
    int d = hexval(c);
    if (d < 0 || d >= base) return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFull * 256) return std::nullopt;  // far out of range either way
  }
  return v;
}

bool ends_in_number(std::string_view host) {
  std::string_view h = host;
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  const std::size_t dot = h.rfind('.');
  std::string_view last = dot == std::string_view::npos ? h : h.substr(dot + 1);
  if (last.empty()) return false;
  if (std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && lower(last[1]) == 'x';
}

std::optional<std::uint32_t> parse_ipv4_host(std::string_view host) {
  std::string_view h = host;
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  std::vector<std::uint64_t> parts;
  std::size_t pos = 0;
  while (true) {
    std::size_t dot = h.find('.', pos);
    auto n = ipv4_number(h.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
    if (!n) return std::nullopt;
    parts.push_back(*n);
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  if (parts.size() > 4) return std::nullopt;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    if (parts[i] > 255) return std::nullopt;
  const std::size_t rest = 5 - parts.size();
  if (parts.back() >= (1ull << (8 * rest))) return std::nullopt;
  std::uint64_t v = parts.back();
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) v += parts[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(v);
}

// An entry as an error message shows it: bytes outside printable ASCII as
// \xNN, so the message is always valid text.
std::string shown(std::string_view entry) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : entry) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A DNS host name: labels of ASCII letters, digits and hyphens, 1 to 63
// characters each, neither starting nor ending with a hyphen, 253 in all
// (one trailing dot allowed). A name whose last label is a number is not a
// host name: URL parsing reads it as an IPv4 address ("127.1", "2130706433",
// "0x7f000001").
bool is_host_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t dot = name.find('.', pos);
    const std::string_view label = name.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return !ends_in_number(name);
}

bool is_forbidden_host_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return true;
  return std::strchr("#%/:<>?@[\\]^|", c) != nullptr;
}

// What a checked address is, by range; nullptr when it may be contacted.
const char* classify(const IpAddress& a) {
  if (auto v4 = a.embedded_v4()) return classify(*v4);
  if (!a.v6) {
    const std::uint8_t x = a.bytes[0], y = a.bytes[1], z = a.bytes[2];
    if (x == 127 || x == 0) return "URL points to localhost";
    if (x == 169 && y == 254) return "URL points to link-local address";
    if (x == 10 || (x == 172 && (y & 0xF0) == 16) || (x == 192 && y == 168)) return "URL points to private network";
    if (x == 100 && (y & 0xC0) == 64) return "URL points to reserved address";    // shared 100.64/10
    if (x >= 224) return "URL points to reserved address";                        // multicast, 240/4, broadcast
    if (x == 192 && y == 0 && (z == 0 || z == 2)) return "URL points to reserved address";
    if (x == 198 && (y & 0xFE) == 18) return "URL points to reserved address";   // benchmarking
    if (x == 198 && y == 51 && z == 100) return "URL points to reserved address";
    if (x == 203 && y == 0 && z == 113) return "URL points to reserved address";
    return nullptr;
  }
  const auto& b = a.bytes;
  bool zero_prefix = std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t v) { return v == 0; });
  if (zero_prefix && (b[15] == 1 || b[15] == 0)) return "URL points to localhost";
  if (std::all_of(b.begin(), b.begin() + 12, [](std::uint8_t v) { return v == 0; }))
    return "URL points to reserved address";  // IPv4-compatible ::/96
  if ((b[0] & 0xFE) == 0xFC) return "URL points to private network";
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return "URL points to link-local address";
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return "URL points to private network";  // site-local
  if (b[0] == 0xFF) return "URL points to reserved address";
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return "URL points to reserved address";
  if (b[0] == 0x20 && b[1] == 0x02) return "URL points to reserved address";  // 6to4 hides an IPv4 address
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0) return "URL points to reserved address";  // Teredo
  if (b[0] == 0x01 && b[1] == 0x00 && std::all_of(b.begin() + 2, b.begin() + 8, [](std::uint8_t v) { return v == 0; }))
    return "URL points to reserved address";  // discard-only 100::/64
  return nullptr;
}

std::vector<IpAddress> system_resolve(const std::string& host) {
  std::vector<IpAddress> out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    IpAddress a;
    if (p->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
      std::memcpy(a.bytes.data(), &sa->sin_addr, 4);
    } else if (p->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
      a.v6 = true;
      std::memcpy(a.bytes.data(), &sa->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(a);
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

IpAddress IpAddress::v4_of(std::uint32_t h) {
  IpAddress a;
  a.bytes[0] = static_cast<std::uint8_t>(h >> 24);
  a.bytes[1] = static_cast<std::uint8_t>(h >> 16);
  a.bytes[2] = static_cast<std::uint8_t>(h >> 8);
  a.bytes[3] = static_cast<std::uint8_t>(h);
  return a;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  std::string t(text);
  IpAddress a;
  if (inet_pton(AF_INET, t.c_str(), a.bytes.data()) == 1) return a;
  a.v6 = true;
  if (inet_pton(AF_INET6, t.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

std::string IpAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<IpAddress> IpAddress::embedded_v4() const {
  if (!v6) return std::nullopt;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr std::uint8_t kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(bytes.data(), kMapped, 12) != 0 && std::memcmp(bytes.data(), kNat64, 12) != 0) return std::nullopt;
  IpAddress v4;
  std::memcpy(v4.bytes.data(), bytes.data() + 12, 4);
  return v4;
}

bool IpRange::contains(const IpAddress& a) const {
  IpAddress x = a;
  if (!base.v6 && x.v6) {
    auto v4 = x.embedded_v4();
    if (!v4) return false;
    x = *v4;
  }
  if (x.v6 != base.v6) return false;
  unsigned bits = prefix;
  for (std::size_t i = 0; bits > 0; ++i) {
    const unsigned take = bits >= 8 ? 8 : bits;
    const std::uint8_t mask = static_cast<std::uint8_t>(0xFF << (8 - take));
    if ((x.bytes[i] & mask) != (base.bytes[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

std::optional<IpRange> IpRange::parse(std::string_view text) {
  const std::size_t slash = text.find('/');
  auto addr = IpAddress::parse(text.substr(0, slash));
  if (!addr) return std::nullopt;
  IpRange r{*addr, addr->v6 ? 128u : 32u};
  if (slash != std::string_view::npos) {
    std::string_view p = text.substr(slash + 1);
    if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    const unsigned n = static_cast<unsigned>(std::atoi(std::string(p).c_str()));
    if (n > r.prefix) return std::nullopt;
    r.prefix = n;
  }
  return r;
}

void UrlGuardPolicy::set_allow_list(std::string_view value) {
  allowed_hosts.clear();
  allowed_ranges.clear();
  std::size_t pos = 0;
  while (pos <= value.size()) {
    std::size_t comma = value.find(',', pos);
    std::string entry = trim_ws(value.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (!entry.empty()) {
      if (entry.front() == '[' && entry.find(']') != std::string::npos) {
        const std::size_t close = entry.find(']');
        entry = entry.substr(1, close - 1) + entry.substr(close + 1);
      }
      if (auto r = IpRange::parse(entry)) {
        allowed_ranges.push_back(*r);
      } else if (is_host_name(entry)) {
        for (auto& c : entry) c = lower(c);
        if (entry.back() == '.') entry.pop_back();
        allowed_hosts.push_back(entry);
      } else {
        refuse(std::string(kUrlGuardAllowVariable) + ": not a host name or CIDR range: " + shown(entry));
      }
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
}

UrlGuardPolicy UrlGuardPolicy::from_environment() {
  UrlGuardPolicy p;
  if (const char* v = std::getenv(kUrlGuardAllowVariable)) p.set_allow_list(v);
  p.resolve = system_resolve;
  return p;
}

ParsedUrl parse_feed_url(std::string_view raw) {
  const std::string url = trim_ws(raw);
  ParsedUrl out;
  // Scheme: a letter, then letters, digits, "+", "-" or "." up to ":".
  std::size_t i = 0;
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) invalid("relative URL without a base");
  while (i < url.size() && (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' || url[i] == '-' ||
                            url[i] == '.'))
    ++i;
  if (i >= url.size() || url[i] != ':') invalid("relative URL without a base");
  for (std::size_t k = 0; k < i; ++k) out.scheme += lower(url[k]);
  const bool special = out.scheme == "http" || out.scheme == "https";
  std::size_t p = i + 1;
  if (!special) {
    // Only the scheme matters for a scheme the guard refuses anyway; the
    // host is read for the authority form alone.
    if (url.compare(p, 2, "//") != 0) return out;
    p += 2;
  } else {
    while (p < url.size() && (url[p] == '/' || url[p] == '\\')) ++p;
  }
  std::size_t end = url.find_first_of(special ? "/\\?#" : "/?#", p);
  if (end == std::string::npos) end = url.size();
  std::string_view authority(url.data() + p, end - p);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view hostport = authority;
  std::string_view port_text;
  if (!hostport.empty() && hostport.front() == '[') {
    const std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) invalid("invalid IPv6 address");
    std::string_view inner = hostport.substr(1, close - 1);
    auto a = IpAddress::parse(inner);
    if (!a || !a->v6) invalid("invalid IPv6 address");
    out.ip = a;
    std::string bracketed(1, '[');
    bracketed.append(a->text()).push_back(']');
    out.host = std::move(bracketed);
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') invalid("invalid IPv6 address");
      port_text = rest.substr(1);
    }
  } else {
    const std::size_t colon = hostport.rfind(':');
    std::string_view h = hostport.substr(0, colon);
    if (colon != std::string_view::npos) port_text = hostport.substr(colon + 1);
    std::string host = percent_decode(h);
    for (auto& c : host) c = lower(c);
    if (host.empty()) {
      if (special) invalid("empty host");
      return out;
    }
    for (unsigned char c : host) {
      if (c >= 0x80) invalid("invalid international domain name");
      if (is_forbidden_host_char(c)) invalid("invalid domain character");
    }
    if (ends_in_number(host)) {
      auto v4 = parse_ipv4_host(host);
      if (!v4) invalid("invalid IPv4 address");
      out.ip = IpAddress::v4_of(*v4);
      out.host = out.ip->text();
    } else {
      out.host = host;
    }
  }
  if (!port_text.empty()) {
    if (port_text.size() > 5 ||
        !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
      invalid("invalid port number");
    const long v = std::atol(std::string(port_text).c_str());
    if (v > 65535) invalid("invalid port number");
    out.port = static_cast<std::uint16_t>(v);
  }
  return out;
}

CheckedUrl validate_feed_url(std::string_view url, const UrlGuardPolicy& policy) {
  const ParsedUrl u = parse_feed_url(url);
  if (u.scheme != "http" && u.scheme != "https") refuse("Unsupported URL scheme: " + u.scheme);
  if (u.host.empty()) refuse("URL has no host");

  CheckedUrl out;
  out.scheme = u.scheme;
  out.host = u.host;
  out.port = u.port.value_or(u.scheme == "https" ? 443 : 80);

  // Deliberate exceptions first: a listed host, or an address inside a listed range.
  std::string bare = u.host;
  if (!bare.empty() && bare.back() == '.') bare.pop_back();
  const bool host_allowed =
      std::find(policy.allowed_hosts.begin(), policy.allowed_hosts.end(), bare) != policy.allowed_hosts.end();
  auto range_allowed = [&](const IpAddress& a) {
    return std::any_of(policy.allowed_ranges.begin(), policy.allowed_ranges.end(),
                       [&](const IpRange& r) { return r.contains(a); });
  };
  if (u.ip && (host_allowed || range_allowed(*u.ip))) {
    out.addresses.push_back(*u.ip);
    return out;
  }

  // The host text as written.
  const std::string& h = u.host;
  if (!host_allowed) {
    if (h == "localhost" || h == "127.0.0.1" || h == "0.0.0.0" || h == "[::1]") refuse_address("URL points to localhost", bare);
    std::string judged = h;
    if (u.ip && u.ip->v6) {
      static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::memcmp(u.ip->bytes.data(), kMapped, 12) == 0) {
        IpAddress v4;
        std::memcpy(v4.bytes.data(), u.ip->bytes.data() + 12, 4);
        judged = v4.text();
        if (judged == "127.0.0.1" || judged == "0.0.0.0") refuse_address("URL points to localhost (IPv6-mapped)", bare);
      }
    }
    if (judged.size() >= 8 && judged.compare(0, 8, "169.254.") == 0) refuse_address("URL points to link-local address", bare);
    // Four dot-separated labels whose first two read as octets (an address,
    // or a name made to look like one).
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (true) {
      std::size_t dot = judged.find('.', pos);
      parts.push_back(judged.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos));
      if (dot == std::string::npos) break;
      pos = dot + 1;
    }
    auto octet = [](std::string s) -> std::optional<unsigned> {
      if (!s.empty() && s[0] == '+') s.erase(0, 1);
      if (s.empty() || s.size() > 3 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
      const unsigned v = static_cast<unsigned>(std::atoi(s.c_str()));
      if (v > 255) return std::nullopt;
      return v;
    };
    if (parts.size() == 4) {
      auto a = octet(parts[0]), b = octet(parts[1]);
      if (a && b && (*a == 10 || (*a == 172 && (*b & 0xF0) == 16) || (*a == 192 && *b == 168)))
        refuse_address("URL points to private network", bare);
    }
  }

  // Every address the host stands for, judged by value.
  if (u.ip) {
    if (const char* why = classify(*u.ip)) refuse_address(why, bare);
    out.addresses.push_back(*u.ip);
    return out;
  }
  if (host_allowed) {
    // A listed name is trusted as configured; its addresses are still pinned.
    if (policy.resolve) out.addresses = policy.resolve(bare);
    return out;
  }
  std::vector<IpAddress> addrs = policy.resolve ? policy.resolve(bare) : std::vector<IpAddress>{};
  if (addrs.empty()) refuse("URL host does not resolve: " + bare);
  for (const IpAddress& a : addrs) {
    if (range_allowed(a)) continue;
    if (const char* why = classify(a)) refuse_address(why, bare);
  }
  out.addresses = std::move(addrs);
  return out;
}

CheckedUrl validate_feed_url(std::string_view url) { return validate_feed_url(url, UrlGuardPolicy::from_environment()); }

}  // namespace zv
