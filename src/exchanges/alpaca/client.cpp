// Construction, environments, credentials and the request frame of the
// Alpaca client.
#include "exchanges/alpaca/client.hpp"

#include "core/log.hpp"
#include "exchanges/live/brokerage.hpp"
#include "exchanges/live/credentials.hpp"
#include "net/endpoints.hpp"

namespace zv {

namespace {

constexpr const char* kUserAgent = "zorvane-sdk/0.8.8";

}  // namespace

std::string AlpacaClient::live_base() { return net::endpoint("alpaca_live", "https://api.alpaca.markets"); }
std::string AlpacaClient::paper_base() { return net::endpoint("alpaca_paper", "https://paper-api.alpaca.markets"); }

bool AlpacaClient::is_paper(const std::optional<std::string>& api_url) {
  if (!api_url) return true;
  const std::string paper = paper_base();
  return *api_url == paper || (api_url->size() > paper.size() && api_url->compare(0, paper.size(), paper) == 0 &&
                               (*api_url)[paper.size()] == '/');
}

AlpacaClient::AlpacaClient(std::string key_id, std::string secret_key, std::optional<std::string> base, bool paper,
                           std::shared_ptr<net::Runtime> runtime, double start_time)
    : base_url_(base ? *base : (paper ? paper_base() : live_base())),
      key_id_(live::take_secret(std::move(key_id))),
      secret_key_(live::take_secret(std::move(secret_key))),
      http_(std::move(runtime), brokerage::http_options()),
      last_fill_time_(start_time),
      open_size_(),
      start_time_(start_time),
      paper_(paper) {
  net::check_credential_url(base_url_, "alpaca api_url");
}

net::Request AlpacaClient::make(net::Method method, const std::string& path, std::string body) const {
  net::Request r;
  r.method = method;
  r.url = net::join_url(base_url_, path);
  r.headers = {{"APCA-API-KEY-ID", key_id_.str()}, {"APCA-API-SECRET-KEY", secret_key_.str()},
               {"User-Agent", kUserAgent}};
  if (!body.empty()) {
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(body);
  }
  return r;
}

}  // namespace zv
