// State that some record classes show through methods rather than attributes,
// named for the kit so that these classes still copy and pickle as records.
#include "collect/fetch.hpp"
#include "core/orderbook.hpp"
#include "quant/pricing/hjb_mm.hpp"
#include "bindings/kit.hpp"

namespace zv::kit {

void register_state_fields() {
  add_state_field("OrderbookSnapshot", field_of<OrderbookSnapshot>("bids", &OrderbookSnapshot::bids));
  add_state_field("OrderbookSnapshot", field_of<OrderbookSnapshot>("asks", &OrderbookSnapshot::asks));
  // The venue's own trade id, kept for de-duplication.
  add_state_field("HistoricalTrade", field_of<collect::HistoricalTrade>("trade_id", &collect::HistoricalTrade::trade_id));
  // The configuration a solution was solved for; hjb_quote reads it.
  add_state_field("HJBSolution", field_of<quant::HJBSolution>("config", &quant::HJBSolution::config));
}

}  // namespace zv::kit
