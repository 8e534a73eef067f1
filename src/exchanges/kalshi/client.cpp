// Construction, request plumbing and the account reads (positions) of the
// Kalshi client. Orders are in orders.cpp, fills in fills.cpp, the request
// signature in signing.cpp.
#include <chrono>
#include <cmath>

#include "core/log.hpp"
#include "exchanges/kalshi/client.hpp"
#include "exchanges/live/credentials.hpp"
#include "exchanges/live/json_fetch.hpp"
#include "net/endpoints.hpp"

namespace zv {

namespace kalshi {

std::uint64_t unix_millis_now() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace kalshi

namespace {

constexpr const char* kTarget = "_zorvane::exchanges::kalshi";

namespace json = live::json;

std::optional<crypto::SecretString> take_optional(std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return live::take_secret(std::move(*text));
}

}  // namespace


KalshiClient::KalshiClient(std::optional<std::string> email, std::optional<std::string> password,
                           std::optional<std::string> api_key_id, std::optional<std::string> base,
                           std::shared_ptr<net::Runtime> runtime, KalshiOptions options)
    : options_(std::move(options)),
      base_(base ? *base : net::endpoint(kEndpoint, kDefaultBase)),
      api_key_id_(take_optional(api_key_id)),
      email_(take_optional(email)),
      password_(take_optional(password)) {
  net::check_credential_url(base_, "kalshi api_url");
  if (password_) {
    const std::string_view pem = password_->view();
    if (pem.find("BEGIN") != std::string_view::npos && pem.find("PRIVATE KEY") != std::string_view::npos) {
      try {
        key_ = crypto::RsaPrivateKey::from_pem(pem);
        ZV_LOG(log::Level::Info, kTarget, "kalshi: loaded RSA private key for API key auth");
      } catch (const SdkError& e) {
        ZV_LOG(log::Level::Warn, kTarget, "kalshi: failed to parse private_key as PEM, RSA auth disabled",
               log::text("error", e.detail()));
      }
    }
  }
  http_ = live::make_venue_http(std::move(runtime), options_.request_timeout, options_.connect_timeout);
}


net::Request KalshiClient::signed_request(net::Method method, const std::string& url_path, std::string_view sign_path,
                                          std::string body) const {
  net::Request req;
  req.method = method;
  req.url = net::join_url(base_, url_path);
  req.headers = sign_request(net::method_name(method), sign_path);
  req.body = std::move(body);
  return req;
}


std::vector<Position> KalshiClient::fetch_positions() {
  if (!api_key_id_ || !key_) {
    ZV_LOG(log::Level::Debug, kTarget, "kalshi: skipping position fetch (no auth configured)");
    return {};
  }
  const auto doc = live::fetch_document(
      http_->send(signed_request(net::Method::Get, "/portfolio/positions", "/trade-api/v2/portfolio/positions", {})),
      "kalshi", "position", kTarget);
  if (!doc) return {};
  const json::value* list = live::first_member(*doc, {"market_positions", "positions"});
  std::vector<Position> out;
  if (!list || !list->is_array()) return out;
  for (const auto& e : list->get_array()) {
    std::string ticker = live::text_or_empty(live::member(e, "ticker"));
    if (ticker.empty()) continue;
    double q = 0.0;
    const json::value* fp = live::member(e, "position_fp");
    const double fpv = live::number_or_zero(fp);
    if (std::isnan(fpv)) continue;
    if (fpv != 0.0) {
      q = fpv;
    } else {
      q = live::number_or_zero(live::member(e, "position"));
      if (q == 0.0 || std::isnan(q)) continue;
    }
    Position p;
    p.market_id = std::move(ticker);
    p.side = q < 0.0 ? Side::No : Side::Yes;
    p.size = std::fabs(q);
    const double traded = live::number_or_zero(live::member(e, "total_traded_dollars"));
    p.avg_entry_price = traded > 0.0 ? traded / p.size : 0.0;
    p.realized_pnl = live::number_or_zero(live::member(e, "realized_pnl_dollars"));
    p.unrealized_pnl = live::number_or_zero(live::member(e, "market_exposure_dollars")) - p.size * p.avg_entry_price;
    p.exchange = "kalshi";
    p.multiplier = 1.0;
    out.push_back(std::move(p));
  }
  live::log_positions_fetched("kalshi", kTarget, out.size());
  return out;
}

}  // namespace zv
