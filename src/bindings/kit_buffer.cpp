// Binding kit, numbers through the buffer protocol (see kit_buffer.hpp).
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>

#include "bindings/kit.hpp"

namespace zv::kit {

// ---------------------------------------------------------------------------
// Held buffers

HeldBuffer& HeldBuffer::operator=(HeldBuffer&& o) noexcept {
  // Without this test a self-move would release the buffer and then mark it as no longer held.
  if (this != &o) {
    release();
    view_ = o.view_;
    held_ = o.held_;
    // The source gives up its claim here, so one PyBuffer_Release matches one PyObject_GetBuffer.
    o.held_ = false;
  }
  return *this;
}

// Can be called repeatedly: the flag drops before PyBuffer_Release, so a second call, or the one
// in move assignment after an early release, does nothing.
void HeldBuffer::release() {
  if (!held_) return;
  held_ = false;
  PyBuffer_Release(&view_);
}

// ---------------------------------------------------------------------------
// Element types

namespace {

using Kind = ElementType::Kind;

// The element a struct-module format describes; Other for anything that is
// not one plain number (records, strings, pointers, counts like "2w").
ElementType parse_format(const char* fmt, Py_ssize_t itemsize) {
  ElementType t;
  // In the buffer protocol a null format means unsigned bytes, hence "B". An empty string stays
  // empty and leaves at the size test below.
  std::string_view f = fmt ? fmt : "B";
  bool native_sizes = true;
  std::endian order = std::endian::native;
  if (!f.empty()) {
    switch (f.front()) {
      case '@': f.remove_prefix(1); break;
      case '=': native_sizes = false; f.remove_prefix(1); break;
      case '<': native_sizes = false; order = std::endian::little; f.remove_prefix(1); break;
      case '>':
      case '!': native_sizes = false; order = std::endian::big; f.remove_prefix(1); break;
      default: break;
    }
  }
  (void)native_sizes;  // the item size the exporter reports is what is read
  // Set before any early return. On a little-endian machine ">d" with item size 8 gives swapped =
  // true, then Float of size 8; "<d" gives the same with swapped = false.
  t.swapped = order != std::endian::native;
  bool complex = false;
  if (!f.empty() && f.front() == 'Z') {
    complex = true;
    f.remove_prefix(1);
  }
  // With the order mark and the 'Z' removed, one plain number is exactly one letter. Counts such
  // as "2w" and record formats are longer and leave here with no kind assigned.
  if (f.size() != 1) return t;
  const auto size = static_cast<std::uint8_t>(itemsize);
  // The exporter's item size decides the width, not the letter: 'l' is 4 bytes on some platforms
  // and 8 on others, and both are read correctly this way.
  auto is_int_size = [&] { return itemsize == 1 || itemsize == 2 || itemsize == 4 || itemsize == 8; };
  switch (f.front()) {
    case 'e':
    case 'f':
    case 'd':
      // For complex numbers the item size covers both halves, so "Zd" is accepted with 16 bytes
      // where "d" needs 8. The stored size is then that of the whole pair.
      if (itemsize == (complex ? 4 : 2) || itemsize == (complex ? 8 : 4) || itemsize == (complex ? 16 : 8)) {
        t.kind = complex ? Kind::Complex : Kind::Float;
        t.size = size;
      }
      return t;
    // A long double is read by copying it straight into this machine's own type, so its size must
    // match exactly and its bytes must already be in native order; otherwise the kind falls back
    // to Other.
    case 'g':
      t.kind = complex ? Kind::Complex : Kind::Float;
      // A long double of another byte order is not one this machine can read.
      if (!complex && (itemsize != static_cast<Py_ssize_t>(sizeof(long double)) || t.swapped)) t.kind = Kind::Other;
      t.size = size;
      return t;
    default: break;
  }
  if (complex) return t;
  switch (f.front()) {
    case 'b':
    case 'h':
    case 'i':
    case 'l':
    case 'q':
    case 'n':
      if (is_int_size()) {
        t.kind = Kind::Signed;
        t.size = size;
      }
      return t;
    case 'B':
    case 'H':
    case 'I':
    case 'L':
    case 'Q':
    case 'N':
      if (is_int_size()) {
        t.kind = Kind::Unsigned;
        t.size = size;
      }
      return t;
    case '?':
      if (itemsize == 1) {
        t.kind = Kind::Bool;
        t.size = 1;
      }
      return t;
    default: return t;
  }
}

// Copies through memcpy because an element of a strided or packed buffer need not be aligned for
// U. U is an unsigned integer, so the bytes can be swapped before they are reinterpreted as a
// signed or floating value. One-byte types have nothing to swap.
template <class U>
U load_raw(const char* p, bool swapped) {
  U u;
  std::memcpy(&u, p, sizeof(U));
  if (swapped) {
    if constexpr (sizeof(U) == 2) u = static_cast<U>(__builtin_bswap16(u));
    if constexpr (sizeof(U) == 4) u = static_cast<U>(__builtin_bswap32(u));
    if constexpr (sizeof(U) == 8) u = static_cast<U>(__builtin_bswap64(u));
  }
  return u;
}

// Widens an IEEE half exactly. Exponent 0 holds zero and subnormals, in units of 2^-24. Otherwise
// the hidden bit 0x400 is added and the scale is exp - 25: 0x3C00 has exp 15 and mant 0, so 1024 *
// 2^-10 = 1.0. Exponent 31 is infinity, or NaN when mant is nonzero.
double half_to_double(std::uint16_t h) {
  const int sign = (h >> 15) & 1;
  const int exp = (h >> 10) & 0x1f;
  const int mant = h & 0x3ff;
  double v;
  if (exp == 0)
    v = std::ldexp(static_cast<double>(mant), -24);
  else if (exp == 31)
    v = mant ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
  else
    v = std::ldexp(static_cast<double>(mant | 0x400), exp - 25);
  // The sign goes on last, so 0x8000 becomes -0.0 and 0xFC00 becomes minus infinity.
  return sign ? -v : v;
}

// Each width is loaded unsigned, swapped if needed, then cast to the signed type of the same width
// before widening. That middle cast extends the sign: the bytes of 0xFFFE at size 2 give -2, not
// 65534.
std::int64_t signed_at(const char* p, const ElementType& t) {
  switch (t.size) {
    case 1: return static_cast<std::int8_t>(load_raw<std::uint8_t>(p, false));
    case 2: return static_cast<std::int16_t>(load_raw<std::uint16_t>(p, t.swapped));
    case 4: return static_cast<std::int32_t>(load_raw<std::uint32_t>(p, t.swapped));
    default: return static_cast<std::int64_t>(load_raw<std::uint64_t>(p, t.swapped));
  }
}

std::uint64_t unsigned_at(const char* p, const ElementType& t) {
  switch (t.size) {
    case 1: return load_raw<std::uint8_t>(p, false);
    case 2: return load_raw<std::uint16_t>(p, t.swapped);
    case 4: return load_raw<std::uint32_t>(p, t.swapped);
    default: return load_raw<std::uint64_t>(p, t.swapped);
  }
}

// Written like a Python tuple: (4, 3) for two dimensions, (4,) with the trailing comma for one,
// and () for none.
std::string shape_text(const Py_buffer& v) {
  std::string s = "(";
  for (int i = 0; i < v.ndim; ++i) {
    if (i > 0) s += ", ";
    s += std::to_string(v.shape[i]);
  }
  if (v.ndim == 1) s += ",";
  return s + ")";
}

// "dtype float64" when the object carries a dtype (numpy), else the buffer's format.
std::string dtype_text(const NumericInput& in) {
  PyObject* dt = nullptr;
  // A result above 0 means the attribute exists. Absence and failure both fall through to the
  // buffer format, since this text is only part of an error message.
  if (in.described && PyObject_GetOptionalAttrString(in.described, "dtype", &dt) > 0) {
    PyObject* s = PyObject_Str(dt);
    Py_DECREF(dt);
    if (s) {
      const char* u = PyUnicode_AsUTF8(s);
      // The text is copied before s is released, because u points into memory that s owns.
      std::string out = u ? std::string("dtype ") + u : std::string();
      Py_DECREF(s);
      if (u) return out;
    }
  }
  // Drops whatever the dtype lookup or its conversion to text raised, so that it cannot get mixed
  // up with the TypeError being built.
  PyErr_Clear();
  const char* f = in.buffer.view().format;
  return std::string("buffer format '") + (f ? f : "B") + "'";
}

}  // namespace

// Expects a type that passed check_elements for Want::Real. Integers of 8 bytes can lose
// precision: a double holds whole numbers exactly up to 2^53, so 2^53 + 1 is rounded.
double element_f64(const char* p, const ElementType& t) {
  switch (t.kind) {
    case Kind::Float:
      switch (t.size) {
        case 2: return half_to_double(load_raw<std::uint16_t>(p, t.swapped));
        case 4: return static_cast<double>(std::bit_cast<float>(load_raw<std::uint32_t>(p, t.swapped)));
        case 8: return std::bit_cast<double>(load_raw<std::uint64_t>(p, t.swapped));
        // Long double elements of a size other than 2, 4 or 8 arrive here. No swap is needed, as
        // parse_format refuses swapped ones.
        default: {
          long double x;
          std::memcpy(&x, p, sizeof x);
          return static_cast<double>(x);
        }
      }
    case Kind::Signed: return static_cast<double>(signed_at(p, t));
    case Kind::Unsigned: return static_cast<double>(unsigned_at(p, t));
    case Kind::Bool: return *p ? 1.0 : 0.0;
    default: return 0.0;  // refused by check_elements
  }
}

std::int64_t element_i64(const char* p, const ElementType& t, const char*) {
  switch (t.kind) {
    case Kind::Signed: return signed_at(p, t);
    case Kind::Unsigned: {
      const std::uint64_t u = unsigned_at(p, t);
      // The test comes before the cast, which would turn 2^63 into a negative number. 2^63 - 1 is
      // the largest value let through.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw ArgError::overflow("Python int too large to convert to C long");
      return static_cast<std::int64_t>(u);
    }
    case Kind::Bool: return *p ? 1 : 0;
    default: return 0;
  }
}

std::uint64_t element_u64(const char* p, const ElementType& t, std::uint64_t max, const char*) {
  std::uint64_t u = 0;
  switch (t.kind) {
    case Kind::Signed: {
      const std::int64_t s = signed_at(p, t);
      // Negative values are refused before the cast: -1 would become 2^64 - 1, which passes the
      // range test below when max is the full 64-bit range.
      if (s < 0) throw ArgError::overflow("can't convert negative int to unsigned");
      u = static_cast<std::uint64_t>(s);
      break;
    }
    case Kind::Unsigned: u = unsigned_at(p, t); break;
    case Kind::Bool: u = *p ? 1 : 0; break;
    default: break;
  }
  // max is the largest value the caller's target can hold. With max = 255 an element of 255 passes
  // and 256 raises the overflow error.
  if (u > max) throw ArgError::overflow("out of range integral type conversion attempted");
  return u;
}

// Looks at one byte, which is the whole element only for Kind::Bool, so the type must have passed
// check_elements for Want::Bool. A nonzero byte counts as true.
bool element_bool(const char* p, const ElementType&) { return *p != 0; }

// Reads n elements into out, which must have room for them. stride is in bytes and may be
// negative, as in a reversed view. The three common native types get their own loops so that the
// kind and size are tested once per run; the rest go through element_f64 and must be real numbers.
void read_f64(const char* p, Py_ssize_t n, Py_ssize_t stride, const ElementType& t, double* out) {
  if (t.kind == Kind::Float && t.size == 8 && !t.swapped) {
    if (stride == 8) {
      // An empty run may come with null pointers, which memcpy must not be given even for zero
      // bytes.
      if (n > 0) std::memcpy(out, p, static_cast<std::size_t>(n) * 8);
      return;
    }
    for (Py_ssize_t i = 0; i < n; ++i) std::memcpy(out + i, p + i * stride, 8);
    return;
  }
  if (t.kind == Kind::Float && t.size == 4 && !t.swapped) {
    for (Py_ssize_t i = 0; i < n; ++i) {
      float f;
      std::memcpy(&f, p + i * stride, 4);
      out[i] = static_cast<double>(f);
    }
    return;
  }
  if (t.kind == Kind::Signed && t.size == 8 && !t.swapped) {
    for (Py_ssize_t i = 0; i < n; ++i) {
      std::int64_t v;
      std::memcpy(&v, p + i * stride, 8);
      out[i] = static_cast<double>(v);
    }
    return;
  }
  for (Py_ssize_t i = 0; i < n; ++i) out[i] = element_f64(p + i * stride, t);
}

// ---------------------------------------------------------------------------
// Finding the numbers of an argument

bool numeric_input(PyObject* h, const char* arg, NumericInput& in, pb::object& seq) {
  // Sets the fallback first. On true, the buffer is held in `in` and its type is parsed. On false,
  // the caller reads seq element by element; seq is h itself, or the result of __array__() once
  // that has been called.
  seq = pb::reinterpret_borrow<pb::object>(h);
  // Classes are turned away early because looking up __array__ on one can find the unbound method
  // meant for its instances.
  if (PyUnicode_Check(h) || PyType_Check(h)) return false;  // the sequence rule says what is wrong
  PyObject* src = h;
  // An object that exports a buffer is read directly; __array__() is called just for those that do
  // not.
  if (!PyObject_CheckBuffer(h)) {
    PyObject* method = nullptr;
    const int found = PyObject_GetOptionalAttrString(h, "__array__", &method);
    if (found < 0) throw pb::error_already_set();
    if (found == 0) return false;
    pb::object m = pb::reinterpret_steal<pb::object>(method);
    // Held in `in` because src and the buffer taken below refer to this new object, which might
    // have no other owner.
    in.source = pb::reinterpret_steal<pb::object>(PyObject_CallNoArgs(method));
    if (!in.source) throw pb::error_already_set();
    src = in.source.ptr();
    seq = in.source;
    if (!PyObject_CheckBuffer(src))
      throw_type_error(arg, std::string("__array__() of a '") + Py_TYPE(h)->tp_name + "' object returned a '" +
                                Py_TYPE(src)->tp_name + "' object, which is not an array");
  }
  // Asks for format, shape and strides and accepts read-only memory, so later code can rely on
  // shape and strides for each dimension. Exporters that would need suboffsets must refuse this
  // request.
  if (PyObject_GetBuffer(src, &in.buffer.view(), PyBUF_RECORDS_RO) < 0) {
    // Some exporters cannot describe every dtype as a buffer (numpy's
    // datetimes): their elements are read one by one instead.
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw pb::error_already_set();
    // The failed request left an exception set. It has to be cleared before the sequence path runs
    // more Python calls.
    PyErr_Clear();
    return false;
  }
  // Marked after the request succeeded, so a view that was never filled is not released.
  in.buffer.mark_held();
  const char* f = in.buffer.view().format;
  if (f && (std::strcmp(f, "O") == 0 || std::strcmp(f, "|O") == 0 || std::strcmp(f, "@O") == 0)) {
    // Python objects: the sequence rule converts each one.
    in.buffer.release();
    return false;
  }
  in.type = parse_format(f, in.buffer.view().itemsize);
  // Remembers the object that exported the buffer, h or the __array__() result, so that dtype_text
  // can name its dtype in errors.
  in.described = src;
  return true;
}

void check_ndim(const NumericInput& in, int ndim, const char* arg) {
  const Py_buffer& v = in.buffer.view();
  // Callers index shape and strides up to ndim without further tests, so this has to run before
  // they do.
  if (v.ndim == ndim) return;
  std::string got = "a " + std::to_string(v.ndim) + "-dimensional array";
  if (v.ndim > 0) got += " of shape " + shape_text(v);
  throw_type_error(arg, "expected a " + std::to_string(ndim) + "-dimensional array, got " + got);
}

// Decides by element type alone, never by value: for Want::Integer a float array is refused even
// if it holds only whole numbers. Bools count as 0 and 1 for real and integer arguments.
// Kind::Other breaks out of each case to the general message at the end.
void check_elements(const NumericInput& in, Want want, const char* arg) {
  const Kind k = in.type.kind;
  switch (want) {
    case Want::Real:
      if (k == Kind::Float || k == Kind::Signed || k == Kind::Unsigned || k == Kind::Bool) return;
      if (k == Kind::Complex) throw_type_error(arg, "expected an array of real numbers, got " + dtype_text(in));
      break;
    case Want::Integer:
      if (k == Kind::Signed || k == Kind::Unsigned || k == Kind::Bool) return;
      if (k == Kind::Float || k == Kind::Complex)
        throw_type_error(arg, "expected an array of integers, got " + dtype_text(in));
      break;
    case Want::Bool:
      if (k == Kind::Bool) return;
      if (k != Kind::Other) throw_type_error(arg, "expected an array of bools, got " + dtype_text(in));
      break;
  }
  throw_type_error(arg, "expected an array of numbers, got " + dtype_text(in));
}

// For a (5, 3) array the message ends in "got shape (5, 3)"; for another number of dimensions it
// names that number first.
void check_pair_columns(const NumericInput& in, const char* arg) {
  const Py_buffer& v = in.buffer.view();
  if (v.ndim == 2 && v.shape[1] == 2) return;
  std::string got = v.ndim == 2 ? "shape " + shape_text(v)
                                : "a " + std::to_string(v.ndim) + "-dimensional array" +
                                      (v.ndim > 0 ? " of shape " + shape_text(v) : std::string());
  throw_type_error(arg, "expected an array of shape (n, 2), got " + got);
}

std::vector<std::pair<double, double>> Arg<std::vector<std::pair<double, double>>>::load_pairs(NumericInput& in,
                                                                                              const char* a) {
  const Py_buffer& v = in.buffer.view();
  // Comes before the shape and type checks, so an empty one-dimensional array of whatever element
  // type gives no pairs. An empty array of shape (0, 3) is still refused by check_pair_columns.
  if (v.ndim == 1 && v.shape[0] == 0) return {};  // what an empty list becomes
  check_pair_columns(in, a);
  check_elements(in, Want::Real, a);
  std::vector<std::pair<double, double>> out(static_cast<std::size_t>(v.shape[0]));
  const char* base = static_cast<const char*>(v.buf);
  for (Py_ssize_t r = 0; r < v.shape[0]; ++r) {
    // Strides are byte steps, so row and column order both work. For float64 in row order they are
    // 16 and 8, which puts row 3 at bytes 48 and 56; for five rows in column order they are 8 and
    // 40.
    const char* row = base + r * v.strides[0];
    out[static_cast<std::size_t>(r)] = {element_f64(row, in.type), element_f64(row + v.strides[1], in.type)};
  }
  return out;
}

// Fast path for lists of plain floats and ints. It returns false with out emptied at the first
// other element, and the caller then starts again with load_sequence, which also gets to report
// bad elements.
bool load_plain_float_list(PyObject* list, std::vector<double>& out) {
  // The length is read once and items are borrowed. That holds because the type tests and
  // conversions below run no Python code that could change the list.
  const Py_ssize_t n = PyList_GET_SIZE(list);
  out.resize(static_cast<std::size_t>(n));
  double* d = out.data();
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* it = PyList_GET_ITEM(list, i);
    if (PyFloat_Check(it)) {
      // A float subclass holds its value where float does; nothing runs.
      d[i] = PyFloat_AS_DOUBLE(it);
    } else if (PyLong_CheckExact(it)) {
      const double x = PyLong_AsDouble(it);
      // -1.0 is also a valid result, so the error state has to be asked too. An int beyond the
      // range of a double, such as 10**400, raises OverflowError here.
      if (x == -1.0 && PyErr_Occurred()) throw pb::error_already_set();
      d[i] = x;
    } else {
      out.clear();
      return false;
    }
  }
  return true;
}

// Tries the cheapest route for each kind of argument: lists and tuples are converted, buffers are
// checked and then borrowed or copied, and the rest goes through load_sequence. The returned span
// owns either a vector of its own or the held buffer.
F64Span Arg<std::span<const double>>::load(PyObject* h, const char* a) {
  if (PyList_CheckExact(h)) {
    std::vector<double> out;
    if (load_plain_float_list(h, out)) return F64Span(std::move(out));
    return F64Span(load_sequence<double>(h, a));
  }
  if (PyTuple_CheckExact(h)) return F64Span(load_sequence<double>(h, a));
  NumericInput in;
  pb::object seq;
  // Uses seq and not h, so that an __array__() already called is not called a second time.
  if (!numeric_input(h, a, in, seq)) return F64Span(load_sequence<double>(seq.ptr(), a));
  check_ndim(in, 1, a);
  check_elements(in, Want::Real, a);
  const Py_buffer& v = in.buffer.view();
  const auto n = static_cast<std::size_t>(v.shape[0]);
  const bool native_f64 = in.type.kind == Kind::Float && in.type.size == 8 && !in.type.swapped;
  const bool aligned = reinterpret_cast<std::uintptr_t>(v.buf) % alignof(double) == 0;
  // The memory can be used in place only if it is a plain array of native doubles: right type and
  // byte order, aligned, and 8 bytes apart. With zero or one element the stride is never used, so
  // its value does not matter.
  if (native_f64 && aligned && (v.strides[0] == 8 || n <= 1)) {
    // The pointer and length are taken before `in` is moved into the span, which keeps the buffer
    // held while the data is in use.
    const auto* data = static_cast<const double*>(v.buf);
    return F64Span(std::move(in), data, n);
  }
  return F64Span(read_run<double>(static_cast<const char*>(v.buf), v.shape[0], v.strides[0], in, a));
}

// ---------------------------------------------------------------------------
// Results as buffers

namespace {

// The Python object behind _ArrayResult. It owns storage, which array_dealloc deletes.
struct ArrayObject {
  PyObject_HEAD
  ArrayStorage* storage;
};

// A valid address for an empty buffer.
char g_empty = 0;

void array_dealloc(PyObject* self) {
  // The type is read first because self is gone after tp_free. Instances of a heap type hold a
  // reference to it, taken by tp_alloc, and it is dropped last.
  PyTypeObject* tp = Py_TYPE(self);
  delete reinterpret_cast<ArrayObject*>(self)->storage;
  tp->tp_free(self);
  Py_DECREF(tp);
}

int array_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  ArrayStorage* s = reinterpret_cast<ArrayObject*>(self)->storage;
  // The data lies row by row, so a column-order request is refused only when the two orders
  // differ. A matrix with a single row or column, or an empty one, satisfies both.
  if (s->ndim == 2 && s->shape[0] > 1 && s->shape[1] > 1 &&
      ((flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS)) {
    PyErr_SetString(PyExc_BufferError, "the result is C-contiguous");
    return -1;
  }
  Py_ssize_t count = 1;
  // A 3 by 2 result of 8-byte items gives count 6 and a length of 48 bytes; a zero in the shape
  // gives length 0.
  for (int i = 0; i < s->ndim; ++i) count *= s->shape[i];
  // The view holds a reference to the object, so the storage outlives it even if the Python result
  // is dropped first.
  view->obj = Py_NewRef(self);
  view->buf = s->data ? s->data : &g_empty;
  view->len = count * s->itemsize;
  view->readonly = 0;
  view->itemsize = s->itemsize;
  view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>(s->format) : nullptr;
  if (flags & PyBUF_ND) {
    view->ndim = s->ndim;
    view->shape = s->shape;
  } else {
    // A consumer that did not ask for a shape sees one flat run of bytes, described by len alone.
    view->ndim = 1;
    view->shape = nullptr;
  }
  // PyBUF_STRIDES includes the PyBUF_ND bit, so the whole mask is compared; a plain bit test would
  // also answer yes to a request for the shape alone. Leaving strides null is valid because the
  // data is C-contiguous.
  view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? s->strides : nullptr;
  view->suboffsets = nullptr;
  view->internal = nullptr;
  return 0;
}

PyTypeObject* array_type() {
  // Built on first use and kept for the life of the process. If creation fails the pointer stays
  // null and the next call tries again.
  static PyTypeObject* type = nullptr;
  if (type) return type;
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(&array_dealloc)},
      {Py_bf_getbuffer, reinterpret_cast<void*>(&array_getbuffer)},
      {Py_tp_doc, const_cast<char*>("A numeric result of _zorvane held as a buffer; numpy.asarray wraps it "
                                    "without copying.")},
      {0, nullptr},
  };
  // Instantiation from Python is disallowed, so objects come from array_result, which attaches the
  // storage that array_getbuffer reads without a null test.
  static PyType_Spec spec{"_zorvane._ArrayResult", static_cast<int>(sizeof(ArrayObject)), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  PyObject* t = PyType_FromSpec(&spec);
  if (!t) throw pb::error_already_set();
  type = reinterpret_cast<PyTypeObject*>(t);
  return type;
}

// Calls asking for buffers that have not reached their function yet, and
// conversions under way: the common case (none) costs one relaxed load.
std::atomic<int> g_array_requests{0};
std::atomic<int> g_array_scopes{0};
// The request is a one-time message from call_array to the function it calls, consumed by
// take_array_request. t_array_results is the state in force during a conversion, set and restored
// by ArrayResultScope.
thread_local bool t_array_request = false;
thread_local bool t_array_results = false;

PyObject* call_array(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs < 1) {
    PyErr_SetString(PyExc_TypeError, "_call_array() takes the function to call first");
    return nullptr;
  }
  PyObject* fn = args[0];
  // Accepts built-in functions bound to this very module and refuses _call_array itself.
  if (!PyCFunction_Check(fn) || PyCFunction_GET_SELF(fn) != module ||
      PyCFunction_GET_FUNCTION(fn) == reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_array))) {
    PyErr_Format(PyExc_TypeError, "_call_array(): a '%s' object is not a function of _zorvane", Py_TYPE(fn)->tp_name);
    return nullptr;
  }
  g_array_requests.fetch_add(1, std::memory_order_relaxed);
  t_array_request = true;
  // Keyword values follow the positional ones in args, so stepping past fn and lowering the count
  // by one keeps kwnames matched to them.
  PyObject* r = PyObject_Vectorcall(fn, args + 1, static_cast<std::size_t>(nargs - 1), kwnames);
  // Cleared again in case fn failed before taking the request; a leftover flag could otherwise be
  // picked up by a later, unrelated call on this thread.
  t_array_request = false;
  g_array_requests.fetch_sub(1, std::memory_order_relaxed);
  return r;
}

PyMethodDef g_call_array_def{
    "_call_array", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_array)),
    METH_FASTCALL | METH_KEYWORDS,
    "_call_array(fn, /, *args, **kwargs)\n--\n\n"
    "Calls fn (a function of this module) with the arguments; numeric sequences and matrices in its result "
    "come back as _ArrayResult buffers instead of lists."};

}  // namespace

pb::object array_result(std::unique_ptr<ArrayStorage> storage) {
  PyTypeObject* t = array_type();
  pb::object o = fresh(t->tp_alloc(t, 0));
  // Ownership passes over after the type and the object exist. If either step above throws, the
  // unique_ptr still frees the storage.
  reinterpret_cast<ArrayObject*>(o.ptr())->storage = storage.release();
  return o;
}

bool array_results() {
  // The counter covers all threads and serves as a quick no; the thread's own flag gives the
  // actual answer. Relaxed order is enough because a thread sees its own increment.
  return g_array_scopes.load(std::memory_order_relaxed) > 0 && t_array_results;
}

// Reads and clears the request, so it applies to one function: calls made from inside that
// function do not inherit it.
bool detail::take_array_request() {
  if (g_array_requests.load(std::memory_order_relaxed) == 0) return false;
  const bool r = t_array_request;
  t_array_request = false;
  return r;
}

detail::ArrayResultScope::ArrayResultScope(bool on) : on_(on) {
  // Off, with no conversion for buffers under way anywhere: nothing to touch.
  if (!on && g_array_scopes.load(std::memory_order_relaxed) == 0) return;
  // From here the destructor has something to undo. An "off" scope inside an "on" one hides the
  // flag for its duration and then puts the old value back, so scopes must end in reverse order on
  // the thread that opened them.
  touched_ = true;
  was_ = t_array_results;
  t_array_results = on;
  if (on) g_array_scopes.fetch_add(1, std::memory_order_relaxed);
}

detail::ArrayResultScope::~ArrayResultScope() {
  if (!touched_) return;
  t_array_results = was_;
  // Only an "on" scope raised the counter, so only that one lowers it.
  if (on_) g_array_scopes.fetch_sub(1, std::memory_order_relaxed);
}

void note_array_function(pb::module_& m, const char* name) {
  PyObject* list = nullptr;
  if (PyObject_GetOptionalAttrString(m.ptr(), "_array_functions", &list) < 0) throw pb::error_already_set();
  // The first call for a module installs _call_array, _ArrayResult and the list; later calls find
  // the list and just append the name.
  if (!list) {
    pb::object fn = fresh(PyCFunction_NewEx(&g_call_array_def, m.ptr(), nullptr));
    if (PyObject_SetAttrString(m.ptr(), "_call_array", fn.ptr()) < 0) throw pb::error_already_set();
    if (PyObject_SetAttrString(m.ptr(), "_ArrayResult", reinterpret_cast<PyObject*>(array_type())) < 0)
      throw pb::error_already_set();
    list = PyList_New(0);
    if (!list || PyObject_SetAttrString(m.ptr(), "_array_functions", list) < 0) {
      Py_XDECREF(list);
      throw pb::error_already_set();
    }
  }
  // Both the lookup and PyList_New hand over a new reference, so keep can own the list in either
  // case and release it if the append fails.
  pb::object keep = pb::reinterpret_steal<pb::object>(list);
  pb::str n(name);
  if (PyList_Append(list, n.ptr()) < 0) throw pb::error_already_set();
}

}  // namespace zv::kit
