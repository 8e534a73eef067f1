// Binding kit: the exception classes library errors raise, so that a program
// can catch them by kind. Each subclasses the built-in exception its kind
// raised before (ValueError, RuntimeError; AuthError a VenueError too), so
// existing handlers keep catching it, and messages are unchanged. They live
// in _zorvane under private names and present themselves as zorvane's, which
// exports them under the public ones.
#include "exchanges/exchange.hpp"
#include "bindings/kit.hpp"

namespace zv::kit {

namespace {

struct ErrorClasses {
  PyObject* base = nullptr;      // ZorvaneError
  PyObject* risk = nullptr;      // RiskViolation
  PyObject* config = nullptr;    // ValidationError
  PyObject* venue = nullptr;     // ExchangeError
  PyObject* order = nullptr;     // OrderError
  PyObject* unknown = nullptr;   // an order whose outcome the venue left unknown
  PyObject* market = nullptr;    // MarketNotFound
  PyObject* auth = nullptr;      // AuthError
  PyObject* internal = nullptr;  // InternalError
};

ErrorClasses* g_classes = nullptr;

PyObject* make_class(const char* name, const char* doc, std::initializer_list<PyObject*> bases) {
  PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(bases.size()));
  if (!tuple) throw pb::error_already_set();
  Py_ssize_t i = 0;
  for (PyObject* b : bases) PyTuple_SET_ITEM(tuple, i++, Py_NewRef(b));
  PyObject* cls = PyErr_NewExceptionWithDoc(name, doc, tuple, nullptr);
  Py_DECREF(tuple);
  if (!cls) throw pb::error_already_set();
  return cls;  // kept for the process
}

const ErrorClasses& classes() {
  if (!g_classes) {
    auto* c = new ErrorClasses;
    c->base = make_class("zorvane.ZorvaneError", "Base class of the errors the library raises by kind.",
                         {PyExc_Exception});
    c->risk = make_class("zorvane.RiskError",
                         "The pre-trade risk check refused an order (\"risk violation: ...\"). A ValueError.",
                         {c->base, PyExc_ValueError});
    c->config = make_class("zorvane.ConfigError",
                           "A setting was refused: a URL, key, endpoint or limit (\"validation error: ...\"). "
                           "A ValueError.",
                           {c->base, PyExc_ValueError});
    c->venue = make_class("zorvane.VenueError", "A venue failed or refused a request (\"exchange error: ...\"). "
                          "A RuntimeError.",
                          {c->base, PyExc_RuntimeError});
    c->order = make_class("zorvane.OrderError", "An order operation failed (\"order error: ...\"). A RuntimeError.",
                          {c->base, PyExc_RuntimeError});
    c->unknown = make_class("zorvane.OrderOutcomeUnknownError",
                            "The venue may have taken the order but gave no readable answer (\"order outcome "
                            "unknown\"): the order stays open under its client id until reconciliation settles it. "
                            "Both a VenueError and an OrderError.",
                            {c->venue, c->order});
    // Raised where a VenueError was before, so it stays one; str() is the
    // message itself, as for every other kind, not KeyError's quoted form.
    c->market = make_class("zorvane.MarketNotFoundError",
                           "The venue does not know the market (it answered 404 to a request about it). "
                           "A VenueError and a KeyError.",
                           {c->venue, PyExc_KeyError});
    PyObject* plain_str = PyObject_GetAttrString(PyExc_BaseException, "__str__");
    if (!plain_str) throw pb::error_already_set();
    const int set = PyObject_SetAttrString(c->market, "__str__", plain_str);
    Py_DECREF(plain_str);
    if (set < 0) throw pb::error_already_set();
    c->auth = make_class("zorvane.AuthError",
                         "A venue refused the credentials (it answered 401 or 403). A VenueError and a "
                         "PermissionError.",
                         {c->venue, PyExc_PermissionError});
    c->internal = make_class("zorvane.InternalError",
                             "The library reported an internal error (\"internal error: ...\"). A RuntimeError.",
                             {c->base, PyExc_RuntimeError});
    g_classes = c;
  }
  return *g_classes;
}

}  // namespace

void make_error_classes() { classes(); }

PyObject* error_class_for(const SdkError& e) {
  const ErrorClasses& c = classes();
  const bool runtime_kind = e.kind() == SdkError::Kind::ExchangeError || e.kind() == SdkError::Kind::OrderError;
  if (runtime_kind && dynamic_cast<const OrderOutcomeUnknown*>(&e)) return c.unknown;
  if (e.kind() == SdkError::Kind::ExchangeError && e.credentials_refused()) return c.auth;
  if (e.kind() == SdkError::Kind::ExchangeError && e.market_unknown()) return c.market;
  switch (e.kind()) {
    case SdkError::Kind::RiskViolation: return c.risk;
    case SdkError::Kind::ValidationError: return c.config;
    case SdkError::Kind::MarketNotFound: return c.market;
    case SdkError::Kind::AuthError: return c.auth;
    case SdkError::Kind::ExchangeError: return c.venue;
    case SdkError::Kind::OrderError: return c.order;
    case SdkError::Kind::InternalError: return c.internal;
  }
  return c.internal;
}

PyObject* config_error_class() { return classes().config; }

void register_error_classes(pb::module_& m) {
  const ErrorClasses& c = classes();
  const std::pair<const char*, PyObject*> rows[] = {
      {"_ZorvaneError", c.base},   {"_RiskError", c.risk},
      {"_ConfigError", c.config},  {"_VenueError", c.venue},
      {"_OrderError", c.order},    {"_OrderOutcomeUnknownError", c.unknown},
      {"_MarketNotFoundError", c.market}, {"_AuthError", c.auth},
      {"_InternalError", c.internal},
  };
  for (const auto& [name, cls] : rows)
    if (PyObject_SetAttrString(m.ptr(), name, cls) < 0) throw pb::error_already_set();
}

}  // namespace zv::kit
