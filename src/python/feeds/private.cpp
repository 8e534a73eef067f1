// _feed_settings() hands Python the very table start_feed parses by, so the
// README's settings tables can be checked against it.
#include "python/feeds/private.hpp"

#include "feeds/config.hpp"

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

}  // namespace

void register_feed_private_helpers(kit::Registry& reg) {
  reg.module().def("_feed_settings", &feed_settings,
                   "Every feed type's settings as start_feed reads them: feed type -> {reads, endpoint, "
                   "interval_floor, settings: [{key, given_as, type, default, meaning}]}.");
}

}  // namespace zv::bind
