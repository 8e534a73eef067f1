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
    b.readonly("timestamp", &HistoricalTrade::timestamp, "Time of the trade as the venue gives it (no unit conversion); 0.0 when unreadable.");
    b.readonly("price", &HistoricalTrade::price, "Price of the trade; 0.0 when unreadable.");
    b.readonly("size", &HistoricalTrade::size, "Size of the trade; 0.0 when unreadable.");
    b.readonly("side", &HistoricalTrade::side, "The trade's side as the venue writes it (letter case kept); \"buy\" when absent.");
    b.readonly("market_id", &HistoricalTrade::market_id, "The market (token id) the trades were asked for.");
    b.special("__repr__", [](const HistoricalTrade& t) { return collect::repr(t); });
  });
  r.add_class<OHLCBar>("OHLCBar", [](kit::ClassBuilder<OHLCBar>& b) {
    b.readonly("timestamp", &OHLCBar::timestamp, "Time of the bar as the venue gives it (no unit conversion).");
    b.readonly("open", &OHLCBar::open, "Opening price of the bar.");
    b.readonly("high", &OHLCBar::high, "Highest price of the bar.");
    b.readonly("low", &OHLCBar::low, "Lowest price of the bar.");
    b.readonly("close", &OHLCBar::close, "Closing price of the bar.");
    b.readonly("volume", &OHLCBar::volume, "Volume traded in the bar (0.0 where the venue's price history gives none).");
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
