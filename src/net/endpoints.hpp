// Fixed service hosts and the URL rules around them.
//
// ZORVANE_ENDPOINTS replaces fixed base URLs, for test set-ups and private
// deployments: comma-separated `name=base_url` pairs, for example
//   ZORVANE_ENDPOINTS="polymarket_clob=http://127.0.0.1:8080,kalshi=https://demo.example"
// Names are chosen by the clients. A base URL must be https, or http to a
// loopback host (127.0.0.0/8, ::1, localhost); an entry that breaks any rule
// is refused with an error naming it, never skipped.
//
//   std::string base = zv::net::endpoint("polymarket_clob", kDefaultClob);
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::net {

inline constexpr const char* kEndpointsVariable = "ZORVANE_ENDPOINTS";

using EndpointOverrides = std::vector<std::pair<std::string, std::string>>;  // name, base URL

// The base URL for `name`: its override, else default_url (returned as
// given). The variable is parsed and checked once per text it holds (read
// again when it changes); a bad value throws SdkError validation on every
// call until it is corrected.
std::string endpoint(std::string_view name, std::string_view default_url);

// Forgets what was read, so the next endpoint() reads the variable again.
void reset_endpoints();

// Parses a variable value (blank: no overrides). Throws SdkError validation
// naming the offending entry: no '=', an empty or badly formed name, a name
// given twice, a URL that is not absolute, carries user information, a query
// or a fragment, or breaks the https rule.
EndpointOverrides parse_endpoints(std::string_view value);

// The credential rule: `url` must be https, or http to a loopback host, and
// carry no user information (nor a backslash before its path). Throws SdkError
// validation "<what> ..." naming the rule and the URL's scheme and host
// (never its user information, path or query, which may carry keys).
void check_credential_url(std::string_view url, std::string_view what);

// The user-information part of that rule alone, for base URLs that carry no
// key (a URL that does not parse is left to the caller's own checks).
void check_no_user_info(std::string_view url, std::string_view what);

// True for localhost (any letter case), 127.0.0.0/8 and ::1 (bracketed or
// not). Numeric forms are judged by value.
bool is_loopback_host(std::string_view host);

// Percent-encodes everything outside the RFC 3986 unreserved set
// (A-Z a-z 0-9 - . _ ~), with upper-case hexadecimal digits.
std::string percent_encode(std::string_view text);

// "k1=v1&k2=v2" from ordered pairs, each name and value percent-encoded.
std::string query_string(const std::vector<std::pair<std::string, std::string>>& params);

// base followed directly by path: venue bases are used verbatim, so a base
// ending in "/" gives "//" before a path that starts with "/".
std::string join_url(std::string_view base, std::string_view path);

}  // namespace zv::net
