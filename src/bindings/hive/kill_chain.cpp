// KillChain: phase callbacks are Python objects. The chain stores them as
// shared C++ handles and calls them with its mutex released, so a callback
// may use the chain it was called from; every Python object (the incident
// handed to a callback, results) is built outside the chain's lock.
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "hive/kill_chain.hpp"
#include "bindings/hive/bind.hpp"
#include "bindings/hive/records.hpp"

namespace zv::bind::hive {

namespace {

namespace pb = pybind11;
using zv::hive::Incident;
using zv::hive::KillChain;
using zv::hive::Severity;

// A Python str as UTF-8; lone surrogates are written as escapes rather than
// failing. Empty optional when the text cannot be had at all.
std::optional<std::string> utf8_of(PyObject* s) {
  PyObject* bytes = PyUnicode_AsEncodedString(s, "utf-8", "backslashreplace");
  if (!bytes) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::string out(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return out;
}

// "QualName: str(value)" of a raised exception.
std::string describe(pb::error_already_set& e) {
  std::string text;
  PyObject* type = e.type().ptr();
  if (type && PyType_Check(type)) {
    PyObject* qn = PyType_GetQualName(reinterpret_cast<PyTypeObject*>(type));
    if (qn) {
      text = utf8_of(qn).value_or("<unknown>");
      Py_DECREF(qn);
    } else {
      PyErr_Clear();
      text = reinterpret_cast<PyTypeObject*>(type)->tp_name;
    }
  }
  text += ": ";
  std::optional<std::string> msg;
  if (PyObject* value = e.value().ptr()) {
    if (PyObject* s = PyObject_Str(value)) {
      msg = utf8_of(s);
      Py_DECREF(s);
    } else {
      PyErr_Clear();
    }
  }
  text += msg ? *msg : std::string("<exception str() failed>");
  return text;
}

// Calls `obj` with a fresh Incident object; a Python failure becomes a C++
// exception whose text the chain logs.
KillChain::CallbackRef wrap(pb::object obj) {
  return std::make_shared<const KillChain::Callback>([obj = std::move(obj)](const Incident& inc) {
    try {
      pb::object arg = kit::to_py(inc);
      PyObject* r = PyObject_CallOneArg(obj.ptr(), arg.ptr());
      if (!r) throw pb::error_already_set();
      Py_DECREF(r);
    } catch (pb::error_already_set& e) {
      throw std::runtime_error(describe(e));
    }
  });
}

void register_phase(kit::ClassBuilder<KillChain>& b, const char* name, const char* doc, KillChain::Phase phase) {
  b.method(name, "($self, callback)", doc, [phase](KillChain& kc, kit::Typed<"Callable[..., Any] | None"> callback) {
    // Refused here rather than failing at every incident; None stays accepted
    // (it holds the slot and is reported when the phase runs).
    if (!callback.is_none() && !PyCallable_Check(callback.ptr()))
      kit::throw_type_error("callback", std::string("'") + Py_TYPE(callback.ptr())->tp_name + "' object is not callable");
    KillChain::CallbackRef old = kc.set_callback(phase, wrap(std::move(callback)));
    // `old` is released here, after the chain's mutex: dropping the last
    // reference may run a finaliser that calls back into the chain.
    (void)old;
  });
}

}  // namespace

void bind_KillChain(kit::Registry& reg) {
  reg.add_class<KillChain>("KillChain", [](kit::ClassBuilder<KillChain>& b) {
    b.init([]() { return std::make_unique<KillChain>(); });
    register_phase(b, "on_contain", "Register a callback for the Contain phase.", KillChain::Phase::Contain);
    register_phase(b, "on_preserve", "Register a callback for the Preserve phase.", KillChain::Phase::Preserve);
    register_phase(b, "on_diagnose", "Register a callback for the Diagnose phase.", KillChain::Phase::Diagnose);
    register_phase(b, "on_remediate", "Register a callback for the Remediate phase.", KillChain::Phase::Remediate);
    register_phase(b, "on_learn", "Register a callback for the Learn phase.", KillChain::Phase::Learn);
    b.method("trigger", "($self, severity, trigger, affected_agents, pnl_impact)",
             "Trigger the 6-phase kill chain for a new incident.\n"
             "\n"
             "1. **Detect**: create incident record\n"
             "2. **Contain**: invoke on_contain callback\n"
             "3. **Preserve**: invoke on_preserve callback\n"
             "4. **Diagnose**: invoke on_diagnose callback\n"
             "5. **Remediate** (SEV1/SEV2 only): invoke on_remediate callback\n"
             "6. **Learn**: invoke on_learn callback, resolve incident",
             [](KillChain& kc, Severity severity, std::string trigger, std::vector<std::string> affected_agents,
                double pnl_impact) {
               return kc.trigger(severity, std::move(trigger), std::move(affected_agents), pnl_impact);
             });
    b.method("blacklist_genome", "($self, genome_id)", "Add a genome to the blacklist (will not be spawned again).",
             [](KillChain& kc, std::string genome_id) { kc.blacklist_genome(genome_id); });
    b.method("is_blacklisted", "($self, genome_id)", "Check if a genome is blacklisted.",
             [](KillChain& kc, std::string genome_id) { return kc.is_blacklisted(genome_id); });
    b.method("active_incidents", "($self)", "All currently active (unresolved) incidents.",
             [](KillChain& kc) { return kc.active_incidents(); });
    b.method("incident_history", "($self, limit)",
             "Recent incident history (most recent first), limited to `limit` entries.",
             [](KillChain& kc, std::uint64_t limit) { return kc.incident_history(limit); });
    b.method("critical_count", "($self, days)", "Count of SEV1/SEV2 incidents in the last `days` days.",
             [](KillChain& kc, std::uint32_t days) { return kc.critical_count(days); });
    b.method("status", "($self)", "Status snapshot.", [](KillChain& kc) -> kit::Typed<"dict[str, Any]"> {
      const KillChain::Status s = kc.status();
      pb::dict d;
      d["active_count"] = kit::to_py(s.active_count);
      d["resolved_count"] = kit::to_py(s.resolved_count);
      d["blacklisted_count"] = kit::to_py(s.blacklisted_count);
      d["callbacks_registered"] = kit::to_py(s.callbacks_registered);
      return pb::object(std::move(d));
    });
  });
}

}  // namespace zv::bind::hive
