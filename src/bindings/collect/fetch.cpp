// One-shot public market-data reads: HistoricalTrade, OHLCBar and the five
// fetch functions. Each call waits for the host without the interpreter lock
// (other Python threads run meanwhile) and raises RuntimeError carrying the
// failure text unchanged.
#include <boost/json/value.hpp>

#include "collect/fetch.hpp"
#include "exchanges/live/json.hpp"
#include "bindings/registration.hpp"

namespace zv::bind {

namespace {

// The request, made without the interpreter lock; it touches no Python object.
template <class F>
auto fetched(F&& request) {
  kit::pb::gil_scoped_release nogil;
  return request();
}

template <class T>
T take(collect::Fetched<T>&& r) {
  if (!r.ok()) throw ArgError::runtime(r.error());
  return std::move(r.value());
}

std::string doc(const char* summary, const std::string& request, const char* extra = nullptr) {
  std::string d = std::string(summary) + "\n\nGET " + request;
  if (extra) d += std::string("\n\n") + extra;
  return d;
}

}  // namespace

void register_data_fetcher(kit::Registry& r) {
  using collect::HistoricalTrade;
  using collect::OHLCBar;
  r.add_class<HistoricalTrade>("HistoricalTrade", [](kit::ClassBuilder<HistoricalTrade>& b) {
    b.readonly("timestamp", &HistoricalTrade::timestamp);
    b.readonly("price", &HistoricalTrade::price);
    b.readonly("size", &HistoricalTrade::size);
    b.readonly("side", &HistoricalTrade::side);
    b.readonly("market_id", &HistoricalTrade::market_id);
    b.special("__repr__", [](const HistoricalTrade& t) { return collect::repr(t); });
  });
  r.add_class<OHLCBar>("OHLCBar", [](kit::ClassBuilder<OHLCBar>& b) {
    b.readonly("timestamp", &OHLCBar::timestamp);
    b.readonly("open", &OHLCBar::open);
    b.readonly("high", &OHLCBar::high);
    b.readonly("low", &OHLCBar::low);
    b.readonly("close", &OHLCBar::close);
    b.readonly("volume", &OHLCBar::volume);
    b.special("__repr__", [](const OHLCBar& o) { return collect::repr(o); });
  });

  const std::string clob = collect::kClobDefault;
  const std::string kalshi = collect::kKalshiDataDefault;
  static const std::string prices_doc =
      doc("Fetch Polymarket OHLC price history.",
          clob + "/prices-history?market={token_id}&startTs={start}&endTs={end}&fidelity={fidelity}");
  static const std::string trades_doc = doc("Fetch Polymarket trade history.", clob + "/trades?asset_id={token_id}");
  static const std::string kbook_doc =
      doc("Fetch a single Kalshi orderbook snapshot.", kalshi + "/trade-api/v2/markets/{ticker}/orderbook");
  static const std::string pbook_doc = doc("Fetch Polymarket orderbook snapshot.", clob + "/book?token_id={token_id}");
  static const std::string kmarket_doc =
      doc("Fetch a single Kalshi market metadata.", kalshi + "/trade-api/v2/markets/{ticker}",
          "Returns raw JSON as a string (parse with json.loads in Python).");

  r.add_function("fetch_polymarket_prices", "(token_id, start_ts, end_ts, fidelity=60)", prices_doc.c_str(),
                 [](std::string token_id, double start_ts, double end_ts, std::uint64_t fidelity) {
                   return take(fetched(
                       [&] { return collect::get_polymarket_prices(token_id, start_ts, end_ts, fidelity); }));
                 });
  r.add_function("fetch_polymarket_trades", "(token_id, limit=1000)", trades_doc.c_str(),
                 [](std::string token_id, std::uint32_t limit) {
                   return take(fetched([&] { return collect::get_polymarket_trades(token_id, limit); }));
                 });
  r.add_function("fetch_kalshi_book", "(ticker)", kbook_doc.c_str(),
                 [](std::string ticker) {
                   return take(fetched([&] { return collect::get_kalshi_orderbook(ticker); }));
                 });
  r.add_function("fetch_polymarket_book", "(token_id)", pbook_doc.c_str(),
                 [](std::string token_id) {
                   return take(fetched([&] { return collect::get_polymarket_book(token_id); }));
                 });
  r.add_function("fetch_kalshi_market", "(ticker)", kmarket_doc.c_str(), [](std::string ticker) {
    return live::compact(take(fetched([&] { return collect::get_kalshi_market(ticker); })));
  });
}

}  // namespace zv::bind
