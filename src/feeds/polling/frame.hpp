// What every polled feed shares: the interval rules, its own HTTP client
// with time-outs, one request raced by nothing (a poll runs to its end), and
// the texts of failures.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>

#include "feeds/task.hpp"
#include "net/http.hpp"

namespace zv::feeds::polling {

// Bodies the user-URL feeds will parse.
inline constexpr std::size_t kMaxUserBody = 10'000'000;

// True for a usable configured interval: finite and above 0.
bool interval_usable(double secs);
// The wait between polls: `secs` when usable (raised to `floor_secs`), else
// `default_secs`. An interval too long to be held as a duration counts as
// unusable.
std::chrono::nanoseconds poll_interval(double secs, double default_secs, double floor_secs = 0.0);

// A client of the feed's own: the given request time-out, 5 s to connect,
// no redirects followed. Every client keeps its time-outs, so a silent
// server can never hold a task past its stop signal for long.
net::HttpClient make_poll_client(std::chrono::milliseconds request_timeout);

// "HTTP 503 Service Unavailable".
std::string http_status_text(long status);

// One exchange on the feed runtime without blocking a worker.
boost::asio::awaitable<net::HttpResult> send(const FeedTaskContext& ctx, const net::HttpClient& client,
                                             net::Request req);

// Checks a user URL again just before it is contacted (a name may resolve
// differently since start_feed). Empty when admitted, else the refusal.
std::optional<std::string> recheck_url(const std::string& url);

// The JSON document of a polled answer, or nothing with `error` set: the
// transport's own text when the body could not be read, else the parser's.
std::optional<boost::json::value> json_body(const net::HttpResult& r, std::string& error);

}  // namespace zv::feeds::polling
