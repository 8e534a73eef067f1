// Private helper behind zorvane.backtest: recorded book rows turned into the
// simulator's replay events natively (no Python per row). The builder's state
// (each market's book, prints waiting for their book) lives in a capsule the
// backtest keeps for its run.
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "collect/book_events.hpp"
#include "bindings/registration.hpp"

namespace zv::bind {

namespace {

namespace pb = kit::pb;

constexpr const char* kCapsule = "zorvane.book_events";

collect::BookEventBuilder& builder_of(const pb::object& o) {
  if (!PyCapsule_IsValid(o.ptr(), kCapsule)) throw pb::type_error("state must come from _book_events_new()");
  return *static_cast<collect::BookEventBuilder*>(PyCapsule_GetPointer(o.ptr(), kCapsule));
}

// A C-contiguous rows x cols float64 buffer taking the vector over.
pb::object matrix(std::vector<double>&& v, std::size_t rows, std::size_t cols) {
  auto s = std::make_unique<kit::VectorStorage<double>>();
  s->items = std::move(v);
  s->data = s->items.data();
  s->format = "d";
  s->itemsize = sizeof(double);
  s->ndim = 2;
  s->shape[0] = static_cast<Py_ssize_t>(rows);
  s->shape[1] = static_cast<Py_ssize_t>(cols);
  s->strides[0] = static_cast<Py_ssize_t>(cols * sizeof(double));
  s->strides[1] = sizeof(double);
  return kit::array_result(std::move(s));
}

// An integer column read in place when it is a contiguous native array of
// exactly T (what the backtest passes), converted once otherwise.
template <class T>
std::span<const T> int_column(const pb::object& h, const char* arg, kit::NumericInput& in, std::vector<T>& own) {
  pb::object seq;
  if (!PyList_CheckExact(h.ptr()) && !PyTuple_CheckExact(h.ptr()) && kit::numeric_input(h.ptr(), arg, in, seq)) {
    kit::check_ndim(in, 1, arg);
    const Py_buffer& v = in.buffer.view();
    if (in.type.kind == kit::ElementType::Kind::Signed && in.type.size == sizeof(T) && !in.type.swapped &&
        (v.strides[0] == static_cast<Py_ssize_t>(sizeof(T)) || v.shape[0] <= 1) &&
        reinterpret_cast<std::uintptr_t>(v.buf) % alignof(T) == 0)
      return {static_cast<const T*>(v.buf), static_cast<std::size_t>(v.shape[0])};
  }
  own = kit::Arg<std::vector<T>>::load(h.ptr(), arg);
  return own;
}

}  // namespace

void register_book_events_private(kit::Registry& reg) {
  pb::module_& m = reg.module();
  m.def(
      "_book_events_new",
      [] {
        auto* b = new collect::BookEventBuilder();
        PyObject* cap = PyCapsule_New(b, kCapsule, [](PyObject* c) {
          delete static_cast<collect::BookEventBuilder*>(PyCapsule_GetPointer(c, kCapsule));
        });
        if (cap == nullptr) {
          delete b;
          throw pb::error_already_set();
        }
        return pb::reinterpret_steal<pb::object>(cap);
      },
      "A fresh book-event builder (no market has a book yet).");
  m.def(
      "_book_events_build",
      [](const pb::object& state, const pb::object& ts, const pb::object& market, const pb::object& kind,
         const pb::object& side, const pb::object& price, const pb::object& size, const pb::object& msg, double start,
         std::size_t max_cells) {
        collect::BookEventBuilder& b = builder_of(state);
        if (std::isnan(start)) throw pb::value_error("start must not be NaN");
        const kit::F64Span t = kit::Arg<std::span<const double>>::load(ts.ptr(), "ts");
        const kit::F64Span p = kit::Arg<std::span<const double>>::load(price.ptr(), "price");
        const kit::F64Span s = kit::Arg<std::span<const double>>::load(size.ptr(), "size");
        kit::NumericInput mk_in, kd_in, sd_in, mg_in;
        std::vector<std::int32_t> mk_own;
        std::vector<std::int8_t> kd_own, sd_own;
        std::vector<std::int64_t> mg_own;
        const auto mk = int_column(market, "market", mk_in, mk_own);
        const auto kd = int_column(kind, "kind", kd_in, kd_own);
        const auto sd = int_column(side, "side", sd_in, sd_own);
        const auto mg = int_column(msg, "msg", mg_in, mg_own);
        collect::BookRows rows{t.span(), p.span(), s.span(), mk, kd, sd, mg};
        collect::BookEvents ev;
        try {
          ev = b.build(rows, start, max_cells);
        } catch (const std::invalid_argument& e) {
          throw pb::value_error(e.what());
        }
        const std::size_t n = ev.times.size();
        const std::size_t np = ev.prints.size() / 5;
        return pb::make_tuple(ev.rows_used, kit::array_of(std::move(ev.times)), kit::array_of(std::move(ev.markets)),
                              kit::array_of(std::move(ev.mids)), matrix(std::move(ev.bids), n, 2 * ev.bid_width),
                              matrix(std::move(ev.asks), n, 2 * ev.ask_width), matrix(std::move(ev.prints), np, 5));
      },
      pb::arg("state"), pb::arg("ts"), pb::arg("market"), pb::arg("kind"), pb::arg("side"), pb::arg("price"),
      pb::arg("size"), pb::arg("msg"), pb::arg("start"), pb::arg("max_cells"),
      "Applies book rows to the builder's books: (rows used, times, market indexes, mids, bids (n, 2k), "
      "asks (n, 2k), prints (m, 5): event index, price, size, aggressor, time).");
}

}  // namespace zv::bind
