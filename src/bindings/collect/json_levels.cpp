// Private helper behind zorvane.data.archives: the JSON levels of an
// archive's books (its bids and asks text columns, as Arrow lays them out)
// read natively, with the interpreter lock released while they are parsed.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "collect/json_levels.hpp"
#include "bindings/collect/json_levels.hpp"
#include "bindings/registration.hpp"

namespace zv::bind {

namespace {

namespace pb = kit::pb;

// A caller's buffer (an Arrow buffer, bytes, a numpy array) held for the call.
struct Held {
  Py_buffer view{};
  bool held = false;
  explicit Held(PyObject* o) {
    if (PyObject_GetBuffer(o, &view, PyBUF_C_CONTIGUOUS) != 0) throw pb::error_already_set();
    held = true;
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (held) PyBuffer_Release(&view);
  }
  std::size_t bytes() const { return static_cast<std::size_t>(view.len); }
};

// One side's column: (validity or None, offsets, data, offset, length).
struct Side {
  std::optional<Held> validity, offsets, data;
  collect::TextColumn col;

  Side(const pb::object& spec, const char* name) {
    const std::string what(name);
    if (!pb::isinstance<pb::tuple>(spec) || pb::len(spec) != 5)
      throw pb::type_error(what + " must be (validity or None, offsets, data, offset, length)");
    const auto t = pb::reinterpret_borrow<pb::tuple>(spec);
    const auto offset = t[3].cast<std::int64_t>();
    const auto length = t[4].cast<std::int64_t>();
    if (offset < 0 || length < 0) throw pb::value_error(what + ": offset and length must not be negative");
    col.offset = static_cast<std::size_t>(offset);
    col.length = static_cast<std::size_t>(length);
    if (!t[0].is_none()) {
      validity.emplace(t[0].ptr());
      if (validity->bytes() * 8 < col.offset + col.length) throw pb::value_error(what + ": validity is too short");
      col.validity = static_cast<const std::uint8_t*>(validity->view.buf);
    }
    offsets.emplace(t[1].ptr());
    if (offsets->bytes() < (col.offset + col.length + 1) * sizeof(std::int32_t))
      throw pb::value_error(what + ": offsets are too short (int32 offsets, one more than the texts)");
    col.offsets = static_cast<const std::int32_t*>(offsets->view.buf);
    if (!t[2].is_none()) {
      data.emplace(t[2].ptr());
      col.data = static_cast<const char*>(data->view.buf);
      col.data_size = data->bytes();
    }
  }
};

}  // namespace

void register_json_levels_private(kit::Registry& reg) {
  pb::module_& m = reg.module();
  m.def(
      "_json_book_levels",
      [](const pb::object& bids, const pb::object& asks) {
        const Side b(bids, "bids");
        const Side a(asks, "asks");
        collect::BookLevelRows rows;
        std::string refused;
        {
          pb::gil_scoped_release release;
          try {
            rows = collect::read_book_levels(b.col, a.col);
          } catch (const std::invalid_argument& e) {
            refused = e.what();
          }
        }
        if (!refused.empty()) throw pb::value_error(refused);
        return pb::make_tuple(kit::array_of(std::move(rows.book)), kit::array_of(std::move(rows.side)),
                              kit::array_of(std::move(rows.price)), kit::array_of(std::move(rows.size)),
                              kit::array_of(std::move(rows.undecided)));
      },
      pb::arg("bids"), pb::arg("asks"),
      "The levels of books whose bids and asks are JSON texts (two string columns of one length, each "
      "(validity or None, int32 offsets, data, offset, length) as Arrow lays them out): (book, side 0 bid / "
      "1 ask / 2 none, price, size) arrays, each book's bids then asks in their order, a book of no level "
      "one row of side 2 and NaN, and the books left to the Python reading (a text that is not valid JSON, "
      "a level or a number not in the plain shapes), which have no rows.");
}

}  // namespace zv::bind
