#include "core/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using zv::log::Field;
using zv::log::Filter;
using zv::log::Level;

using Directives = std::vector<std::pair<std::optional<std::string>, int>>;

Directives directives_of(const Filter& f) {
  Directives out;
  for (const auto& d : f.directives()) out.emplace_back(d.target, d.max);
  return out;
}

std::optional<Directives> parsed(std::string_view value) {
  auto f = Filter::parse(value);
  if (!f) return std::nullopt;
  return directives_of(*f);
}

const std::optional<std::string> kAll;  // a directive without target

// 2026-03-01T14:05:09.123456Z
constexpr std::int64_t kMarch1 = 1772373909123456;

// ---------------------------------------------------------------------------
// Directive syntax

struct ParseCase {
  std::string value;
  std::optional<Directives> want;  // nullopt: the whole value is refused
};

TEST(LogFilterParse, Directives) {
  const std::vector<ParseCase> cases = {
      // Level names in any case, and the digit forms.
      {"warn", Directives{{kAll, 2}}},
      {"WARN", Directives{{kAll, 2}}},
      {"tRaCe", Directives{{kAll, 5}}},
      {"Off", Directives{{kAll, 0}}},
      {"0", Directives{{kAll, 0}}},
      {"1", Directives{{kAll, 1}}},
      {"2", Directives{{kAll, 2}}},
      {"3", Directives{{kAll, 3}}},
      {"4", Directives{{kAll, 4}}},
      {"5", Directives{{kAll, 5}}},
      {"_zorvane::db=ERROR", Directives{{"_zorvane::db", 1}}},
      {"_zorvane::db=4", Directives{{"_zorvane::db", 4}}},
      // A bare word that is not a level name is a target shown in full.
      {"_zorvane::feeds", Directives{{"_zorvane::feeds", 5}}},
      {"6", Directives{{"6", 5}}},
      // Only the bare word is read as a level; on the left of '=' it is a target.
      {"info=debug", Directives{{"info", 4}}},
      {"info[span]", Directives{{"info", 5}}},
      // Blanks around pieces, targets and levels are ignored.
      {" info , _zorvane::db = debug ", Directives{{kAll, 3}, {"_zorvane::db", 4}}},
      // Span and field selectors are accepted and ignored.
      {"target[span{field=1}]=debug", Directives{{"target", 4}}},
      {"target[span]", Directives{{"target", 5}}},
      {"target[{field}] = info", Directives{{"target", 3}}},
      {"[span]=debug", Directives{{kAll, 4}}},
      // Later directives for the same target replace earlier ones.
      {"warn,debug", Directives{{kAll, 4}}},
      {"a=info,b=warn,a=error", Directives{{"a", 1}, {"b", 2}}},
      {"a[x]=info,a=trace", Directives{{"a", 5}}},
      // Empty pieces are dropped; nothing left means nothing passes.
      {"", Directives{}},
      {",", Directives{}},
      {" , ,,", Directives{}},
      {",info,,", Directives{{kAll, 3}}},
      // Any bad piece discards the whole value.
      {"_zorvane::engine=verbose", std::nullopt},
      {"debug,_zorvane::engine=verbose", std::nullopt},
      {"warning", Directives{{"warning", 5}}},
      {"a=warning", std::nullopt},
      {"a=6", std::nullopt},
      {"a=05", std::nullopt},
      {"a=", std::nullopt},
      {"=debug", std::nullopt},
      {"a=debug=info", std::nullopt},
      {"a=de bug", std::nullopt},
      {"a b=debug", std::nullopt},
      {"a[span=debug", std::nullopt},
      {"a[span{x=1]=debug", std::nullopt},
      {"a[span}]=debug", std::nullopt},
      {"a]=debug", std::nullopt},
      {"a{x}=debug", std::nullopt},
      {"a[x][y]=debug", std::nullopt},
      {"a[x]y=debug", std::nullopt},
      {"a=[x]", std::nullopt},
      // Pieces are split at every comma, even inside a field selector.
      {"a[span{x=1,y=2}]=debug", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsed(c.value), c.want) << "value: \"" << c.value << "\"";
  }
}

TEST(LogFilterParse, DefaultIsGlobalWarn) {
  EXPECT_EQ(directives_of(Filter::default_filter()), (Directives{{kAll, 2}}));
}

// ---------------------------------------------------------------------------
// Matching

struct Probe {
  Level level;
  std::string target;
  bool passes;
};

struct FilterCase {
  std::string value;
  std::vector<Probe> probes;
};

TEST(LogFilterAllows, MostSpecificDirectiveDecides) {
  const std::vector<FilterCase> cases = {
      {"warn",
       {{Level::Error, "_zorvane::engine", true},
        {Level::Warn, "", true},
        {Level::Info, "_zorvane::engine", false},
        {Level::Trace, "x", false}}},
      {"info,_zorvane::feeds=off",
       {{Level::Info, "_zorvane::engine", true},
        {Level::Debug, "_zorvane::engine", false},
        {Level::Error, "_zorvane::feeds", false},
        {Level::Error, "_zorvane::feeds::binance", false},
        // Prefixes are plain strings, not path segments.
        {Level::Error, "_zorvane::feedsx", false},
        {Level::Error, "_zorvane::feed", true}}},
      {"_zorvane::engine=debug",
       {{Level::Debug, "_zorvane::engine", true},
        {Level::Debug, "_zorvane::engine::orders", true},
        {Level::Trace, "_zorvane::engine", false},
        {Level::Error, "_zorvane::db", false},
        {Level::Error, "", false}}},
      // Longest prefix wins in either order, and the global one loses to both.
      {"_zorvane=error,_zorvane::feeds::binance=trace,_zorvane::feeds=info,debug",
       {{Level::Warn, "_zorvane::db", false},
        {Level::Error, "_zorvane::db", true},
        {Level::Info, "_zorvane::feeds::kraken", true},
        {Level::Debug, "_zorvane::feeds::kraken", false},
        {Level::Trace, "_zorvane::feeds::binance::ws", true},
        {Level::Debug, "other", true},
        {Level::Trace, "other", false}}},
      // A narrower target may also be quieter than the global level.
      {"trace,_zorvane::db=warn",
       {{Level::Trace, "_zorvane::dbx", false}, {Level::Trace, "_zorvane::d", true}}},
      {"off", {{Level::Error, "x", false}}},
      {"", {{Level::Error, "x", false}, {Level::Error, "", false}}},
      {"5", {{Level::Trace, "x", true}}},
      {"1", {{Level::Error, "x", true}, {Level::Warn, "x", false}}},
  };
  for (const auto& c : cases) {
    const auto f = Filter::parse(c.value);
    ASSERT_TRUE(f) << c.value;
    for (const auto& p : c.probes) {
      EXPECT_EQ(f->allows(p.level, p.target), p.passes)
          << "value \"" << c.value << "\", level " << static_cast<int>(p.level) << ", target \""
          << p.target << "\"";
    }
  }
}

TEST(LogFilterAllows, MaxVerbosity) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"", 0}, {"off", 0}, {"a=off", 0}, {"warn", 2}, {"error,a=trace", 5}, {"info,a=debug,b=1", 4},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(Filter::parse(value)->max_verbosity(), want) << value;
  }
  EXPECT_EQ(Filter::default_filter().max_verbosity(), 2);
}

// ---------------------------------------------------------------------------
// Environment

struct EnvCase {
  const char* log;
  const char* no_color;
  Directives want;
  bool color;
};

TEST(LogSettingsFromEnv, FilterAndColour) {
  const Directives warn{{kAll, 2}};
  const std::vector<EnvCase> cases = {
      {nullptr, nullptr, warn, true},
      {"", nullptr, {}, true},
      {",", nullptr, {}, true},
      {"info,_zorvane::feeds=off", nullptr, {{kAll, 3}, {"_zorvane::feeds", 0}}, true},
      {"debug,_zorvane::engine=verbose", nullptr, warn, true},
      {"de\xff" "bug", nullptr, warn, true},           // not UTF-8
      {"_zorvane::\xc3\xa9=debug", nullptr, {{"_zorvane::\xc3\xa9", 4}}, true},
      {nullptr, "", warn, true},
      {nullptr, "1", warn, false},
      {nullptr, "0", warn, false},  // any non-empty value turns colour off
      {nullptr, "\xff", warn, true},
  };
  for (const auto& c : cases) {
    const auto s = zv::log::settings_from_env(c.log, c.no_color);
    const std::string label = std::string("ZORVANE_LOG=") + (c.log ? c.log : "<unset>") +
                              " NO_COLOR=" + (c.no_color ? c.no_color : "<unset>");
    EXPECT_EQ(directives_of(s.filter), c.want) << label;
    EXPECT_EQ(s.color, c.color) << label;
  }
}

TEST(LogSettingsFromEnv, PipesAreNeverColouredAndBadDirectivesAreNamed) {
  EXPECT_FALSE(zv::log::settings_from_env(nullptr, nullptr, false).color);
  EXPECT_FALSE(zv::log::settings_from_env(nullptr, "", false).color);
  EXPECT_TRUE(zv::log::settings_from_env(nullptr, "", true).color);

  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"info", std::nullopt},
      {"", std::nullopt},
      {"debug,_zorvane::engine=verbose", "_zorvane::engine=verbose"},
      {"info, =debug ,warn", "=debug"},
      {"de\xff" "bug", "de\xff" "bug"},
  };
  for (const auto& [value, bad] : cases) {
    EXPECT_EQ(zv::log::settings_from_env(value, nullptr).invalid_directive, bad) << value;
    EXPECT_EQ(zv::log::first_invalid_directive(value), bad) << value;
  }
}

// ---------------------------------------------------------------------------
// Line format

std::string plain(Level level, std::string_view target, std::string_view message,
                  const std::vector<Field>& fields) {
  return zv::log::format_line(kMarch1, level, target, message, fields, false);
}

TEST(LogFormat, PlainLine) {
  EXPECT_EQ(plain(Level::Warn, "_zorvane::engine", "order rejected by exchange",
                  {zv::log::text("order_id", "A-1"), zv::log::display("error", "timeout")}),
            "2026-03-01T14:05:09.123456Z  WARN _zorvane::engine: order rejected by exchange "
            "order_id=\"A-1\" error=timeout\n");
  EXPECT_EQ(plain(Level::Info, "t", "", {}), "2026-03-01T14:05:09.123456Z  INFO t: \n");
}

TEST(LogFormat, Timestamps) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "1970-01-01T00:00:00.000000Z"},
      {1, "1970-01-01T00:00:00.000001Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
      {1709251199000001, "2024-02-29T23:59:59.000001Z"},
      {-2208988800000000, "1900-01-01T00:00:00.000000Z"},
      {kMarch1, "2026-03-01T14:05:09.123456Z"},
  };
  for (const auto& [micros, want] : cases) {
    EXPECT_EQ(zv::log::format_line(micros, Level::Info, "t", "m", {}, false), want + "  INFO t: m\n")
        << micros;
  }
}

TEST(LogFormat, LevelsArePaddedToFive) {
  const std::vector<std::pair<Level, std::string>> cases = {
      {Level::Trace, "TRACE"}, {Level::Debug, "DEBUG"}, {Level::Info, " INFO"},
      {Level::Warn, " WARN"},  {Level::Error, "ERROR"},
  };
  for (const auto& [level, text] : cases) {
    EXPECT_EQ(plain(level, "t", "m", {}), "2026-03-01T14:05:09.123456Z " + text + " t: m\n");
  }
}

TEST(LogFormat, FieldValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<Field, std::string>> cases = {
      {zv::log::num("k", -5), "-5"},
      {zv::log::num("k", 4000000000u), "4000000000"},
      {zv::log::num("k", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {zv::log::num("k", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {zv::log::num("k", 0.1), "0.1"},
      {zv::log::num("k", 2.0), "2"},
      {zv::log::num("k", 1e-7), "0.0000001"},
      {zv::log::num("k", -1.5), "-1.5"},
      {zv::log::num("k", nan), "NaN"},
      {zv::log::num("k", inf), "inf"},
      {zv::log::num("k", -inf), "-inf"},
      {zv::log::flag("k", true), "true"},
      {zv::log::flag("k", false), "false"},
      {zv::log::text("k", ""), "\"\""},
      {zv::log::display("k", ""), ""},
  };
  for (const auto& [field, want] : cases) {
    EXPECT_EQ(plain(Level::Info, "t", "m", {field}), "2026-03-01T14:05:09.123456Z  INFO t: m k=" + want + "\n");
  }
}

TEST(LogFormat, FieldsKeepTheirOrder) {
  EXPECT_EQ(plain(Level::Info, "t", "m",
                  {zv::log::num("z", 1), zv::log::num("a", 2), zv::log::text("m", "x")}),
            "2026-03-01T14:05:09.123456Z  INFO t: m z=1 a=2 m=\"x\"\n");
}

struct EscapeCase {
  std::string raw;
  std::string as_text;     // inside the quotes
  std::string as_display;
};

TEST(LogFormat, ValuesAreEscaped) {
  const std::vector<EscapeCase> cases = {
      {"plain words", "plain words", "plain words"},
      {"say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
      {"a\\b", "a\\\\b", "a\\b"},
      {"l1\nl2", "l1\\nl2", "l1\\nl2"},
      {"\r\t", "\\r\\t", "\\r\\t"},
      {"\x1b[31mred", "\\u{1b}[31mred", "\\u{1b}[31mred"},
      {std::string("\0", 1), "\\u{0}", "\\u{0}"},
      {"\x01", "\\u{1}", "\\u{1}"},
      {"\x7f", "\\u{7f}", "\\u{7f}"},
      // C1 controls (here CSI) act like ESC sequences on some terminals.
      {"\xc2\x9b", "\\u{9b}", "\\u{9b}"},
      // Bytes that are not UTF-8: stray, overlong, surrogate, truncated.
      {"\x9b", "\\x9b", "\\x9b"},
      {"\xc0\xaf", "\\xc0\\xaf", "\\xc0\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
      {"\xe2\x82", "\\xe2\\x82", "\\xe2\\x82"},
      // Printable non-ASCII text is kept as it is.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x88", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x88",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x88"},
  };
  const std::string head = "2026-03-01T14:05:09.123456Z  INFO t: m k=";
  for (const auto& c : cases) {
    EXPECT_EQ(plain(Level::Info, "t", "m", {zv::log::text("k", c.raw)}), head + "\"" + c.as_text + "\"\n")
        << "text " << c.as_text;
    EXPECT_EQ(plain(Level::Info, "t", "m", {zv::log::display("k", c.raw)}), head + c.as_display + "\n")
        << "display " << c.as_display;
  }
}

TEST(LogFormat, OneEventIsOneLine) {
  // Even text that code passes as message, target or field name cannot break
  // the line or smuggle terminal codes.
  const std::string line =
      plain(Level::Error, "t\n2026-01-01T00:00:00.000000Z ERROR x", "m\r\n\x1b[2J",
            {zv::log::num("n\ne", 1)});
  EXPECT_EQ(line,
            "2026-03-01T14:05:09.123456Z ERROR t\\n2026-01-01T00:00:00.000000Z ERROR x: "
            "m\\r\\n\\u{1b}[2J n\\ne=1\n");
}

TEST(LogFormat, ColourOffHasNoEscapeByte) {
  for (Level level : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error}) {
    const std::string line =
        plain(level, "t", "m\x1b", {zv::log::text("a", "\x1b"), zv::log::display("b", "\x1b")});
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  }
}

TEST(LogFormat, ColourOnStylesEachPart) {
  EXPECT_EQ(zv::log::format_line(kMarch1, Level::Warn, "_zorvane::engine", "order rejected",
                                 {zv::log::text("order_id", "A-1"), zv::log::num("qty", 3)}, true),
            "\x1b[2m2026-03-01T14:05:09.123456Z\x1b[0m \x1b[33m WARN\x1b[0m "
            "\x1b[3m_zorvane::engine:\x1b[0m order rejected "
            "\x1b[3morder_id=\x1b[0m\"A-1\" \x1b[3mqty=\x1b[0m3\n");

  const std::vector<std::pair<Level, std::string>> colours = {
      {Level::Trace, "\x1b[35mTRACE\x1b[0m"}, {Level::Debug, "\x1b[34mDEBUG\x1b[0m"},
      {Level::Info, "\x1b[32m INFO\x1b[0m"},  {Level::Warn, "\x1b[33m WARN\x1b[0m"},
      {Level::Error, "\x1b[31mERROR\x1b[0m"},
  };
  for (const auto& [level, styled] : colours) {
    EXPECT_EQ(zv::log::format_line(kMarch1, level, "t", "m", {}, true),
              "\x1b[2m2026-03-01T14:05:09.123456Z\x1b[0m " + styled + " \x1b[3mt:\x1b[0m m\n");
  }
}

// ---------------------------------------------------------------------------
// The process-wide sink. It can be installed only once per process, so every
// test below shares one capturing sink and looks only at its own targets.

struct Capture {
  std::mutex mu;
  std::vector<std::string> lines;
  std::atomic<int> writing{0};
  std::atomic<bool> overlapped{false};
};

Capture& capture() {
  static auto* c = new Capture;  // outlives every event, like the sink itself
  return *c;
}

void capture_writer(std::string_view line) {
  Capture& c = capture();
  if (c.writing.fetch_add(1) != 0) c.overlapped = true;
  std::this_thread::yield();  // widen the window in which a second writer would show
  {
    const std::lock_guard<std::mutex> lock(c.mu);
    c.lines.emplace_back(line);
  }
  c.writing.fetch_sub(1);
  if (line.find("throw-me") != std::string_view::npos) throw std::runtime_error("disk full");
}

struct SinkState {
  bool anything_enabled_before = false;
  bool ours = false;
};

const SinkState& capture_sink() {
  static const SinkState state = [] {
    SinkState s;
    s.anything_enabled_before = zv::log::enabled(Level::Error, "test_log") ||
                                zv::log::enabled(Level::Error, "") ||
                                zv::log::enabled(Level::Error, "_zorvane::engine");
    s.ours = zv::log::install(*Filter::parse("test_log=info,test_log::quiet=off"), false,
                              capture_writer);
    return s;
  }();
  return state;
}

std::vector<std::string> captured(std::string_view target) {
  const std::string marker = " " + std::string(target) + ": ";
  Capture& c = capture();
  const std::lock_guard<std::mutex> lock(c.mu);
  std::vector<std::string> out;
  for (const auto& l : c.lines) {
    if (l.find(marker) != std::string::npos) out.push_back(l);
  }
  return out;
}

constexpr std::size_t kStampLen = 27;  // YYYY-MM-DDTHH:MM:SS.ffffffZ

bool is_timestamp(std::string_view s) {
  constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool ok = shape[i] == 'd' ? (s[i] >= '0' && s[i] <= '9') : s[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

#define REQUIRE_CAPTURE_SINK()                                                      \
  do {                                                                              \
    if (!capture_sink().ours) GTEST_SKIP() << "a sink was installed before this test"; \
  } while (0)

TEST(LogSink, NothingIsEnabledBeforeInstall) {
  REQUIRE_CAPTURE_SINK();
  EXPECT_FALSE(capture_sink().anything_enabled_before);
}

TEST(LogSink, EnabledFollowsTheInstalledFilter) {
  REQUIRE_CAPTURE_SINK();
  const std::vector<Probe> probes = {
      {Level::Info, "test_log::a", true},      {Level::Error, "test_log", true},
      {Level::Debug, "test_log::a", false},    {Level::Error, "test_log::quiet", false},
      {Level::Error, "test_log::quiet::x", false}, {Level::Error, "_zorvane::engine", false},
  };
  for (const auto& p : probes) {
    EXPECT_EQ(zv::log::enabled(p.level, p.target), p.passes) << p.target;
  }
}

TEST(LogSink, LaterInstallAndInitChangeNothing) {
  REQUIRE_CAPTURE_SINK();
  EXPECT_FALSE(zv::log::install(Filter::default_filter(), true, [](std::string_view) {}));
  zv::log::init();
  zv::log::init();
  EXPECT_FALSE(zv::log::enabled(Level::Error, "_zorvane::engine"));
  ZV_LOG(Level::Info, "test_log::after_init", "still captured");
  EXPECT_EQ(captured("test_log::after_init").size(), 1u);
}

TEST(LogSink, EmitWritesOnlyWhatPasses) {
  REQUIRE_CAPTURE_SINK();
  int evaluated = 0;
  ZV_LOG(Level::Info, "test_log::emit", "order placed", zv::log::text("id", "A\"1"),
         zv::log::num("n", ++evaluated));
  // A disabled event must not even build its fields.
  ZV_LOG(Level::Debug, "test_log::emit", "hidden", zv::log::num("n", ++evaluated));
  ZV_LOG(Level::Error, "test_log::quiet", "hidden", zv::log::num("n", ++evaluated));
  EXPECT_EQ(evaluated, 1);
  // emit applies the filter itself for callers that skip the macro.
  zv::log::emit(Level::Debug, "test_log::emit", "hidden", {});
  zv::log::emit(Level::Error, "_zorvane::engine", "hidden", {});

  const auto lines = captured("test_log::emit");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(is_timestamp(lines[0].substr(0, kStampLen))) << lines[0];
  EXPECT_EQ(lines[0].substr(kStampLen), "  INFO test_log::emit: order placed id=\"A\\\"1\" n=1\n");
  EXPECT_TRUE(captured("test_log::quiet").empty());
  EXPECT_TRUE(captured("_zorvane::engine").empty());
}

TEST(LogSink, FailingWriterDoesNotReachTheCaller) {
  REQUIRE_CAPTURE_SINK();
  EXPECT_NO_THROW(ZV_LOG(Level::Warn, "test_log::fail", "throw-me"));
  ZV_LOG(Level::Warn, "test_log::fail", "next");
  EXPECT_EQ(captured("test_log::fail").size(), 2u);
}

TEST(LogSink, ConcurrentEventsStayWhole) {
  REQUIRE_CAPTURE_SINK();
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        ZV_LOG(Level::Info, "test_log::mt", "tick", zv::log::num("thread", t), zv::log::num("i", i),
               zv::log::text("pad", std::string(200, static_cast<char>('a' + t))));
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_FALSE(capture().overlapped.load());
  const auto lines = captured("test_log::mt");
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      expected.insert("  INFO test_log::mt: tick thread=" + std::to_string(t) + " i=" + std::to_string(i) +
                      " pad=\"" + std::string(200, static_cast<char>('a' + t)) + "\"\n");
    }
  }
  for (const auto& l : lines) {
    ASSERT_TRUE(is_timestamp(l.substr(0, kStampLen))) << l;
    // Each expected line exactly once: a torn or duplicated write fails here.
    ASSERT_EQ(expected.erase(l.substr(kStampLen)), 1u) << l;
  }
  EXPECT_TRUE(expected.empty());
}

}  // namespace
