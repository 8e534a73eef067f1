// The settings tables the engine checks against, handed to Python as they
// stand: _feed_settings() (what start_feed parses by), _venues() and
// _fill_models() (what the venue factory builds from), _endpoints() (the
// fixed hosts). `zorvane venues` / `zorvane feeds` and the documentation's settings
// tables are generated from them.
#include "bindings/feeds/private.hpp"

#include "exchanges/factory.hpp"
#include "feeds/config.hpp"
#include "net/endpoints.hpp"

namespace zv::bind {

namespace {

namespace pb = kit::pb;

pb::str text(std::string_view s) { return pb::str(s.data(), s.size()); }

pb::dict feed_settings() {
  pb::dict out;
  for (const FeedKindInfo& info : feed_kind_infos()) {
    pb::list rows;
    for (const FeedSettingInfo& s : info.settings) {
      pb::dict row;
      row["key"] = text(s.key);
      row["given_as"] = text(s.given_as);
      row["type"] = text(s.type);
      row["default"] = text(s.default_value);
      row["meaning"] = text(s.meaning);
      rows.append(row);
    }
    pb::dict kind;
    kind["reads"] = text(info.reads);
    kind["endpoint"] = text(info.url_source);
    kind["interval_floor"] =
        info.takes_interval() ? pb::object(pb::float_(info.interval_floor)) : pb::object(pb::none());
    kind["settings"] = rows;
    out[text(feed_type_text(info.kind))] = kind;
  }
  return out;
}

pb::list texts(std::span<const std::string_view> items) {
  pb::list out;
  for (std::string_view t : items) out.append(text(t));
  return out;
}

pb::dict argument(const VenueArgument& a) {
  pb::dict row;
  row["name"] = text(a.name);
  row["meaning"] = text(a.meaning);
  row["required"] = pb::bool_(a.required);
  row["secret"] = pb::bool_(a.secret);
  return row;
}

pb::list venues() {
  pb::list out;
  for (const VenueKind& k : venue_kinds()) {
    pb::dict row;
    row["name"] = text(k.name);
    row["live"] = pb::bool_(k.live);
    row["addable"] = pb::bool_(k.addable);
    row["trades"] = text(k.trades);
    pb::list args;
    for (const VenueArgument& a : k.arguments) args.append(argument(a));
    row["arguments"] = args;
    row["base_url"] = k.base_url ? pb::object(argument(*k.base_url)) : pb::object(pb::none());
    row["endpoints"] = texts(k.endpoints);
    row["rules"] = texts(k.rules);
    out.append(row);
  }
  return out;
}

pb::list fill_models() {
  pb::list out;
  for (const FillModelInfo& m : fill_model_infos()) {
    pb::dict row;
    row["name"] = text(m.name);
    pb::list keywords;
    std::string_view rest = m.keywords;
    while (!rest.empty()) {
      const auto comma = rest.find(", ");
      keywords.append(text(rest.substr(0, comma)));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 2);
    }
    row["keywords"] = keywords;
    row["meaning"] = text(m.meaning);
    out.append(row);
  }
  return out;
}

pb::list endpoints() {
  pb::list out;
  for (const net::KnownEndpoint& e : net::known_endpoints()) {
    pb::dict row;
    row["name"] = text(e.name);
    row["default"] = text(e.default_url);
    row["used_by"] = text(e.used_by);
    out.append(row);
  }
  return out;
}

// A name outside the table is the caller's mistake, said as such (not the
// internal error endpoint() raises for a name the code should have known).
std::string endpoint_of(const std::string& name) {
  for (const net::KnownEndpoint& e : net::known_endpoints())
    if (e.name == name) return net::endpoint(name);
  throw pb::value_error("no fixed host is named '" + name + "'");
}

}  // namespace

void register_feed_private_helpers(kit::Registry& reg) {
  reg.module().def("_feed_settings", &feed_settings,
                   "Every feed type's settings as start_feed reads them: feed type -> {reads, endpoint, "
                   "interval_floor, settings: [{key, given_as, type, default, meaning}]}.");
  reg.module().def("_venues", &venues,
                   "Every venue kind as the engine builds it: [{name, live, addable, trades, arguments: [{name, "
                   "meaning, required, secret}], base_url, endpoints, rules}].");
  reg.module().def("_fill_models", &fill_models,
                   "The book simulator's fill models: [{name, keywords, meaning}], in fill_model's order.");
  reg.module().def("_endpoints", &endpoints,
                   "The fixed hosts ZORVANE_ENDPOINTS may replace: [{name, default, used_by}].");
  reg.module().def("_endpoint", &endpoint_of, pb::arg("name"),
                   "The base URL of a fixed host of _endpoints(): its ZORVANE_ENDPOINTS entry, else its default.");
}

}  // namespace zv::bind
