#include "core/log.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unistd.h>
#include <utility>

#include "core/ascii.hpp"
#include "core/numfmt.hpp"

namespace zv::log {

namespace {

// Directive levels count verbosity upwards from 0 (off); event levels count
// severity upwards from 0 (trace). An event passes when its rank <= max.
int rank(Level level) { return 5 - static_cast<int>(level); }

bool iequals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

std::optional<int> parse_level(std::string_view s) {
  if (s.size() == 1 && s[0] >= '0' && s[0] <= '5') return s[0] - '0';
  static constexpr std::array<std::pair<std::string_view, int>, 6> kNames{{
      {"off", 0}, {"error", 1}, {"warn", 2}, {"info", 3}, {"debug", 4}, {"trace", 5}}};
  for (const auto& [name, max] : kNames) {
    if (iequals(s, name)) return max;
  }
  return std::nullopt;
}

// Targets are module-like paths; anything that would make the directive
// ambiguous to read back (blanks, brackets, '=') is refused.
bool valid_target(std::string_view t) {
  for (char c : t) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == ' ' || c == '[' || c == ']' || c == '{' || c == '}' ||
        c == '=' || c == ',')
      return false;
  }
  return true;
}

// Skips one bracketed span/field selector starting at s[i] == '['. Returns the
// index just past its closing ']', or npos when the brackets do not balance.
std::size_t skip_selector(std::string_view s, std::size_t i) {
  std::string open;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '[' || c == '{') {
      open.push_back(c);
    } else if (c == ']' || c == '}') {
      const char expected = c == ']' ? '[' : '{';
      if (open.empty() || open.back() != expected) return std::string_view::npos;
      open.pop_back();
      if (open.empty()) return i + 1;
    }
  }
  return std::string_view::npos;
}

std::optional<Filter::Directive> parse_directive(std::string_view piece) {
  std::size_t i = 0;
  while (i < piece.size() && piece[i] != '[' && piece[i] != '=') ++i;
  const std::string_view target = ascii_trim(piece.substr(0, i));
  if (!valid_target(target)) return std::nullopt;

  bool has_selector = false;
  if (i < piece.size() && piece[i] == '[') {
    // Nothing here opens spans, so a selector can never narrow anything;
    // it is accepted so that filters written for span-aware tools still load.
    i = skip_selector(piece, i);
    if (i == std::string_view::npos) return std::nullopt;
    has_selector = true;
  }

  const std::string_view rest = ascii_trim(piece.substr(i));
  std::optional<std::string> tgt;
  if (!target.empty()) tgt = std::string(target);

  if (rest.empty()) {
    // A bare word: a level name sets the global level, anything else is a
    // target shown in full.
    if (!has_selector) {
      if (auto max = parse_level(target)) return Filter::Directive{std::nullopt, *max};
    }
    return Filter::Directive{std::move(tgt), 5};
  }
  if (rest.front() != '=') return std::nullopt;  // e.g. a second selector
  // "=debug" is almost certainly a typo, so it is refused rather than read as
  // a global level; "[span]=debug" legitimately has no target.
  if (target.empty() && !has_selector) return std::nullopt;
  const auto max = parse_level(ascii_trim(rest.substr(1)));
  if (!max) return std::nullopt;
  return Filter::Directive{std::move(tgt), *max};
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is not one
// (overlong forms, surrogates and code points past U+10FFFF included).
std::size_t utf8_len(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t n;
  char32_t min;
  if ((b0 & 0xe0) == 0xc0) {
    n = 2, cp = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    n = 3, cp = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

bool valid_utf8(std::string_view s) {
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_len(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

constexpr char kHex[] = "0123456789abcdef";

void append_hex(std::string& out, std::uint32_t v) {
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kHex[v & 0xf];
    v >>= 4;
  } while (v != 0);
  while (n > 0) out.push_back(buf[--n]);
}

// Escapes everything a terminal could act on: C0 and C1 controls and DEL as
// \u{..}, and bytes that are not UTF-8 as \x.. (an 8-bit terminal reads 0x9b
// as CSI). `quoted` additionally escapes '"' and '\' for quoted text.
void append_escaped(std::string& out, std::string_view s, bool quoted) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const std::size_t n = utf8_len(s, i, cp);
    if (n == 0) {
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xf]);
      ++i;
      continue;
    }
    if (quoted && (cp == '"' || cp == '\\')) {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f)) {
      out += "\\u{";
      append_hex(out, static_cast<std::uint32_t>(cp));
      out.push_back('}');
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
}

void append_timestamp(std::string& out, std::int64_t unix_micros) {
  using namespace std::chrono;
  const sys_time<microseconds> tp{microseconds{unix_micros}};
  const auto day = floor<days>(tp);  // floor: times before 1970 stay in their own day
  const year_month_day ymd{day};
  const hh_mm_ss hms{tp - day};
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%06dZ",
                              static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                              static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                              static_cast<int>(hms.minutes().count()),
                              static_cast<int>(hms.seconds().count()),
                              static_cast<int>(hms.subseconds().count()));
  if (n > 0) out.append(buf, std::min(static_cast<std::size_t>(n), sizeof buf - 1));
}

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "?????";
}

std::string_view level_color(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

void append_value(std::string& out, const Field& f) {
  switch (f.kind) {
    case Field::Kind::Text:
      out.push_back('"');
      append_escaped(out, f.str, true);
      out.push_back('"');
      return;
    case Field::Kind::Display: append_escaped(out, f.str, false); return;
    case Field::Kind::Int: out += std::to_string(f.i); return;
    case Field::Kind::UInt: out += std::to_string(f.u); return;
    case Field::Kind::Float: out += zv::fmt_float(f.f); return;
    case Field::Kind::Bool: out += f.b ? "true" : "false"; return;
  }
}

// " name=value" for each field, as a line shows them.
void append_fields(std::string& out, const std::vector<Field>& fields, bool color) {
  for (const auto& f : fields) {
    out.push_back(' ');
    if (color) out += kItalic;
    append_escaped(out, f.name, false);
    out.push_back('=');
    if (color) out += kReset;
    append_value(out, f);
  }
}

struct Sink {
  // Replaced filters are never freed: an event may be reading the old one,
  // and run-time changes are rare enough that keeping them costs nothing.
  std::atomic<const Filter*> filter;
  std::atomic<int> max;  // cached max_verbosity(): most events are rejected on this alone
  bool color;
  std::function<void(std::string_view)> writer;
  std::mutex mu;  // one writer at a time, so lines never interleave
};

// Events diverted from the writer for a host to take.
struct Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Event> events;
  std::uint64_t dropped = 0;
};
std::atomic<bool> g_routed{false};

Queue& queue() {
  // Never destroyed, like the sink: emits may come during exit.
  static Queue* q = new Queue();
  return *q;
}

// Installed once and never freed: events may still be emitted while static
// objects are being destroyed at exit.
std::atomic<Sink*> g_sink{nullptr};
std::once_flag g_init_once;

void write_stdout(std::string_view line) {
  // Nowhere to report a failed write to; the event is simply lost.
  (void)std::fwrite(line.data(), 1, line.size(), stdout);
  (void)std::fflush(stdout);
}

Field make(std::string_view name, Field::Kind kind) {
  Field f;
  f.name = std::string(name);
  f.kind = kind;
  return f;
}

}  // namespace

Field text(std::string_view name, std::string_view value) {
  Field f = make(name, Field::Kind::Text);
  f.str = std::string(value);
  return f;
}

Field display(std::string_view name, std::string_view value) {
  Field f = make(name, Field::Kind::Display);
  f.str = std::string(value);
  return f;
}

Field num(std::string_view name, double value) {
  Field f = make(name, Field::Kind::Float);
  f.f = value;
  return f;
}

Field num(std::string_view name, std::int64_t value) {
  Field f = make(name, Field::Kind::Int);
  f.i = value;
  return f;
}

Field num(std::string_view name, std::uint64_t value) {
  Field f = make(name, Field::Kind::UInt);
  f.u = value;
  return f;
}

Field num(std::string_view name, int value) { return num(name, static_cast<std::int64_t>(value)); }

Field num(std::string_view name, unsigned value) {
  return num(name, static_cast<std::uint64_t>(value));
}

Field flag(std::string_view name, bool value) {
  Field f = make(name, Field::Kind::Bool);
  f.b = value;
  return f;
}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = ascii_trim(text.substr(0, comma));
    if (!piece.empty()) {
      auto d = parse_directive(piece);
      if (!d) return std::nullopt;
      // Targets stay unique, so a later directive for the same target wins.
      bool replaced = false;
      for (auto& existing : filter.directives_) {
        if (existing.target == d->target) {
          existing.max = d->max;
          replaced = true;
          break;
        }
      }
      if (!replaced) filter.directives_.push_back(std::move(*d));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return filter;
}

Filter Filter::default_filter() {
  Filter filter;
  filter.directives_.push_back(Directive{std::nullopt, 2});
  return filter;
}

bool Filter::allows(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!d.target) {
      if (best == nullptr) best = &d;
    } else if (target.starts_with(*d.target) &&
               (best == nullptr || !best->target || d.target->size() > best->target->size())) {
      best = &d;
    }
  }
  return best != nullptr && rank(level) <= best->max;
}

int Filter::max_verbosity() const {
  int max = 0;
  for (const auto& d : directives_) max = d.max > max ? d.max : max;
  return max;
}

std::string format_line(std::int64_t unix_micros, Level level, std::string_view target,
                        std::string_view message, const std::vector<Field>& fields, bool color) {
  std::string out;
  out.reserve(64 + target.size() + message.size() + fields.size() * 24);

  if (color) out += kDim;
  append_timestamp(out, unix_micros);
  if (color) out += kReset;
  out.push_back(' ');

  if (color) out += level_color(level);
  out += level_text(level);
  if (color) out += kReset;
  out.push_back(' ');

  // Targets, messages and names normally come from code, but are escaped too
  // so that one event is always exactly one line.
  if (color) out += kItalic;
  append_escaped(out, target, false);
  out.push_back(':');
  if (color) out += kReset;
  out.push_back(' ');

  append_escaped(out, message, false);
  append_fields(out, fields, color);
  out.push_back('\n');
  return out;
}

std::string format_message(std::string_view message, const std::vector<Field>& fields) {
  std::string out;
  out.reserve(message.size() + fields.size() * 24);
  append_escaped(out, message, false);
  append_fields(out, fields, false);
  return out;
}

std::optional<std::string> first_invalid_directive(std::string_view text) {
  if (!valid_utf8(text)) return std::string(text);
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = ascii_trim(text.substr(0, comma));
    if (!piece.empty() && !parse_directive(piece)) return std::string(piece);
    if (comma == std::string_view::npos) return std::nullopt;
    text.remove_prefix(comma + 1);
  }
}

Settings settings_from_env(const char* zorvane_log, const char* no_color, bool terminal) {
  Settings s{Filter::default_filter(), terminal, std::nullopt};
  if (zorvane_log != nullptr) {
    std::optional<Filter> parsed;
    if (valid_utf8(zorvane_log)) parsed = Filter::parse(zorvane_log);
    if (parsed)
      s.filter = std::move(*parsed);
    else
      s.invalid_directive = first_invalid_directive(zorvane_log);
  }
  if (no_color != nullptr && *no_color != '\0' && valid_utf8(no_color)) s.color = false;
  return s;
}

void init() {
  std::call_once(g_init_once, [] {
    const bool terminal = isatty(fileno(stdout)) == 1;
    Settings s = settings_from_env(std::getenv("ZORVANE_LOG"), std::getenv("NO_COLOR"), terminal);
    if (!install(std::move(s.filter), s.color, write_stdout)) return;
    // Said once, through the sink itself, which is now on the "warn" default.
    if (s.invalid_directive)
      emit(Level::Warn, "_zorvane::log", "invalid ZORVANE_LOG directive, using the default \"warn\"",
           {text("directive", *s.invalid_directive)});
  });
}

bool install(Filter filter, bool color, std::function<void(std::string_view line)> writer) {
  const int max = filter.max_verbosity();
  auto* sink = new Sink{new Filter(std::move(filter)), max, color, std::move(writer), {}};
  Sink* expected = nullptr;
  if (!g_sink.compare_exchange_strong(expected, sink, std::memory_order_acq_rel)) {
    delete sink->filter.load();
    delete sink;
    return false;
  }
  return true;
}

bool set_filter(std::string_view text, std::string* bad) {
  Sink* s = g_sink.load(std::memory_order_acquire);
  std::optional<Filter> parsed;
  if (valid_utf8(text)) parsed = Filter::parse(text);
  if (s == nullptr || !parsed) {
    if (bad != nullptr) *bad = parsed ? std::string() : first_invalid_directive(text).value_or(std::string(text));
    return false;
  }
  const int max = parsed->max_verbosity();
  s->filter.store(new Filter(std::move(*parsed)), std::memory_order_release);
  s->max.store(max, std::memory_order_release);
  return true;
}

bool enabled(Level level, std::string_view target) {
  const Sink* s = g_sink.load(std::memory_order_acquire);
  return s != nullptr && rank(level) <= s->max.load(std::memory_order_relaxed) &&
         s->filter.load(std::memory_order_acquire)->allows(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  Sink* s = g_sink.load(std::memory_order_acquire);
  if (s == nullptr || !s->filter.load(std::memory_order_acquire)->allows(level, target)) return;
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now());
  if (g_routed.load(std::memory_order_acquire)) {
    try {
      Event ev{now.time_since_epoch().count(), level, std::string(target), std::string(message), std::move(fields)};
      Queue& q = queue();
      {
        const std::lock_guard<std::mutex> lock(q.mu);
        if (q.events.size() >= kQueueCapacity) {
          q.events.pop_front();
          ++q.dropped;
        }
        q.events.push_back(std::move(ev));
      }
      q.cv.notify_one();
    } catch (...) {
      // Out of memory: this event is lost, the caller is not.
    }
    return;
  }
  const std::string line =
      format_line(now.time_since_epoch().count(), level, target, message, fields, s->color);
  const std::lock_guard<std::mutex> lock(s->mu);
  try {
    s->writer(line);
  } catch (...) {
    // A failed write loses this event only; logging never takes the caller down.
  }
}

void route_to_queue(bool on) { g_routed.store(on, std::memory_order_release); }

bool routed_to_queue() { return g_routed.load(std::memory_order_acquire); }

std::vector<Event> take_events(std::chrono::milliseconds wait, std::size_t max, std::uint64_t* dropped) {
  Queue& q = queue();
  std::unique_lock<std::mutex> lock(q.mu);
  if (q.events.empty() && wait.count() > 0) q.cv.wait_for(lock, wait, [&] { return !q.events.empty(); });
  std::vector<Event> out;
  const std::size_t n = std::min(max, q.events.size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(std::move(q.events.front()));
    q.events.pop_front();
  }
  if (dropped != nullptr) {
    *dropped = q.dropped;
    q.dropped = 0;
  }
  return out;
}

}  // namespace zv::log
