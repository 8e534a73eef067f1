// The binding kit against an embedded interpreter: argument binding and
// conversion messages, the error mapping and internal failures.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <chrono>
#include <csignal>
#include <new>
#include <stdexcept>
#include <vector>

#include "bindings/kit.hpp"

namespace py = pybind11;
using namespace zv;

namespace {

struct Probe {
  double level = 0.0;
  BorrowFlag flag;
  BorrowFlag& borrow_flag() { return flag; }
};

// Runs Python code with the probe module bound as `k` and returns `result`.
py::object run(const std::string& code) {
  py::dict scope;
  scope["k"] = py::module_::import("kitprobe");
  py::exec(code, scope);
  return scope.contains("result") ? py::object(scope["result"]) : py::none();
}

std::string outcome(const std::string& expr) {
  return run("try:\n    result = repr(" + expr + ")\nexcept BaseException as e:\n"
             "    result = type(e).__name__ + ': ' + str(e)\n")
      .cast<std::string>();
}

class Kit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static py::scoped_interpreter interpreter;
    kit::install_exception_translator();
    py::options options;
    options.disable_function_signatures();
    py::module_ m = py::module_::create_extension_module("kitprobe", nullptr, new PyModuleDef{});
    kit::Registry reg(m);
    reg.add_function("scale", "(value, times=2, label=None)", "Scales.",
                     [](double value, std::uint32_t times, std::optional<std::string> label) {
                       return label.value_or("") + fmt(value * times);
                     });
    reg.add_function("fail", "(kind)", "", [](std::string kind) -> int {
      if (kind == "risk") throw SdkError(RiskError::rate_limit_exceeded());
      if (kind == "exchange") throw SdkError::exchange("boom");
      if (kind == "market") throw SdkError::market_not_found("m1");
      if (kind == "auth") throw SdkError::auth("no key");
      if (kind == "value") throw ArgError::value("bad value");
      if (kind == "internal") throw std::runtime_error("invariant broken");
      if (kind == "bad_alloc") throw std::bad_alloc();
      if (kind == "oversize") std::vector<double>().reserve(std::vector<double>().max_size() + 1);
      if (kind == "python_null") kit::fresh(PyList_New(PY_SSIZE_T_MAX));  // Python raises MemoryError itself
      if (kind == "null_unset") kit::fresh(nullptr);
      return 0;
    });
    reg.add_function("big_list", "(n)", "", [](std::uint64_t n) { return std::vector<double>(n, 0.5); });
    // Raises a signal, then polls like a long computation for at most 10 s.
    reg.add_function("spin", "(signum)", "", [](int signum) {
      auto check = kit::signal_check();
      std::raise(signum);
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < end) check();
      return std::string("finished");
    });
    reg.add_function("flags", "(flag, items)", "", [](bool flag, std::vector<std::string> items) {
      return std::to_string(flag) + ":" + std::to_string(items.size());
    });
    reg.add_class<Probe>("HedgeCostTracker", [](kit::ClassBuilder<Probe>& b) {
      b.init([]() { return std::make_unique<Probe>(); });
      b.readwrite("level", &Probe::level);
      b.method("hold", "($self, callback)", "Calls back while holding the object exclusively.",
               [](Probe&, py::object cb) { return cb(); }, kit::Opts{kit::Borrow::Exclusive, false});
      b.method("peek", "($self)", "", [](Probe& p) { return p.level; }, kit::Opts{kit::Borrow::Shared, false});
    });
    py::module_::import("sys").attr("modules")["kitprobe"] = m;
  }
  static std::string fmt(double v) { return std::to_string(static_cast<long long>(v)); }
};

TEST_F(Kit, BindsArgumentsLikeTheInterpreter) {
  struct Case {
    const char* call;
    std::string expected;
  } cases[] = {
      {"k.scale(1.5)", "'3'"},
      {"k.scale(2, times=3, label='x')", "'x6'"},
      {"k.scale()", "TypeError: scale() missing 1 required positional argument: 'value'"},
      {"k.scale(1, 2, None, 4)", "TypeError: scale() takes from 1 to 3 positional arguments but 4 were given"},
      {"k.scale(1, bogus=2)", "TypeError: scale() got an unexpected keyword argument 'bogus'"},
      {"k.scale(1, value=2)", "TypeError: scale() got multiple values for argument 'value'"},
      {"k.scale('1')", "TypeError: argument 'value': must be real number, not str"},
      {"k.scale(1, times=1.0)", "TypeError: argument 'times': 'float' object cannot be interpreted as an integer"},
      {"k.scale(1, times=-1)", "OverflowError: can't convert negative int to unsigned"},
      {"k.scale(1, times=2**32)", "OverflowError: out of range integral type conversion attempted"},
      {"k.scale(1, label=3)", "TypeError: argument 'label': 'int' object cannot be converted to 'str'"},
      {"k.flags(1, [])", "TypeError: argument 'flag': 'int' object cannot be converted to 'bool'"},
      {"k.flags(True, 'ab')", "TypeError: argument 'items': a str is not accepted as a sequence"},
      {"k.flags(False, ('a', 'b'))", "'0:2'"},
      // every argument by position, some defaulted, and texts beyond ASCII in the result
      {"k.scale(1.5, 3, 'y')", "'y4'"},
      {"k.scale(2, 1, 'd\u00e9j\u00e0 ')", "'d\u00e9j\u00e0 2'"},
      {"k.scale(2, 1, 'x' * 300)", "'" + std::string(300, 'x') + "2'"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.call), c.expected) << c.call;
}

TEST_F(Kit, MapsLibraryErrorsToPythonExceptions) {
  struct Case {
    const char* kind;
    const char* expected;
  } cases[] = {
      {"risk", "RiskError: risk violation: rate limit exceeded"},  // a ValueError
      {"exchange", "VenueError: exchange error: boom"},  // a RuntimeError
      {"market", "MarketNotFoundError: market not found: m1"},  // a KeyError, printed as its message
      {"auth", "AuthError: auth error: no key"},  // a PermissionError
      {"value", "ValueError: bad value"},
      {"internal", "PanicException: invariant broken"},
      {"bad_alloc", "MemoryError: "},
      {"oversize", "MemoryError: "},
      {"python_null", "MemoryError: "},
      {"null_unset", "MemoryError: "},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(std::string("k.fail('") + c.kind + "')"), c.expected) << c.kind;
}

TEST_F(Kit, InternalFailuresAreNotOrdinaryExceptions) {
  py::object r = run(R"(
caught = None
try:
    try:
        k.fail('internal')
    except Exception:
        caught = 'Exception'
except BaseException as e:
    caught = 'BaseException:' + str(isinstance(e, Exception))
result = caught
)");
  EXPECT_EQ(r.cast<std::string>(), "BaseException:False");
  EXPECT_EQ(outcome("k.fail('none')"), "0");  // the interpreter carries on
}

TEST_F(Kit, ResultsAreBuiltThroughTheCheckedPath) {
  EXPECT_EQ(outcome("k.big_list(3)"), "[0.5, 0.5, 0.5]");
  EXPECT_EQ(outcome("k.big_list(0)"), "[]");
}

TEST_F(Kit, SignalCheckRaisesWhatTheHandlerRaises) {
  EXPECT_EQ(outcome("(__import__('signal').signal(__import__('signal').SIGUSR1, "
                    "__import__('signal').default_int_handler), k.spin(__import__('signal').SIGUSR1))[1]"),
            "KeyboardInterrupt: ");
}

TEST_F(Kit, ClassSurface) {
  EXPECT_EQ(outcome("k.HedgeCostTracker.__module__"), "'_zorvane'");
  EXPECT_EQ(outcome("k.HedgeCostTracker.__text_signature__"), "'()'");
  EXPECT_EQ(outcome("k.HedgeCostTracker.__doc__"),
            "'Tracks cumulative hedge trading costs for rebalancing analysis.'");
  EXPECT_EQ(outcome("k.HedgeCostTracker.hold.__text_signature__"), "'($self, callback)'");
  EXPECT_EQ(outcome("k.HedgeCostTracker.peek.__doc__"), "None");
  EXPECT_EQ(outcome("hasattr(k.HedgeCostTracker(), '__dict__')"), "False");
  EXPECT_EQ(outcome("k.HedgeCostTracker().__delattr__('level')"), "AttributeError: can't delete attribute");
  EXPECT_EQ(outcome("k.HedgeCostTracker(1)"),
            "TypeError: HedgeCostTracker.__new__() takes 0 positional arguments but 1 was given");
}

TEST_F(Kit, BorrowConflictsFailAtOnce) {
  EXPECT_EQ(outcome("(lambda p: p.hold(lambda: p.peek()))(k.HedgeCostTracker())"),
            "RuntimeError: Already mutably borrowed");
  EXPECT_EQ(outcome("(lambda p: p.hold(lambda: p.hold(lambda: 1)))(k.HedgeCostTracker())"),
            "RuntimeError: Already borrowed");
  EXPECT_EQ(outcome("(lambda p: (p.hold(lambda: 1), p.peek()))(k.HedgeCostTracker())"), "(1, 0.0)");
}

}  // namespace
