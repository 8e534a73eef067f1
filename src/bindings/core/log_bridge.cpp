// Private helpers behind zorvane.logging: the native events reach Python's
// logging through a queue that a Python thread drains, never by calling into
// Python from inside an emit (which may hold the emitting code's locks).
#include <chrono>
#include <cmath>
#include <string>

#include "core/log.hpp"
#include "bindings/collect/json_levels.hpp"
#include "bindings/registration.hpp"

namespace zv::bind {

namespace {

namespace pb = kit::pb;

// Python logging's numbers for the native levels (TRACE sits below DEBUG).
int python_level(log::Level level) {
  switch (level) {
    case log::Level::Trace: return 5;
    case log::Level::Debug: return 10;
    case log::Level::Info: return 20;
    case log::Level::Warn: return 30;
    case log::Level::Error: return 40;
  }
  return 0;
}

pb::object field_value(const log::Field& f) {
  switch (f.kind) {
    case log::Field::Kind::Text:
    case log::Field::Kind::Display:
      // Outside text may hold bytes that are not UTF-8: replaced, not refused.
      return pb::reinterpret_steal<pb::object>(
          PyUnicode_DecodeUTF8(f.str.data(), static_cast<Py_ssize_t>(f.str.size()), "replace"));
    case log::Field::Kind::Int: return pb::int_(f.i);
    case log::Field::Kind::UInt: return pb::int_(f.u);
    case log::Field::Kind::Float: return pb::float_(f.f);
    case log::Field::Kind::Bool: return pb::bool_(f.b);
  }
  return pb::none();
}

pb::str text(const std::string& s) {
  return pb::reinterpret_steal<pb::str>(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

}  // namespace

void register_private_helpers(kit::Registry& reg) {
  pb::module_& m = reg.module();
  m.def(
      "_log_route",
      [](bool on) { log::route_to_queue(on); },
      pb::arg("on"), "Sends native log events to the queue (True) or to standard output (False).");
  m.def(
      "_log_take",
      [](double timeout, std::size_t max_events) {
        if (!std::isfinite(timeout) || timeout < 0.0) throw pb::value_error("timeout must be a non-negative number");
        const auto wait = std::chrono::milliseconds(static_cast<std::int64_t>(std::fmin(timeout, 3600.0) * 1000.0));
        std::vector<log::Event> events;
        std::uint64_t dropped = 0;
        {
          pb::gil_scoped_release release;
          events = log::take_events(wait, max_events, &dropped);
        }
        pb::list out(events.size());
        for (std::size_t i = 0; i < events.size(); ++i) {
          const log::Event& e = events[i];
          pb::dict fields;
          for (const log::Field& f : e.fields) fields[text(f.name)] = field_value(f);
          out[i] = pb::make_tuple(static_cast<double>(e.unix_micros) / 1e6, python_level(e.level), text(e.target),
                                  text(e.message), fields, text(log::format_message(e.message, e.fields)));
        }
        return pb::make_tuple(out, dropped);
      },
      pb::arg("timeout"), pb::arg("max_events"),
      "Takes queued events as (time, level, target, message, fields, line) tuples (line: the message "
      "followed by its fields as standard output shows them), waiting up to timeout seconds for the first; "
      "returns (events, dropped).");
  m.def(
      "_log_wait",
      [](double timeout) {
        if (!std::isfinite(timeout) || timeout < 0.0) throw pb::value_error("timeout must be a non-negative number");
        const auto wait = std::chrono::milliseconds(static_cast<std::int64_t>(std::fmin(timeout, 3600.0) * 1000.0));
        pb::gil_scoped_release release;
        // Taking none leaves the events, and the count of those dropped, for
        // the next take: a drainer waits here without holding what orders
        // the deliveries.
        (void)log::take_events(wait, 0, nullptr);
      },
      pb::arg("timeout"), "Waits up to timeout seconds until an event is queued, taking none.");
  m.def(
      "_log_set_filter",
      [](const std::string& directives) {
        std::string bad;
        if (!log::set_filter(directives, &bad))
          throw pb::value_error("invalid log filter directive: " + bad);
      },
      pb::arg("directives"), "Replaces the native log filter (ZORVANE_LOG syntax).");
  register_collect_private(reg);
  register_book_events_private(reg);
  register_record_private(reg);
  register_json_levels_private(reg);
}

}  // namespace zv::bind
