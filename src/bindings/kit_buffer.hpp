// Binding kit, numbers through the buffer protocol: included by kit.hpp (after
// its generic Arg<>/Ret<> conversions), not on its own.
//
// Arguments. Every parameter that takes numbers (std::vector of a number type,
// a matrix as std::vector<std::vector<...>>, book levels as pairs) accepts, besides a
// list or tuple:
// * any object with the buffer protocol (numpy arrays of any real dtype, in any
//   order or stride, memoryviews, array.array, bytes), converted once;
// * an object that is not a buffer but has __array__() (a pandas Series or
//   DataFrame, ...): its array is read the same way. The module imports
//   neither numpy nor pandas.
// A std::span<const double> parameter reads a contiguous native float64 buffer
// in place (no copy) and converts anything else once; it lives for the call.
// The buffer is held for the call (its exporter cannot resize meanwhile) and
// released before the call returns. An array of Python objects (numpy's
// object dtype) is read element by element as a sequence, with the sequence
// rules and texts. Bad arrays get TypeError "argument 'x': ..." naming the
// wrong number of dimensions, shape or dtype.
//
// Results. `_zorvane._call_array(fn, *args, **kwargs)` calls one of the
// module's functions so that its numeric sequences and matrices come back as
// `_zorvane._ArrayResult` objects: buffer exporters owning the C++ vector,
// which numpy.asarray wraps without copying. `_zorvane._array_functions` lists
// the functions whose result holds such sequences (found from their C++ result
// types when they are registered).
#pragma once

#include <span>

namespace zv::kit {

// ---------------------------------------------------------------------------
// Reading numbers from a buffer

// A buffer held on a caller's object for the length of one call. Released
// (with the interpreter lock held) when it goes.
class HeldBuffer {
 public:
  HeldBuffer() = default;
  HeldBuffer(HeldBuffer&& o) noexcept : view_(o.view_), held_(o.held_) { o.held_ = false; }
  HeldBuffer& operator=(HeldBuffer&& o) noexcept;
  HeldBuffer(const HeldBuffer&) = delete;
  HeldBuffer& operator=(const HeldBuffer&) = delete;
  ~HeldBuffer() { release(); }

  Py_buffer& view() { return view_; }
  const Py_buffer& view() const { return view_; }
  bool held() const { return held_; }
  void mark_held() { held_ = true; }
  void release();

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// What one element of a buffer is.
struct ElementType {
  enum class Kind : std::uint8_t { Float, Signed, Unsigned, Bool, Complex, Other };
  Kind kind = Kind::Other;
  std::uint8_t size = 0;  // bytes
  bool swapped = false;   // stored in the other byte order
};

// The numbers an argument offers through a buffer.
struct NumericInput {
  HeldBuffer buffer;
  pb::object source;  // what __array__() returned, kept alive while the buffer is held
  ElementType type;
  PyObject* described = nullptr;  // the object whose dtype error texts name
};

// Looks for numbers in `h` (not a list or tuple): its buffer, or the buffer of
// what h.__array__() returns. Returns true with `in` filled when it found a
// numeric buffer; false when `h` is to be read as a sequence, `seq` then
// naming the object to read (h itself, or an array of Python objects).
// Raises TypeError for a buffer of something that is not a number.
bool numeric_input(PyObject* h, const char* arg, NumericInput& in, pb::object& seq);

// TypeError "argument 'x': expected a {want}-dimensional array, got ..." unless
// the buffer has `ndim` dimensions.
void check_ndim(const NumericInput& in, int ndim, const char* arg);

enum class Want : std::uint8_t { Real, Integer, Bool };
// TypeError naming the dtype unless the buffer's elements can become `want`.
void check_elements(const NumericInput& in, Want want, const char* arg);

// Element i (strided) of a 1-D walk starting at `p`, as a double / signed /
// unsigned / bool; the element type was checked against what is asked.
double element_f64(const char* p, const ElementType& t);
std::int64_t element_i64(const char* p, const ElementType& t, const char* arg);  // OverflowError beyond int64
std::uint64_t element_u64(const char* p, const ElementType& t, std::uint64_t max, const char* arg);
bool element_bool(const char* p, const ElementType& t);

// n doubles from a strided run, into out.
void read_f64(const char* p, Py_ssize_t n, Py_ssize_t stride, const ElementType& t, double* out);

// A list of plain numbers (float, or int that is exactly int) converted
// without a snapshot: no element runs Python code, so the list cannot change
// under the loop. Returns false, with `out` left empty, at the first element
// that could run code (the caller then takes the snapshot path).
bool load_plain_float_list(PyObject* list, std::vector<double>& out);

template <class T>
T element_as(const char* p, const NumericInput& in, const char* arg) {
  if constexpr (std::is_same_v<T, bool>) {
    return element_bool(p, in.type);
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(element_f64(p, in.type));
  } else if constexpr (std::is_unsigned_v<T>) {
    return static_cast<T>(element_u64(p, in.type, std::numeric_limits<T>::max(), arg));
  } else {
    std::int64_t v = element_i64(p, in.type, arg);
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
      throw ArgError::overflow("out of range integral type conversion attempted");
    return static_cast<T>(v);
  }
}

template <class T>
constexpr Want want_of() {
  if constexpr (std::is_same_v<T, bool>)
    return Want::Bool;
  else if constexpr (std::is_floating_point_v<T>)
    return Want::Real;
  else
    return Want::Integer;
}

// One dimension of a 1-D or 2-D buffer into a vector.
template <class T>
std::vector<T> read_run(const char* p, Py_ssize_t n, Py_ssize_t stride, const NumericInput& in, const char* arg) {
  std::vector<T> out(static_cast<std::size_t>(n));
  if constexpr (std::is_same_v<T, double>) {
    read_f64(p, n, stride, in.type, out.data());
  } else {
    for (Py_ssize_t i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = element_as<T>(p + i * stride, in, arg);
  }
  return out;
}

template <class T>
concept Number = std::is_arithmetic_v<T>;

// Numbers: a list, a tuple, a 1-D buffer or an __array__ object.
template <Number T>
struct Arg<std::vector<T>> {
  static std::vector<T> load(PyObject* h, const char* a) {
    if constexpr (std::is_same_v<T, double>) {
      if (PyList_CheckExact(h)) {
        std::vector<double> out;
        if (load_plain_float_list(h, out)) return out;
        return load_sequence<T>(h, a);
      }
    }
    if (PyList_CheckExact(h) || PyTuple_CheckExact(h)) return load_sequence<T>(h, a);
    NumericInput in;
    pb::object seq;
    if (!numeric_input(h, a, in, seq)) return load_sequence<T>(seq.ptr(), a);
    check_ndim(in, 1, a);
    check_elements(in, want_of<T>(), a);
    const Py_buffer& v = in.buffer.view();
    return read_run<T>(static_cast<const char*>(v.buf), v.shape[0], v.strides[0], in, a);
  }
};

// Matrices given as rows: a sequence of rows (each as above), or a 2-D buffer
// or __array__ object read row by row.
template <Number T>
struct Arg<std::vector<std::vector<T>>> {
  static std::vector<std::vector<T>> load(PyObject* h, const char* a) {
    if (PyList_CheckExact(h) || PyTuple_CheckExact(h)) return load_sequence<std::vector<T>>(h, a);
    NumericInput in;
    pb::object seq;
    if (!numeric_input(h, a, in, seq)) return load_sequence<std::vector<T>>(seq.ptr(), a);
    check_ndim(in, 2, a);
    check_elements(in, want_of<T>(), a);
    const Py_buffer& v = in.buffer.view();
    std::vector<std::vector<T>> out;
    out.reserve(static_cast<std::size_t>(v.shape[0]));
    const char* base = static_cast<const char*>(v.buf);
    for (Py_ssize_t r = 0; r < v.shape[0]; ++r)
      out.push_back(read_run<T>(base + r * v.strides[0], v.shape[1], v.strides[1], in, a));
    return out;
  }
};

// Pairs of numbers (book levels): a sequence of 2-item tuples or lists, or an
// (n, 2) buffer or __array__ object.
void check_pair_columns(const NumericInput& in, const char* arg);

template <>
struct Arg<std::vector<std::pair<double, double>>> {
  static std::vector<std::pair<double, double>> load(PyObject* h, const char* a) {
    if (PyList_CheckExact(h) || PyTuple_CheckExact(h)) return load_sequence<std::pair<double, double>>(h, a);
    NumericInput in;
    pb::object seq;
    if (!numeric_input(h, a, in, seq)) return load_sequence<std::pair<double, double>>(seq.ptr(), a);
    return load_pairs(in, a);
  }
  static std::vector<std::pair<double, double>> load_pairs(NumericInput& in, const char* a);
};

// A float64 sequence read in place when the caller's buffer is contiguous
// native float64, otherwise converted once into storage of its own. Lives as
// long as the call's arguments; hands the function a std::span.
class F64Span {
 public:
  F64Span() = default;
  explicit F64Span(std::vector<double> v) : own_(std::move(v)), data_(own_.data()), size_(own_.size()) {}
  F64Span(NumericInput&& held, const double* data, std::size_t size)
      : held_(std::move(held)), data_(data), size_(size) {}
  F64Span(F64Span&& o) noexcept = default;
  F64Span& operator=(F64Span&& o) noexcept = default;

  std::span<const double> span() const { return {data_, size_}; }
  operator std::span<const double>() const { return span(); }
  bool in_place() const { return held_.buffer.held(); }

 private:
  NumericInput held_;
  std::vector<double> own_;
  const double* data_ = nullptr;
  std::size_t size_ = 0;
};

template <>
struct Arg<std::span<const double>> {
  static F64Span load(PyObject* h, const char* a);
};
// A span cannot outlive the argument that backs it: these would dangle.
template <>
struct Arg<std::optional<std::span<const double>>>;
template <>
struct Arg<std::vector<std::span<const double>>>;

// Typed like the std::vector<double> parameter it replaces: it takes the same.
template <>
struct PyType<std::span<const double>> {
  static std::string text(bool p) { return py_type<std::vector<double>>(p); }
};

// ---------------------------------------------------------------------------
// Numeric results as buffers

// True while the result of a call made through _call_array is converted.
bool array_results();

// A fresh _ArrayResult owning `data` (a C++ buffer of `count` items laid out
// C-contiguously with the given shape); `owner` frees it.
struct ArrayStorage {
  virtual ~ArrayStorage() = default;
  void* data = nullptr;
  const char* format = "d";
  Py_ssize_t itemsize = 8;
  int ndim = 1;
  Py_ssize_t shape[2] = {0, 0};
  Py_ssize_t strides[2] = {0, 0};
};
pb::object array_result(std::unique_ptr<ArrayStorage> storage);

template <Number T>
constexpr const char* buffer_format() {
  if constexpr (std::is_same_v<T, bool>) return "?";
  else if constexpr (std::is_same_v<T, float>) return "f";
  else if constexpr (std::is_same_v<T, double>) return "d";
  else if constexpr (std::is_same_v<T, long double>) return "g";
  else if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "b";
    else if constexpr (sizeof(T) == 2) return "h";
    else if constexpr (sizeof(T) == 4) return "i";
    else return "q";
  } else {
    if constexpr (sizeof(T) == 1) return "B";
    else if constexpr (sizeof(T) == 2) return "H";
    else if constexpr (sizeof(T) == 4) return "I";
    else return "Q";
  }
}

template <class T>
struct VectorStorage final : ArrayStorage {
  std::vector<T> items;
};

// A 1-D buffer result that takes the vector over (std::vector<bool> is copied
// into bytes: it has no storage of its own to hand out).
template <Number T>
pb::object array_of(std::vector<T>&& v) {
  using Item = std::conditional_t<std::is_same_v<T, bool>, std::uint8_t, T>;
  auto s = std::make_unique<VectorStorage<Item>>();
  if constexpr (std::is_same_v<T, bool>)
    s->items.assign(v.begin(), v.end());
  else
    s->items = std::move(v);
  s->data = s->items.data();
  s->format = buffer_format<T>();
  s->itemsize = sizeof(Item);
  s->ndim = 1;
  s->shape[0] = static_cast<Py_ssize_t>(s->items.size());
  s->strides[0] = sizeof(Item);
  return array_result(std::move(s));
}

// Rows of equal length as one C-contiguous 2-D buffer.
template <Number T, class Rows>
pb::object matrix_of(const Rows& rows, std::size_t cols, const char* format = buffer_format<T>()) {
  using Item = std::conditional_t<std::is_same_v<T, bool>, std::uint8_t, T>;
  auto s = std::make_unique<VectorStorage<Item>>();
  s->items.reserve(rows.size() * cols);
  for (const auto& row : rows) {
    if constexpr (requires { row.first; }) {
      s->items.push_back(row.first);
      s->items.push_back(row.second);
    } else {
      s->items.insert(s->items.end(), row.begin(), row.end());
    }
  }
  s->data = s->items.data();
  s->format = format;
  s->itemsize = sizeof(Item);
  s->ndim = 2;
  s->shape[0] = static_cast<Py_ssize_t>(rows.size());
  s->shape[1] = static_cast<Py_ssize_t>(cols);
  s->strides[0] = static_cast<Py_ssize_t>(cols * sizeof(Item));
  s->strides[1] = sizeof(Item);
  return array_result(std::move(s));
}

template <Number T>
struct Ret<std::vector<T>> {
  template <class U>
  static pb::object make(U&& v) {
    if (array_results()) return array_of<T>(std::vector<T>(std::forward<U>(v)));
    pb::object out = fresh(PyList_New(static_cast<Py_ssize_t>(v.size())));
    Py_ssize_t i = 0;
    for (auto&& item : v) PyList_SET_ITEM(out.ptr(), i++, to_py(static_cast<T>(item)).release().ptr());
    return out;
  }
};

// Rows: a 2-D buffer when they are all as long, otherwise a list of 1-D ones.
template <Number T>
struct Ret<std::vector<std::vector<T>>> {
  template <class U>
  static pb::object make(U&& v) {
    if (array_results()) {
      const std::size_t cols = v.empty() ? 0 : v.front().size();
      bool rectangular = true;
      for (const auto& row : v) rectangular = rectangular && row.size() == cols;
      if (rectangular) return matrix_of<T>(v, cols);
    }
    pb::object out = fresh(PyList_New(static_cast<Py_ssize_t>(v.size())));
    Py_ssize_t i = 0;
    for (auto&& row : v) {
      if constexpr (std::is_rvalue_reference_v<U&&>)
        PyList_SET_ITEM(out.ptr(), i++, to_py(std::move(row)).release().ptr());
      else
        PyList_SET_ITEM(out.ptr(), i++, to_py(row).release().ptr());
    }
    return out;
  }
};

// Pairs of numbers: an (n, 2) buffer.
template <>
struct Ret<std::vector<std::pair<double, double>>> {
  template <class U>
  static pb::object make(U&& v) {
    if (array_results()) return matrix_of<double>(v, 2);
    pb::object out = fresh(PyList_New(static_cast<Py_ssize_t>(v.size())));
    Py_ssize_t i = 0;
    for (const auto& item : v) PyList_SET_ITEM(out.ptr(), i++, to_py(item).release().ptr());
    return out;
  }
};

// Whether a result type holds numeric sequences (so that its function is
// listed in _array_functions).
template <class T>
struct holds_arrays : std::false_type {};
template <Number T>
struct holds_arrays<std::vector<T>> : std::true_type {};
template <Number T>
struct holds_arrays<std::vector<std::vector<T>>> : std::true_type {};
template <>
struct holds_arrays<std::vector<std::pair<double, double>>> : std::true_type {};
template <class T>
struct holds_arrays<std::optional<T>> : holds_arrays<T> {};
template <class A, class B>
struct holds_arrays<std::pair<A, B>> : std::bool_constant<holds_arrays<A>::value || holds_arrays<B>::value> {};
template <class... Ts>
struct holds_arrays<std::tuple<Ts...>> : std::bool_constant<(holds_arrays<Ts>::value || ...)> {};
template <class K, class V>
struct holds_arrays<std::map<K, V>> : holds_arrays<V> {};
template <class T>
inline constexpr bool holds_arrays_v = holds_arrays<std::remove_cvref_t<T>>::value;

// Lists `name` in the module's _array_functions (installing _call_array on
// first use).
void note_array_function(pb::module_& m, const char* name);

namespace detail {
// Whether this call was asked for through _call_array; asked once, at the
// call's entry, so that calls the conversion of its arguments makes (an
// element's __float__, __array__()) do not take the request.
bool take_array_request();

// Buffers for the numeric parts of the result while it is converted.
class ArrayResultScope {
 public:
  explicit ArrayResultScope(bool on);
  ~ArrayResultScope();
  ArrayResultScope(const ArrayResultScope&) = delete;
  ArrayResultScope& operator=(const ArrayResultScope&) = delete;

 private:
  bool on_;
  bool touched_ = false;
  bool was_ = false;
};
}  // namespace detail

}  // namespace zv::kit
