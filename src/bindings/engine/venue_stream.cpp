// A venue client's private order and fill stream from Python (Engine
// method): its connection state, for the zorvane package and tests.
#include <string>

#include "bindings/kit.hpp"
#include "engine/engine.hpp"
#include "exchanges/polymarket/client.hpp"

namespace zv::bind {

void bind_engine_venue_stream(kit::ClassBuilder<Engine>& b) {
  namespace pb = kit::pb;
  using OptStr = std::optional<std::string>;
  b.method("_venue_stream", "($self, exchange=None)",
           "The venue's own order and fill stream (None: the primary venue), or None when the venue runs none:\n"
           "{\"connected\": bool, \"errors\": int, \"last_error\": str, \"reconnects\": int, \"updates\": int,\n"
           "\"failed_trades\": [trade id, ...] (trades the venue failed after they were handed out as fills)}.\n"
           "ValueError for an unknown exchange.",
           [](Engine& e, OptStr exchange) -> kit::Typed<"dict[str, Any] | None"> {
             auto [name, venue] = e.resolve_exchange(exchange);
             auto* pm = venue->kind() == ExchangeKind::Polymarket ? dynamic_cast<PolymarketClient*>(venue) : nullptr;
             if (!pm) return pb::object(pb::none());
             const auto m = pm->user_stream_metrics();
             if (!m) return pb::object(pb::none());
             pb::dict d;
             d["connected"] = m->is_connected;
             d["errors"] = m->error_count;
             d["last_error"] = m->last_error;
             d["reconnects"] = m->reconnect_count;
             d["updates"] = m->update_count;
             pb::list failed;
             for (const std::string& id : pm->failed_trades()) failed.append(id);
             d["failed_trades"] = failed;
             return pb::object(std::move(d));
           },
           kit::Opts{kit::Borrow::Shared, false});
}

}  // namespace zv::bind
