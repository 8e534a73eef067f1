#include "net/endpoints.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "core/errors.hpp"
#include "net/text.hpp"

namespace zv::net {

namespace {

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // as libcurl normalises it (IPv6 in brackets)
  bool has_user = false;
  bool has_query = false;
  bool has_fragment = false;
};

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// An absolute URL with an authority ("scheme://host..."), or nothing.
std::optional<UrlParts> parse_absolute(std::string_view url) {
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return std::nullopt;
  }
  if (url.find("://") == std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> h(curl_url());
  if (!h) return std::nullopt;
  const std::string text(url);
  if (curl_url_set(h.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  auto get = [&](CURLUPart part) -> std::optional<std::string> {
    char* out = nullptr;
    if (curl_url_get(h.get(), part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  };
  UrlParts p;
  auto scheme = get(CURLUPART_SCHEME);
  auto host = get(CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  p.scheme = lowered(*scheme);
  p.host = *host;
  p.has_user = get(CURLUPART_USER).has_value() || get(CURLUPART_PASSWORD).has_value();
  p.has_query = get(CURLUPART_QUERY).has_value();
  p.has_fragment = get(CURLUPART_FRAGMENT).has_value();
  return p;
}

// User information in a base URL: credentials in the text, and a host that
// depends on the parser ("http://a\@127.0.0.1" is 127.0.0.1 to libcurl, but
// "a" to a browser-style parser that reads the backslash as a slash). Judged
// on the raw authority too, so no parser decides alone.
bool carries_user_info(std::string_view url, const UrlParts& parts) {
  if (parts.has_user) return true;
  std::string_view rest = url.substr(url.find("://") + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  return rest.find_first_of("@\\") != std::string_view::npos;
}

const char* const kRule = "must use https; plain http is allowed only to a loopback host (127.0.0.0/8, ::1, localhost)";
const char* const kStreamRule =
    "must use https or wss; plain http or ws is allowed only to a loopback host (127.0.0.0/8, ::1, localhost)";

// Empty when the parts obey the credential rule, else why not. A stream's
// base may also be written as ws(s)://: the same rule, WebSocket's schemes.
std::string rule_violation(const UrlParts& p, bool stream = false) {
  if (p.scheme == "https" || (stream && p.scheme == "wss")) return {};
  if ((p.scheme == "http" || (stream && p.scheme == "ws")) && is_loopback_host(p.host)) return {};
  return std::string(stream ? kStreamRule : kRule) + ", got " + p.scheme + "://" + p.host;
}

// A known endpoint whose default is a WebSocket base.
bool is_stream_endpoint(std::string_view name) {
  for (const auto& e : kKnownEndpoints)
    if (e.name == name) return e.default_url.starts_with("wss://");
  return false;
}

[[noreturn]] void refuse(const std::string& what) {
  throw SdkError::validation(std::string(kEndpointsVariable) + ": " + what);
}

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  out.append(cap_utf8(s, kShortExcerpt));
  out.push_back('"');
  return out;
}

bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

struct Cache {
  std::mutex mu;
  // Unset: not read yet. Otherwise the overrides or the error they gave,
  // for the variable's text `raw` (absent when it was unset).
  std::optional<std::variant<EndpointOverrides, SdkError>> state;
  std::optional<std::string> raw;
};

Cache& cache() {
  static auto* c = new Cache;  // never destroyed: safe at exit
  return *c;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  if (lowered(host) == "localhost") return true;
  for (char c : host) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' ||
                    c == ':' || c == 'x' || c == 'X';
    if (!ok) return false;
  }
  const std::string text(host);
  if (text.find(':') != std::string::npos) {
    in6_addr a6{};
    return inet_pton(AF_INET6, text.c_str(), &a6) == 1 && std::memcmp(&a6, &in6addr_loopback, sizeof a6) == 0;
  }
  // inet_aton reads the short and numeric forms (127.1, 0x7f000001) the way
  // resolvers do, so they are judged by the address they mean.
  in_addr a4{};
  if (inet_aton(text.c_str(), &a4) == 0) return false;
  return (ntohl(a4.s_addr) >> 24) == 127;
}

namespace {
[[noreturn]] void refuse_user_info(std::string_view what) {
  throw SdkError::validation(std::string(what) + " may not carry user information (user:password@ before the host)");
}
}  // namespace

void check_no_user_info(std::string_view url, std::string_view what) {
  const auto parts = parse_absolute(url);
  if (parts && carries_user_info(url, *parts)) refuse_user_info(what);
}

void check_credential_url(std::string_view url, std::string_view what) {
  const auto parts = parse_absolute(url);
  if (!parts) throw SdkError::validation(std::string(what) + " is not a valid absolute URL");
  if (carries_user_info(url, *parts)) refuse_user_info(what);
  const auto why = rule_violation(*parts);
  if (!why.empty()) throw SdkError::validation(std::string(what) + " " + why);
}

EndpointOverrides parse_endpoints(std::string_view value) {
  EndpointOverrides out;
  if (trim(value).empty()) return out;
  std::size_t index = 0;
  std::size_t pos = 0;
  for (;;) {
    ++index;
    const std::size_t comma = value.find(',', pos);
    const auto entry = trim(value.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (entry.empty()) refuse("entry " + std::to_string(index) + " is empty");
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) refuse("malformed entry " + quoted(entry) + ": expected name=base_url");
    const auto name = trim(entry.substr(0, eq));
    const auto url = trim(entry.substr(eq + 1));
    if (!valid_name(name)) {
      refuse("malformed entry " + quoted(entry) + ": the name must be letters, digits, '_', '-' or '.'");
    }
    if (url.empty()) refuse("malformed entry " + quoted(entry) + ": the base URL is empty");
    for (const auto& [seen, unused] : out) {
      if (seen == name) refuse("endpoint " + quoted(name) + " is given twice");
    }
    const auto parts = parse_absolute(url);
    if (!parts) refuse("endpoint " + quoted(name) + ": the base URL is not an absolute URL");
    if (carries_user_info(url, *parts) || parts->has_query || parts->has_fragment) {
      refuse("endpoint " + quoted(name) + ": a base URL may not carry user information, a query or a fragment");
    }
    const auto why = rule_violation(*parts, is_stream_endpoint(name));
    if (!why.empty()) refuse("endpoint " + quoted(name) + " " + why);
    out.emplace_back(std::string(name), std::string(url));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

std::string endpoint(std::string_view name, std::string_view default_url) {
  auto& c = cache();
  std::lock_guard lk(c.mu);
  const char* raw = std::getenv(kEndpointsVariable);
  // Parsed once per text of the variable: a process that changes it (a test
  // pointing clients at its fakes) gets the new overrides, never stale ones.
  const std::optional<std::string> now = raw ? std::optional<std::string>(raw) : std::nullopt;
  if (!c.state || c.raw != now) {
    c.raw = now;
    try {
      c.state.emplace(parse_endpoints(raw == nullptr ? std::string_view{} : std::string_view(raw)));
    } catch (const SdkError& e) {
      c.state.emplace(e);
    }
  }
  if (const auto* err = std::get_if<SdkError>(&*c.state)) throw *err;
  for (const auto& [n, url] : std::get<EndpointOverrides>(*c.state)) {
    if (n == name) return url;
  }
  return std::string(default_url);
}

std::span<const KnownEndpoint> known_endpoints() { return kKnownEndpoints; }

std::string endpoint(std::string_view name) {
  for (const auto& e : kKnownEndpoints)
    if (e.name == name) return endpoint(name, e.default_url);
  throw SdkError::internal("no fixed host is known by the name " + std::string(name));
}

void reset_endpoints() {
  auto& c = cache();
  std::lock_guard lk(c.mu);
  c.state.reset();
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0x0F]);
    }
  }
  return out;
}

std::string query_string(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out.push_back('&');
    out += percent_encode(k);
    out.push_back('=');
    out += percent_encode(v);
  }
  return out;
}

std::string join_url(std::string_view base, std::string_view path) {
  std::string out;
  out.reserve(base.size() + path.size());
  out.append(base);
  out.append(path);
  return out;
}

}  // namespace zv::net
