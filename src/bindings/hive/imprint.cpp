// ImprintSystem: actions are copied in; a training run holds the system's
// lock (and the interpreter lock) for its whole length.
#include <cstdint>
#include <string>
#include <variant>

#include "hive/imprint.hpp"
#include "bindings/hive/bind.hpp"
#include "bindings/hive/records.hpp"

namespace zv::bind::hive {

namespace {

using S = zv::hive::ImprintSystem;
using zv::hive::ImprintAction;
namespace pb = kit::pb;

// Binds the imprint system, which learns from operator actions and proposes the next one. Actions
// enter through observe and record_correction, train fits the model to them, and predict_action
// and suggest query it with a new action record as context. The other calls forward directly,
// while status goes through a helper that turns a map of mixed values into a Python dict. That
// helper works on the map status has already returned, so it reads nothing from the system itself.
pb::object status_dict(const std::map<std::string, S::StatusValue>& st) {
  pb::dict d;
  for (const auto& [key, value] : st) {
    // get_if matches the alternative actually stored, so a flag reaches Python as a bool and not
    // as the integer 0 or 1. The final branch uses std::get for the nested count map; a new
    // alternative added to StatusValue needs its own branch, or std::get throws
    // std::bad_variant_access.
    if (const auto* b = std::get_if<bool>(&value))
      d[pb::str(key)] = pb::bool_(*b);
    else if (const auto* n = std::get_if<std::uint64_t>(&value))
      d[pb::str(key)] = pb::int_(*n);
    else
      d[pb::str(key)] = kit::to_py(std::get<std::map<std::string, std::uint64_t>>(value));
  }
  return d;
}

}  // namespace

void bind_ImprintSystem(kit::Registry& reg) {
  reg.add_class<S>("ImprintSystem", [](kit::ClassBuilder<S>& b) {
    const kit::Opts shared{kit::Borrow::Shared, false};
    // min_actions is the count that a plain train call requires; force=True on train sets that
    // requirement aside for one run.
    b.init([](bool enabled, std::uint64_t min_actions) { return std::make_unique<S>(enabled, min_actions); });
    b.method("observe", "($self, action)", "Record an operator action for training.",
             [](S& s, const ImprintAction& action) { s.observe(action); }, shared);
    b.method("train", "($self, force=False)",
             "Train the MLP on recorded actions. Returns training stats.\n"
             "If force=false, requires at least min_actions observations.",
             [](S& s, bool force) { return s.train(force); }, shared);
    b.method("predict_action", "($self, action)",
             "Predict the most likely action given the current context.\n"
             "Returns (action_name, confidence).",
             [](S& s, const ImprintAction& action) { return s.predict_action(action); }, shared);
    // Unlike predict_action, which returns its confidence for the caller to weigh, this applies
    // the 0.7 cut itself and can return None, so callers must test the result before using it.
    b.method("suggest", "($self, action)",
             "Suggest an action if model confidence exceeds 0.7.\n"
             "Returns None if confidence is too low or model is untrained.",
             [](S& s, const ImprintAction& action) { return s.suggest(action); }, shared);
    b.method("record_correction", "($self, action, correct_action)",
             "Record a DAgger-style correction: what the operator *should* have done.",
             [](S& s, const ImprintAction& action, std::string correct_action) {
               s.record_correction(action, correct_action);
             },
             shared);
    b.method("status", "($self)", "Return system status.", [](S& s) -> kit::Typed<"dict[str, Any]"> { return status_dict(s.status()); }, shared);
  });
}

}  // namespace zv::bind::hive
