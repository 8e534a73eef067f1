#include "feeds/polling/rpc.hpp"

#include <algorithm>
#include <cmath>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "feeds/polling/frame.hpp"
#include "feeds/polling/tasks.hpp"

namespace zv::feeds {

namespace json = boost::json;

namespace polling {

namespace {

__extension__ typedef unsigned __int128 u128;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<u128> hex_bits(std::string_view digits, unsigned bits) {
  std::size_t i = 0;
  while (i < digits.size() && digits[i] == '0') ++i;
  if (digits.size() - i > bits / 4) {
    // Too many significant digits; still refuse a non-hex character anywhere.
    return std::nullopt;
  }
  u128 v = 0;
  for (std::size_t k = 0; k < digits.size(); ++k) {
    const int d = hex_value(digits[k]);
    if (d < 0) return std::nullopt;
    if (k >= i) v = (v << 4) | static_cast<u128>(d);
  }
  return v;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view strip_0x(std::string_view s) { return s.substr(0, 2) == "0x" ? s.substr(2) : s; }

}  // namespace

std::string json_rpc_body(std::string_view method, const json::array& params) {
  json::object o;
  o["jsonrpc"] = "2.0";
  o["id"] = 1;
  o["method"] = method;
  o["params"] = params;
  return json::serialize(o);
}

std::optional<std::uint64_t> hex_u64(std::string_view digits) {
  auto v = hex_bits(digits, 64);
  if (!v) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> hex_u128(std::string_view digits) {
  auto v = hex_bits(digits, 128);
  if (!v) return std::nullopt;
  return std::pair{static_cast<std::uint64_t>(*v >> 64), static_cast<std::uint64_t>(*v)};
}

double u128_to_double(std::uint64_t hi, std::uint64_t lo) {
  return static_cast<double>((static_cast<u128>(hi) << 64) | lo);
}

std::string chainlink_call_address(std::string_view contract_address) {
  std::string a = ascii_lower(contract_address);
  if (a.size() < 2 || a.compare(0, 2, "0x") != 0) a.insert(0, "0x");
  return a;
}

std::optional<RoundData> decode_latest_round(std::string_view result) {
  const std::string_view hex = strip_0x(result);
  if (hex.size() < 320) return std::nullopt;
  const int sign_digit = hex_value(hex[64]);
  const auto low = hex_bits(hex.substr(96, 32), 128);
  const auto updated = hex_bits(hex.substr(240, 16), 64);
  if (sign_digit < 0 || !low || !updated) return std::nullopt;
  RoundData r;
  if (sign_digit >= 8) {
    // Two's complement over the low 128 bits: the value minus 2^128.
    const u128 magnitude = ~*low + 1;
    r.answer = magnitude == 0 ? -std::ldexp(1.0, 128) : -static_cast<double>(magnitude);
  } else {
    r.answer = static_cast<double>(*low);
  }
  r.updated_at = static_cast<double>(static_cast<std::uint64_t>(*updated));
  return r;
}

ChainlinkReading read_chainlink_answer(std::string_view body) {
  ChainlinkReading out;
  boost::system::error_code ec;
  const json::value doc = json::parse(body, ec);
  if (ec) {
    out.error = "invalid JSON: " + ec.message();
    return out;
  }
  const auto* obj = doc.if_object();
  if (obj) {
    if (const json::value* err = obj->if_contains("error")) {
      const json::value* msg = err->is_object() ? err->as_object().if_contains("message") : nullptr;
      out.error = "RPC error: " + (msg && msg->is_string() ? std::string(msg->get_string()) : "unknown RPC error");
      return out;
    }
  }
  const json::value* result = obj ? obj->if_contains("result") : nullptr;
  if (!result || !result->is_string()) {
    out.error = "missing 'result' field";
    return out;
  }
  const auto& s = result->get_string();
  out.round = decode_latest_round(std::string_view(s.data(), s.size()));
  if (!out.round) out.error = "failed to decode latestRoundData";
  return out;
}

MempoolSummary summarise_pending_block(std::string_view body, const std::vector<std::string>& watched) {
  MempoolSummary sum;
  boost::system::error_code ec;
  const json::value doc = json::parse(body, ec);
  if (ec) return sum;
  const auto* obj = doc.if_object();
  const json::value* result = obj ? obj->if_contains("result") : nullptr;
  const auto* result_obj = result ? result->if_object() : nullptr;
  const json::value* txs = result_obj ? result_obj->if_contains("transactions") : nullptr;
  if (!txs || !txs->is_array()) return sum;

  std::vector<std::string> lowered;
  lowered.reserve(watched.size());
  for (const auto& w : watched) lowered.push_back(ascii_lower(w));

  for (const json::value& tx : txs->get_array()) {
    const auto* t = tx.if_object();
    if (!t) continue;
    const json::value* to = t->if_contains("to");
    if (!to || !to->is_string()) continue;
    const std::string to_lower = ascii_lower(std::string_view(to->get_string().data(), to->get_string().size()));
    if (std::find(lowered.begin(), lowered.end(), to_lower) == lowered.end()) continue;
    const json::value* input = t->if_contains("input");
    if (!input || !input->is_string()) continue;
    const std::string_view data = strip_0x(std::string_view(input->get_string().data(), input->get_string().size()));
    if (data.size() < 520) continue;
    const std::string_view selector = data.substr(0, 8);
    if (selector != "fe729aaf" && selector != "d798eff6") continue;
    const std::string_view args = data.substr(8);
    double amount = 0.0;
    if (auto v = hex_bits(args.substr(6 * 64, 64), 128)) amount = static_cast<double>(*v) / 1'000'000.0;
    bool is_buy = true;
    if (args.size() >= 9 * 64) {
      if (auto side = hex_bits(args.substr(8 * 64, 64), 64)) is_buy = *side == 0;
    }
    sum.count += 1.0;
    if (is_buy) sum.max_buy = std::max(sum.max_buy, amount);
    else sum.max_sell = std::max(sum.max_sell, amount);
    sum.total += amount;
    sum.largest = std::max(sum.largest, amount);
    sum.last_is_buy = is_buy;
  }
  return sum;
}

}  // namespace polling

using namespace polling;

namespace {

constexpr const char* kChainlinkTarget = "_zorvane::feeds::chainlink";
constexpr const char* kMempoolTarget = "_zorvane::feeds::mempool";

net::Request rpc_post(const std::string& url, std::string body) {
  net::Request req;
  req.method = net::Method::Post;
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(body);
  return req;
}

}  // namespace

boost::asio::awaitable<void> run_chainlink_feed(FeedTaskContext ctx, FeedConfig config) {
  const feedcfg::Chainlink* cfg = config.get<feedcfg::Chainlink>();
  if (!cfg) co_return;
  const std::string& feed = ctx.name();
  // A stop during the check ends the task at its first wait, as any stop does.
  const UrlCheck check = co_await recheck_url(ctx, cfg->rpc_url);
  if (const auto& refusal = check.refusal) {
    ZV_LOG(log::Level::Warn, kChainlinkTarget, "Chainlink RPC URL validation failed", log::text("feed", feed),
           log::text("error", *refusal));
    co_return;
  }
  const net::HttpClient client = make_poll_client(std::chrono::seconds(10));
  const auto interval = kind_interval(FeedKind::Chainlink, cfg->interval_secs);
  const std::string address = chainlink_call_address(cfg->contract_address);
  json::array params;
  params.push_back(json::object{{"to", address}, {"data", "0xfeaf968c"}});
  params.push_back("latest");
  const std::string body = json_rpc_body("eth_call", params);
  const std::string source = "chainlink:" + address;
  const double scale = std::pow(10.0, static_cast<double>(cfg->decimals));
  const PollTexts msgs{kChainlinkTarget, {log::text("feed", feed)}, "Chainlink request failed",
                       "Chainlink HTTP error", "Chainlink body read failed"};

  for (;;) {
    bool stopped = co_await ctx.sleep(interval);
    if (stopped) break;
    net::HttpResult r;
    const net::Response* answer = co_await guarded_answer(ctx, client, rpc_post(cfg->rpc_url, body), msgs, r);
    if (!answer) continue;
    const ChainlinkReading reading = read_chainlink_answer(answer->body);
    if (!reading.round) {
      ZV_LOG(log::Level::Warn, kChainlinkTarget, "Chainlink parse failed", log::text("feed", feed),
             log::text("error", reading.error));
      ctx.record_error(reading.error);
      continue;
    }
    const double price = reading.round->answer / scale;
    if (!std::isfinite(price) || !(price > 0.0)) {
      ZV_LOG(log::Level::Warn, kChainlinkTarget, "Chainlink: skipping NaN/Inf/non-positive price",
             log::text("feed", feed), log::num("price", price));
      continue;
    }
    FeedSnapshot s;
    s.price = price;
    s.timestamp = reading.round->updated_at;
    s.source = source;
    if (ctx.put_snapshot(s)) ctx.record_update(now_unix());
  }
  ctx.set_connected(false);
}

boost::asio::awaitable<void> run_mempool_feed(FeedTaskContext ctx, FeedConfig config) {
  const feedcfg::Mempool* cfg = config.get<feedcfg::Mempool>();
  if (!cfg) co_return;
  const std::string& feed = ctx.name();
  // A stop during the check ends the task at its first wait, as any stop does.
  const UrlCheck check = co_await recheck_url(ctx, cfg->rpc_url);
  if (const auto& refusal = check.refusal) {
    ZV_LOG(log::Level::Warn, kMempoolTarget, "Mempool RPC URL validation failed", log::text("feed", feed),
           log::text("error", *refusal));
    co_return;
  }
  const net::HttpClient client = make_poll_client(std::chrono::seconds(10));
  const auto interval = kind_interval(FeedKind::Mempool, cfg->interval_secs);
  json::array params;
  params.push_back("pending");
  params.push_back(true);
  const std::string body = json_rpc_body("eth_getBlockByNumber", params);
  const std::string source = "mempool:" + feed;
  const PollTexts msgs{kMempoolTarget, {log::text("feed", feed)}, "Mempool request failed", "Mempool HTTP error",
                       "Mempool body read failed"};

  for (;;) {
    bool stopped = co_await ctx.sleep(interval);
    if (stopped) break;
    net::HttpResult r;
    const net::Response* answer = co_await guarded_answer(ctx, client, rpc_post(cfg->rpc_url, body), msgs, r);
    if (!answer) continue;
    const MempoolSummary sum = summarise_pending_block(answer->body, cfg->ctf_addresses);
    FeedSnapshot s;
    s.price = sum.count;
    s.bid = sum.max_buy;
    s.ask = sum.max_sell;
    s.volume_24h = sum.total;
    s.last_trade_size = sum.largest;
    s.last_trade_is_buy = sum.last_is_buy;
    s.source = source;
    s.timestamp = now_unix();
    if (ctx.put_snapshot(s)) ctx.record_update(s.timestamp);
  }
  ctx.set_connected(false);
}

}  // namespace zv::feeds
