// The bare reader with simdjson's On-Demand parser, compiled for the
// machine's processor (On-Demand picks its kernel when compiled): reads only
// the members it asks for, each text where it lies.
#include <stdexcept>
#include <string_view>

#include <simdjson.h>

#include "stream_bare.hpp"

namespace zv_bench {

namespace od = simdjson::ondemand;

// Kept across texts so that the parser's buffers are reused; each iterate call ends the use of the
// document before it.
struct OndemandParser {
  od::parser parser;
};

OndemandParser* ondemand_new() {
  auto* p = new OndemandParser();
  // Room for texts up to 16384 bytes is set aside here, so that the first calls need not allocate;
  // iterate grows it for a longer text.
  if (p->parser.allocate(16u << 10)) throw std::runtime_error("simdjson: allocation failed");
  return p;
}

void ondemand_free(OndemandParser* p) { delete p; }

const char* ondemand_kernel() { return SIMDJSON_STRINGIFY(SIMDJSON_BUILTIN_IMPLEMENTATION); }

void ondemand_apply(OndemandParser& p, bool book_stream, const char* data, std::size_t size, std::size_t capacity,
                    Book& b) {
  od::document doc;
  // simdjson reads past the end of the text, so capacity must exceed size by at least
  // SIMDJSON_PADDING; otherwise iterate gives an error and the book stays as it was.
  if (p.parser.iterate(data, size, capacity).get(doc)) return;
  od::object o;
  if (doc.get_object().get(o)) return;
  if (!book_stream) {
    std::string_view stream, pr, q;
    od::object d;
    // get returns an error code, nonzero on failure, so the chain stops at the first member that
    // is missing or of the wrong type.
    if (o["stream"].get_string().get(stream) || stream != kTradeStream || o["data"].get_object().get(d)) return;
    if (d["p"].get_string().get(pr) || d["q"].get_string().get(q)) return;
    b.price = decimal(pr);
    b.size = decimal(q);
    std::int64_t T = 0;
    // Milliseconds to seconds: 1500 becomes 1.5, and a missing T gives 0.
    b.when = d["T"].get_int64().get(T) ? 0.0 : static_cast<double>(T) / 1000.0;
    bool m = false;
    // False only when m is present and true; an unreadable m counts as a buy.
    b.is_buy = !(!d["m"].get_bool().get(m) && m);
    ++b.updates;
    return;
  }
  // One pass over the members: a book's two sides, or the changes.
  bool book = false;
  for (auto member : o) {
    od::field f;
    if (std::move(member).get(f)) return;
    // Compared as raw bytes, without unescaping.
    const od::raw_json_string key = f.key();
    if (key.unsafe_is_equal("price_changes")) {
      od::array pc;
      if (f.value().get_array().get(pc)) return;
      for (auto el : pc) {
        od::object e;
        std::string_view id, bb, ba, px, sz, sd;
        if (el.get_object().get(e) || e["asset_id"].get_string().get(id)) return;
        if (id != kAsset) continue;
        if (!e["price"].get_string().get(px) && !e["size"].get_string().get(sz) && !e["side"].get_string().get(sd))
          apply_change(b, sd, decimal(px), decimal(sz));
        if (!e["best_bid"].get_string().get(bb)) b.bid = decimal(bb);
        if (!e["best_ask"].get_string().get(ba)) b.ask = decimal(ba);
        // A best price absent from the entry keeps its held value here: bid 0.40 and ask 0.44 give
        // 0.42.
        b.price = (b.bid + b.ask) * 0.5;
        ++b.updates;
        return;
      }
      return;
    }
    auto* out = key.unsafe_is_equal("bids") ? &b.bids : key.unsafe_is_equal("asks") ? &b.asks : nullptr;
    if (!out) continue;
    // Both sides are emptied once, at whichever comes first, so the second does not wipe the
    // first.
    if (!book) {
      book = true;
      b.bids.clear();
      b.asks.clear();
    }
    od::array a;
    if (f.value().get_array().get(a)) return;
    for (auto l : a) {
      od::object lo;
      std::string_view pr, s;
      if (l.get_object().get(lo) || lo["price"].get_string().get(pr) || lo["size"].get_string().get(s)) return;
      out->emplace_back(decimal(pr), decimal(s));
    }
  }
  // Runs after the loop because sorting needs both sides complete; a text with neither side is not
  // counted.
  if (book) finish_book(b);
}

}  // namespace zv_bench
