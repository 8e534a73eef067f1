#include "collect/parquet_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <snappy.h>

namespace zv::collect {

namespace {

[[noreturn]] void unread(const std::string& why) { throw ParquetUnread(why); }

// An open file, closed when it goes.
class File {
 public:
  explicit File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), path);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { ::close(fd_); }
  std::int64_t size() const {
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0) throw std::system_error(errno, std::generic_category(), "seek");
    return end;
  }
  // Exactly n bytes at `at`, else ParquetUnread (the file is shorter than its footer says).
  void read(std::int64_t at, std::size_t n, std::uint8_t* out) const {
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(fd_, out + got, n - got, static_cast<off_t>(at + static_cast<std::int64_t>(got)));
      if (r < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "read");
      }
      if (r == 0) unread("the file is shorter than its footer says");
      got += static_cast<std::size_t>(r);
    }
  }

 private:
  int fd_;
};

// Thrift's compact protocol, read from a bounded buffer.
class Thrift {
 public:
  Thrift(const std::uint8_t* p, std::size_t n) : p_(p), end_(p + n), begin_(p) {}
  std::size_t used() const { return static_cast<std::size_t>(p_ - begin_); }

  std::uint8_t byte() {
    if (p_ >= end_) unread("the file's metadata is cut short");
    return *p_++;
  }
  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      const std::uint8_t b = byte();
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
    unread("the file's metadata holds a malformed number");
  }
  std::int64_t zigzag() {
    const std::uint64_t v = varint();
    return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
  }
  std::int32_t i32() {
    const std::int64_t v = zigzag();
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
      unread("the file's metadata holds a number out of range");
    return static_cast<std::int32_t>(v);
  }
  std::string_view binary() {
    const std::uint64_t n = varint();
    if (n > static_cast<std::uint64_t>(end_ - p_)) unread("the file's metadata is cut short");
    const std::string_view s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }

  // A struct's next field: its id and compact type (0: the struct's end).
  // Booleans are given as their value in `flag`.
  bool field(std::int16_t& last, int& id, int& type) {
    const std::uint8_t h = byte();
    if (h == 0) return false;
    type = h & 0x0f;
    const int delta = h >> 4;
    id = delta != 0 ? last + delta : static_cast<int>(zigzag());
    last = static_cast<std::int16_t>(id);
    return true;
  }
  // A list's element type and size.
  std::size_t list(int& type) {
    const std::uint8_t h = byte();
    type = h & 0x0f;
    std::uint64_t n = h >> 4;
    if (n == 15) n = varint();
    if (n > static_cast<std::uint64_t>(end_ - p_)) unread("the file's metadata holds a list longer than itself");
    return static_cast<std::size_t>(n);
  }
  void skip(int type, int depth = 0) {
    if (depth > 32) unread("the file's metadata nests too deep");
    switch (type) {
      case 1:
      case 2:
        return;  // a boolean field: its value is the type
      case 3:
        byte();
        return;
      case 4:
      case 5:
      case 6:
        varint();
        return;
      case 7:
        for (int i = 0; i < 8; ++i) byte();
        return;
      case 8:
        binary();
        return;
      case 9:
      case 10: {
        int et = 0;
        const std::size_t n = list(et);
        for (std::size_t i = 0; i < n; ++i) skip_element(et, depth + 1);
        return;
      }
      case 11: {
        const std::uint64_t n = varint();
        if (n == 0) return;
        if (n > static_cast<std::uint64_t>(end_ - p_)) unread("the file's metadata holds a map longer than itself");
        const std::uint8_t kv = byte();
        for (std::uint64_t i = 0; i < n; ++i) {
          skip_element(kv >> 4, depth + 1);
          skip_element(kv & 0x0f, depth + 1);
        }
        return;
      }
      case 12: {
        std::int16_t last = 0;
        int id = 0, t = 0;
        while (field(last, id, t)) skip(t, depth + 1);
        return;
      }
      default:
        unread("the file's metadata holds an unknown type");
    }
  }
  // A list or map element: booleans take a byte there.
  void skip_element(int type, int depth) {
    if (type == 1 || type == 2) {
      byte();
      return;
    }
    skip(type, depth);
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  const std::uint8_t* begin_;
};

double le_f64(const std::uint8_t* p) {
  double v;
  std::memcpy(&v, p, 8);
  return v;
}
std::int64_t le_i64(const std::uint8_t* p) {
  std::int64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
std::int32_t le_i32(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// A statistic's plain bytes as a number of the column's type.
bool stat_value(ParquetType type, std::string_view s, double& out) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  if (type == ParquetType::Double && s.size() == 8) {
    out = le_f64(p);
    return out == out;
  }
  if (type == ParquetType::Int64 && s.size() == 8) {
    out = static_cast<double>(le_i64(p));
    return true;
  }
  if (type == ParquetType::Int32 && s.size() == 4) {
    out = static_cast<double>(le_i32(p));
    return true;
  }
  return false;
}

void read_statistics(Thrift& t, ParquetType type, ParquetChunk& c) {
  std::string_view mn, mx, old_mn, old_mx;
  std::int16_t last = 0;
  int id = 0, ft = 0;
  while (t.field(last, id, ft)) {
    if (ft == 8 && (id == 1 || id == 2 || id == 5 || id == 6)) {
      const std::string_view v = t.binary();
      (id == 1 ? old_mx : id == 2 ? old_mn : id == 5 ? mx : mn) = v;
    } else {
      t.skip(ft);
    }
  }
  // min_value/max_value; else the older min/max (signed order: right for these types)
  if (mn.empty() && mx.empty()) mn = old_mn, mx = old_mx;
  double lo = 0, hi = 0;
  if (stat_value(type, mn, lo) && stat_value(type, mx, hi)) {
    c.has_min_max = true;
    c.min = lo;
    c.max = hi;
  }
}

ParquetChunk read_column_chunk(Thrift& t, ParquetType type) {
  ParquetChunk c;
  std::int64_t data_at = -1, dict_at = -1;
  bool meta = false;
  std::int16_t last = 0;
  int id = 0, ft = 0;
  while (t.field(last, id, ft)) {
    if (id == 1 && ft == 8) {
      t.binary();
      unread("a column chunk lies in another file");
    } else if (id == 3 && ft == 12) {
      meta = true;
      std::int16_t ml = 0;
      int mid = 0, mt = 0;
      while (t.field(ml, mid, mt)) {
        if (mid == 4 && mt == 5) {
          c.codec = t.i32();
        } else if (mid == 5 && mt == 6) {
          c.values = t.zigzag();
        } else if (mid == 7 && mt == 6) {
          c.bytes = t.zigzag();
        } else if (mid == 9 && mt == 6) {
          data_at = t.zigzag();
        } else if (mid == 11 && mt == 6) {
          dict_at = t.zigzag();
        } else if (mid == 12 && mt == 12) {
          read_statistics(t, type, c);
        } else {
          t.skip(mt);
        }
      }
    } else {
      t.skip(ft);
    }
  }
  if (!meta || data_at < 0 || c.bytes < 0 || c.values < 0) unread("a column chunk without its metadata");
  // Some writers put 0 for no dictionary page: the chunk starts at its first page either way.
  c.start = dict_at > 0 && dict_at < data_at ? dict_at : data_at;
  return c;
}

// --- values -------------------------------------------------------------------------------------

// A packed run's values from its start, none taken as a block: hybrid's default.
struct NoBlock {
  std::size_t operator()(const std::uint8_t*, std::size_t, std::size_t) const { return 0; }
};

// Reads the RLE / bit-packed hybrid runs of `bits`-wide values from [p, end),
// calling put(value, count) for each run of one value and put_each(value)
// for packed ones, until n values are given. block(p, avail, take), at each
// packed run (avail bytes from p, take values wanted), may give the run's
// first values itself, a whole number of groups of 8: it returns how many.
template <class Run, class Each, class Block = NoBlock>
void hybrid(const std::uint8_t* p, const std::uint8_t* end, int bits, std::size_t n, Run&& run, Each&& each,
            Block&& block = Block{}) {
  if (bits < 0 || bits > 32) unread("a page's values are wider than 32 bits");
  const std::uint64_t mask = bits == 0 ? 0 : (bits == 32 ? 0xffffffffull : ((1ull << bits) - 1));
  const std::size_t width = static_cast<std::size_t>((bits + 7) / 8);
  std::size_t done = 0;
  while (done < n) {
    std::uint64_t h = 0;
    for (int shift = 0;; shift += 7) {
      if (p >= end || shift > 35) unread("a page's levels or indexes are cut short");
      const std::uint8_t b = *p++;
      h |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) break;
    }
    if (h & 1) {
      const std::uint64_t groups = h >> 1;
      const std::uint64_t bytes = groups * static_cast<std::uint64_t>(bits);
      if (groups == 0 || bytes > static_cast<std::uint64_t>(end - p)) unread("a page's packed values are cut short");
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(groups * 8, n - done));
      // Each value from an 8-byte load at its first byte while 8 bytes are there (the page's,
      // read past the run), the rest a byte at a time.
      const auto avail = static_cast<std::uint64_t>(end - p);
      std::size_t i = block(p, static_cast<std::size_t>(avail), take);
      if (avail >= 8) {
        const std::uint64_t fast = std::min<std::uint64_t>(take, ((avail - 8) * 8) / std::max(bits, 1) + 1);
        for (; i < fast; ++i) {
          const std::uint64_t bit = static_cast<std::uint64_t>(i) * static_cast<std::uint64_t>(bits);
          std::uint64_t word;
          std::memcpy(&word, p + (bit >> 3), 8);
          each(static_cast<std::uint32_t>((word >> (bit & 7)) & mask));
        }
      }
      std::uint64_t acc = 0;
      int have = 0;
      const std::uint8_t* q = p + ((static_cast<std::uint64_t>(i) * static_cast<std::uint64_t>(bits)) >> 3);
      const int skip = static_cast<int>((static_cast<std::uint64_t>(i) * static_cast<std::uint64_t>(bits)) & 7);
      if (skip != 0) {
        acc = static_cast<std::uint64_t>(*q++) >> skip;
        have = 8 - skip;
      }
      for (; i < take; ++i) {
        while (have < bits) {
          acc |= static_cast<std::uint64_t>(*q++) << have;
          have += 8;
        }
        each(static_cast<std::uint32_t>(acc & mask));
        acc >>= bits;
        have -= bits;
      }
      p += bytes;
      done += take;
    } else {
      const std::uint64_t count = h >> 1;
      if (width > static_cast<std::size_t>(end - p)) unread("a page's repeated value is cut short");
      std::uint32_t v = 0;
      for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
      p += width;
      if (count == 0) continue;
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(count, n - done));
      run(v, take);
      done += take;
    }
  }
}

// A thread's buffers for what a read decodes on the way (its own: reads run on several threads).
// Sized without zeroing: each is written before it is read.
struct Scratch {
  ColumnVec<std::uint8_t> chunk, page;
  ColumnVec<double> dict_f64;
  ColumnVec<std::int64_t> dict_i64;
  ColumnVec<std::int32_t> dict_i32, dict_text;
  // What a read of a huge file leaves behind is not kept for the thread's life.
  template <class V>
  static void drop_huge(V& v) {
    constexpr std::size_t kKeep = std::size_t{64} << 20;
    if (v.capacity() * sizeof(typename V::value_type) > kKeep) V().swap(v);
  }
  void trim() {
    drop_huge(chunk);
    drop_huge(page);
    drop_huge(dict_f64);
    drop_huge(dict_i64);
    drop_huge(dict_i32);
    drop_huge(dict_text);
  }
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// One column chunk's values being gathered.
struct Gather {
  Gather(ParquetType t, int def, ParquetColumn& o, std::size_t rows) : type(t), max_def(def), out(o), want(rows) {}
  ParquetType type;
  int max_def;
  ParquetColumn& out;
  std::size_t filled = 0, want = 0;
  // The chunk's dictionary: numbers as 8-byte (or 4) values, text as indexes into out.values.
  // The dictionaries: this thread's scratch (kept from chunk to chunk: a fresh megabyte each time
  // would be the kernel's to zero, page by page).
  ColumnVec<double>& dict_f64 = scratch().dict_f64;
  ColumnVec<std::int64_t>& dict_i64 = scratch().dict_i64;
  ColumnVec<std::int32_t>& dict_i32 = scratch().dict_i32;
  ColumnVec<std::int32_t>& dict_text = scratch().dict_text;
  bool has_dict = false;
  std::unordered_map<std::string, std::int32_t> seen;
  // The width the padded dictionary (padded_table) was last made for, for this chunk's dictionary.
  int padded_bits = -1;

  std::int32_t text_code(std::string_view s) {
    auto it = seen.find(std::string(s));
    if (it != seen.end()) return it->second;
    const auto code = static_cast<std::int32_t>(out.values.size());
    out.values.emplace_back(s);
    seen.emplace(std::string(s), code);
    return code;
  }

  // PLAIN values: n of them from [p, end) into the dictionary (to_dict) or the output.
  void plain(const std::uint8_t* p, const std::uint8_t* end, std::size_t n, bool to_dict) {
    const auto room = static_cast<std::size_t>(end - p);
    switch (type) {
      case ParquetType::Double:
      case ParquetType::Int64: {
        if (n > room / 8) unread("a page's values are cut short");
        if (type == ParquetType::Double) {
          auto& v = to_dict ? dict_f64 : out.f64;
          const std::size_t at = to_dict ? 0 : filled;
          if (to_dict) v.resize(n);
          std::memcpy(v.data() + at, p, n * 8);
        } else {
          auto& v = to_dict ? dict_i64 : out.i64;
          const std::size_t at = to_dict ? 0 : filled;
          if (to_dict) v.resize(n);
          std::memcpy(v.data() + at, p, n * 8);
        }
        break;
      }
      case ParquetType::Int32: {
        if (n > room / 4) unread("a page's values are cut short");
        auto& v = to_dict ? dict_i32 : out.i32;
        const std::size_t at = to_dict ? 0 : filled;
        if (to_dict) v.resize(n);
        std::memcpy(v.data() + at, p, n * 4);
        break;
      }
      case ParquetType::Text: {
        if (n > room / 4) unread("a page's text is cut short");  // each value has its length at least
        if (to_dict) dict_text.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
          if (end - p < 4) unread("a page's text is cut short");
          const auto len = static_cast<std::uint32_t>(le_i32(p));
          p += 4;
          if (len > static_cast<std::size_t>(end - p)) unread("a page's text is cut short");
          const std::int32_t code = text_code({reinterpret_cast<const char*>(p), len});
          p += len;
          (to_dict ? dict_text[i] : out.codes[filled + i]) = code;
        }
        break;
      }
      default:
        unread("a column of a type this reader does not read");
    }
    if (!to_dict) filled += n;
  }

  // Whole groups of 8 packed `Bits`-wide indexes from p (avail bytes there), up to `take` values,
  // each written to o as look(index): an 8-byte load at a place known when compiled, while the last
  // value of a group has 8 bytes there to load. Returns the values given.
  template <int Bits, class T, class Look>
  static std::size_t unpack_groups(const std::uint8_t* p, std::size_t avail, std::size_t take, T*& o, Look& look) {
    constexpr std::size_t kLastByte = (7 * Bits) / 8;
    constexpr std::uint64_t kMask = (std::uint64_t{1} << Bits) - 1;
    if (avail < kLastByte + 8) return 0;
    const std::size_t groups = std::min(take / 8, (avail - kLastByte - 8) / Bits + 1);
    T* w = o;
    for (std::size_t g = 0; g < groups; ++g) {
      const std::uint8_t* q = p + g * Bits;
#pragma GCC unroll 8
      for (int j = 0; j < 8; ++j) {
        std::uint64_t word;
        std::memcpy(&word, q + (j * Bits) / 8, 8);
        w[j] = look(static_cast<std::uint32_t>((word >> ((j * Bits) % 8)) & kMask));
      }
      w += 8;
    }
    o = w;
    return groups * 8;
  }
  // unpack_groups at a width known when running, 1 to Max (none given past it: value by value).
  template <int Max, class T, class Look>
  static std::size_t unpack_by_width(int bits, const std::uint8_t* p, std::size_t avail, std::size_t take, T*& o,
                                     Look look) {
    return [&]<int... B>(std::integer_sequence<int, B...>) {
      std::size_t got = 0;
      (void)((bits == B + 1 && (got = unpack_groups<B + 1>(p, avail, take, o, look), true)) || ...);
      return got;
    }(std::make_integer_sequence<int, Max>{});
  }
  // Dictionaries this narrow are padded (a few thousand items at most).
  static constexpr int kPadBits = 12;
  // This thread's padded dictionary of items T (made again for each chunk, see padded_bits).
  template <class T>
  static ColumnVec<T>& padded_table() {
    thread_local ColumnVec<T> table;
    return table;
  }

  // Dictionary indexes: n of them from [p, end) (the bit width first).
  void indexed(const std::uint8_t* p, const std::uint8_t* end, std::size_t n) {
    if (!has_dict) unread("a dictionary page's indexes without its dictionary");
    if (p >= end) unread("a page's indexes are cut short");
    const int bits = *p++;
    const std::size_t size = type == ParquetType::Double  ? dict_f64.size()
                             : type == ParquetType::Int64 ? dict_i64.size()
                             : type == ParquetType::Int32 ? dict_i32.size()
                                                          : dict_text.size();
    auto fill = [&](auto& dst, const auto& dict) {
      auto* o = dst.data() + filled;
      bool bad = false;
      hybrid(
          p, end, bits, n,
          [&](std::uint32_t v, std::size_t k) {
            if (v >= size) unread("a page's index is past its dictionary");
            std::fill(o, o + k, dict[v]);
            o += k;
          },
          [&](std::uint32_t v) {
            if (v >= size) unread("a page's index is past its dictionary");
            *o++ = dict[v];
          },
          [&](const std::uint8_t* q, std::size_t avail, std::size_t take) -> std::size_t {
            if (size == 0 || size > std::numeric_limits<std::uint32_t>::max()) return 0;
            if (bits <= kPadBits) {
              using T = std::remove_cvref_t<decltype(dict[0])>;
              const std::size_t full = std::size_t{1} << bits;
              const T* table = dict.data();  // every index the width holds is in it
              if (size < full) {
                ColumnVec<T>& padded = padded_table<T>();
                if (padded_bits != bits) {
                  // the dictionary, then its first item up to 2**bits: an index past it reads
                  // that, and is refused by the largest index below
                  padded.resize(full);
                  std::copy_n(dict.data(), size, padded.data());
                  std::fill(padded.data() + size, padded.data() + full, dict[0]);
                  padded_bits = bits;
                }
                table = padded.data();
              }
              // every index the width holds reads one: no test a value, the largest checked after
              std::uint32_t hi = 0;
              const std::size_t got = unpack_by_width<kPadBits>(bits, q, avail, take, o, [&](std::uint32_t v) {
                hi = std::max(hi, v);
                return table[v];
              });
              if (got != 0 && hi >= size) unread("a page's index is past its dictionary");
              return got;
            }
            // an index past the dictionary reads the first item and is refused after: no branch a value
            const auto* d = dict.data();
            const auto n_items = static_cast<std::uint32_t>(size);
            const std::size_t got = unpack_by_width<16>(bits, q, avail, take, o, [&](std::uint32_t v) {
              const bool in = v < n_items;
              bad |= !in;
              return d[in ? v : 0];
            });
            if (bad) unread("a page's index is past its dictionary");
            return got;
          });
    };
    switch (type) {
      case ParquetType::Double:
        fill(out.f64, dict_f64);
        break;
      case ParquetType::Int64:
        fill(out.i64, dict_i64);
        break;
      case ParquetType::Int32:
        fill(out.i32, dict_i32);
        break;
      case ParquetType::Text:
        fill(out.codes, dict_text);
        break;
      default:
        unread("a column of a type this reader does not read");
    }
    filled += n;
  }

  // A page's values in `encoding`.
  void values(int encoding, const std::uint8_t* p, const std::uint8_t* end, std::size_t n) {
    if (n > want - filled) unread("a column chunk holds more values than its row group's rows");
    if (encoding == 0) {
      plain(p, end, n, false);
    } else if (encoding == 2 || encoding == 8) {
      indexed(p, end, n);
    } else {
      unread("a page in an encoding this reader does not read");
    }
  }
};

// Definition levels of n values from [p, end) (bit width 1): whether all are defined.
bool all_defined(const std::uint8_t* p, const std::uint8_t* end, std::size_t n) {
  bool all = true;
  hybrid(
      p, end, 1, n, [&](std::uint32_t v, std::size_t) { all = all && v == 1; },
      [&](std::uint32_t v) { all = all && v == 1; });
  return all;
}

struct PageHeader {
  int type = -1;
  std::int32_t uncompressed = -1, compressed = -1;
  std::int32_t values = -1, encoding = -1;
  // data page v2
  std::int32_t nulls = 0, def_bytes = 0, rep_bytes = 0;
  bool compressed_v2 = true;
};

PageHeader read_page_header(Thrift& t) {
  PageHeader h;
  std::int16_t last = 0;
  int id = 0, ft = 0;
  while (t.field(last, id, ft)) {
    if (id == 1 && ft == 5) {
      h.type = t.i32();
    } else if (id == 2 && ft == 5) {
      h.uncompressed = t.i32();
    } else if (id == 3 && ft == 5) {
      h.compressed = t.i32();
    } else if ((id == 5 || id == 7 || id == 8) && ft == 12) {
      std::int16_t l2 = 0;
      int i2 = 0, t2 = 0;
      while (t.field(l2, i2, t2)) {
        if (i2 == 1 && t2 == 5) {
          h.values = t.i32();
        } else if (id == 5 && i2 == 2 && t2 == 5) {
          h.encoding = t.i32();
        } else if (id == 5 && (i2 == 3 || i2 == 4) && t2 == 5) {
          if (t.i32() != 3) unread("a page's levels in an encoding this reader does not read");
        } else if (id == 7 && i2 == 2 && t2 == 5) {
          h.encoding = t.i32();
        } else if (id == 8 && i2 == 2 && t2 == 5) {
          h.nulls = t.i32();
        } else if (id == 8 && i2 == 4 && t2 == 5) {
          h.encoding = t.i32();
        } else if (id == 8 && i2 == 5 && t2 == 5) {
          h.def_bytes = t.i32();
        } else if (id == 8 && i2 == 6 && t2 == 5) {
          h.rep_bytes = t.i32();
        } else if (id == 8 && i2 == 7 && (t2 == 1 || t2 == 2)) {
          h.compressed_v2 = t2 == 1;
        } else {
          t.skip(t2);
        }
      }
    } else {
      t.skip(ft);
    }
  }
  if (h.uncompressed < 0 || h.compressed < 0) unread("a page header without its sizes");
  return h;
}

// Snappy's expansion bound: no element of its format gives more than 64 bytes from 2 (a copy's tag
// and offset), so a page claiming more than this from its bytes is malformed, and refused before
// its buffer is sized from the claim.
constexpr std::size_t kSnappyMaxRatio = 32;

// The page's bytes as written (codec 0) or Snappy's, decompressed into `buf`.
std::pair<const std::uint8_t*, const std::uint8_t*> page_bytes(int codec, const std::uint8_t* p, std::size_t n,
                                                              std::size_t expect, ColumnVec<std::uint8_t>& buf) {
  if (codec == 0) return {p, p + n};
  if (codec != 1) unread("a column compressed in a way this reader does not read");
  const auto* in = reinterpret_cast<const char*>(p);
  std::size_t len = 0;
  if (!snappy::GetUncompressedLength(in, n, &len)) unread("a compressed page is malformed");
  if (len != expect) unread("a page decompresses to another size than its header says");
  if (len > n * kSnappyMaxRatio + 64) unread("a compressed page is malformed");
  // Grown, never shrunk from page to page (growing does not zero it either: the library writes it all).
  if (buf.size() < len) buf.resize(len);
  // The library checks every tag against both buffers and that the output comes out exactly `len` long.
  char none = 0;  // where an empty page "goes": the library still reads its tags
  if (!snappy::RawUncompress(in, n, len != 0 ? reinterpret_cast<char*>(buf.data()) : &none))
    unread("a compressed page is malformed");
  return {buf.data(), buf.data() + len};
}

}  // namespace

ParquetMeta read_parquet_meta(const std::string& path) {
  File f(path);
  const std::int64_t size = f.size();
  if (size < 12) unread("not a Parquet file (too short)");
  std::uint8_t tail[8];
  f.read(size - 8, 8, tail);
  if (std::memcmp(tail + 4, "PAR1", 4) != 0) unread("not a Parquet file (no PAR1 at its end)");
  const auto footer = static_cast<std::uint32_t>(le_i32(tail));
  if (footer == 0 || static_cast<std::int64_t>(footer) > size - 12) unread("the footer is longer than the file");
  std::vector<std::uint8_t> buf(footer);
  f.read(size - 8 - footer, footer, buf.data());
  Thrift t(buf.data(), buf.size());
  ParquetMeta m;
  bool schema = false;
  std::int16_t last = 0;
  int id = 0, ft = 0;
  while (t.field(last, id, ft)) {
    if (id == 2 && ft == 9) {
      schema = true;
      int et = 0;
      const std::size_t n = t.list(et);
      if (et != 12 || n == 0) unread("the file's schema is malformed");
      for (std::size_t i = 0; i < n; ++i) {
        int type = -1, rep = 0, converted = -1, logical = -1;
        bool plain_int = true;  // an integer annotation, if any, says signed 32 or 64 bits
        std::int32_t children = 0;
        std::string name;
        std::int16_t sl = 0;
        int sid = 0, st = 0;
        while (t.field(sl, sid, st)) {
          if (sid == 1 && st == 5) {
            type = t.i32();
          } else if (sid == 3 && st == 5) {
            rep = t.i32();
          } else if (sid == 4 && st == 8) {
            name = std::string(t.binary());
          } else if (sid == 5 && st == 5) {
            children = t.i32();
          } else if (sid == 6 && st == 5) {
            converted = t.i32();
          } else if (sid == 10 && st == 12) {
            // a union: the member set is the one field
            std::int16_t ll = 0;
            int lid = 0, lt = 0;
            while (t.field(ll, lid, lt)) {
              logical = lid;
              if (lid == 10 && lt == 12) {  // an integer: its width and sign
                std::int16_t il = 0;
                int iid = 0, it = 0;
                int bits = 0;
                bool sign = false;
                while (t.field(il, iid, it)) {
                  if (iid == 1 && it == 3) {
                    bits = static_cast<std::int8_t>(t.byte());
                  } else if (iid == 2 && (it == 1 || it == 2)) {
                    sign = it == 1;
                  } else {
                    t.skip(it);
                  }
                }
                plain_int = sign && (bits == 32 || bits == 64);
              } else {
                t.skip(lt);
              }
            }
          } else {
            t.skip(st);
          }
        }
        if (i == 0) {
          if (children < 0 || static_cast<std::size_t>(children) != n - 1) unread("nested columns");
          continue;
        }
        if (children != 0 || rep == 2) unread("nested or repeated columns");
        m.names.push_back(std::move(name));
        // Only what reads as plain numbers or UTF-8 text: any other annotation (times, decimals,
        // unsigned or narrow integers, bytes) means something else to the general reader.
        ParquetType kind = ParquetType::Other;
        if (type == 6 && (converted == 0 || converted == -1) && (logical == 1 || (logical == -1 && converted == 0)))
          kind = ParquetType::Text;
        else if (type == 5 && converted == -1 && logical == -1)
          kind = ParquetType::Double;
        else if ((type == 1 || type == 2) && (converted == -1 || converted == 17 || converted == 18) &&
                 (logical == -1 || (logical == 10 && plain_int)))
          kind = static_cast<ParquetType>(type);
        m.types.push_back(kind);
        m.max_def.push_back(rep == 1 ? 1 : 0);
      }
    } else if (id == 3 && ft == 6) {
      m.rows = t.zigzag();
    } else if (id == 4 && ft == 9) {
      int et = 0;
      const std::size_t n = t.list(et);
      if (et != 12) unread("the file's row groups are malformed");
      if (!schema) unread("row groups before the schema");
      for (std::size_t g = 0; g < n; ++g) {
        ParquetGroup grp;
        bool rows = false;
        std::int16_t gl = 0;
        int gid = 0, gt = 0;
        while (t.field(gl, gid, gt)) {
          if (gid == 1 && gt == 9) {
            int ct = 0;
            const std::size_t nc = t.list(ct);
            if (ct != 12 || nc != m.names.size()) unread("a row group's columns are not the schema's");
            for (std::size_t c = 0; c < nc; ++c) grp.chunks.push_back(read_column_chunk(t, m.types[c]));
          } else if (gid == 3 && gt == 6) {
            grp.rows = t.zigzag();
            rows = true;
          } else {
            t.skip(gt);
          }
        }
        if (!rows || grp.rows < 0 || grp.chunks.size() != m.names.size()) unread("a row group is malformed");
        m.groups.push_back(std::move(grp));
      }
    } else {
      t.skip(ft);
    }
  }
  if (!schema) unread("the file has no schema");
  std::int64_t sum = 0;
  for (const auto& g : m.groups)
    if (__builtin_add_overflow(sum, g.rows, &sum)) unread("the row groups' rows do not add up to the file's");
  if (sum != m.rows || m.rows < 0) unread("the row groups' rows do not add up to the file's");
  return m;
}

// Rows any column chunk may have, however few its bytes; beyond, at most this many values a byte
// of the chunk (runs of one value packed far tighter are rare, and pyarrow reads them).
constexpr std::int64_t kRowsAnyChunk = std::int64_t{1} << 22;
constexpr std::int64_t kValuesPerByte = 64;

std::vector<ParquetColumn> read_parquet_group(const std::string& path, const ParquetMeta& meta, std::size_t group,
                                              const std::vector<std::size_t>& columns,
                                              const std::shared_ptr<ColumnPool>& pool) {
  if (group >= meta.groups.size()) throw std::out_of_range("no such row group");
  const ParquetGroup& g = meta.groups[group];
  // Beyond this, a row group is the general reader's (its columns would not fit in memory here)
  if (g.rows > (std::int64_t{1} << 31)) unread("a row group larger than this reader reads");
  const auto rows = static_cast<std::size_t>(g.rows);
  File f(path);
  const std::int64_t size = f.size();
  std::vector<ParquetColumn> out(columns.size());
  Scratch& sc = scratch();
  ColumnVec<std::uint8_t>& chunk = sc.chunk;
  ColumnVec<std::uint8_t>& page = sc.page;
  struct Trim {
    Scratch& s;
    ~Trim() { s.trim(); }
  } trim{sc};
  for (std::size_t k = 0; k < columns.size(); ++k) {
    const std::size_t c = columns[k];
    if (c >= meta.names.size()) throw std::out_of_range("no such column");
    const ParquetType type = meta.types[c];
    if (type == ParquetType::Other) unread("a column of a type this reader does not read");
    const ParquetChunk& ch = g.chunks[c];
    if (ch.values != g.rows) unread("a column chunk's values are not its row group's rows");
    if (ch.start < 4 || ch.bytes > size - ch.start) unread("a column chunk lies outside the file");
    // The columns are sized from the row count before any page is read: a count far beyond what the
    // chunk's bytes hold (a few values a byte, or runs of one value) is the general reader's to judge.
    if (g.rows > kRowsAnyChunk && g.rows / kValuesPerByte > ch.bytes)
      unread("a row group with more rows than its columns' bytes hold");
    ParquetColumn& col = out[k];
    col.type = type;
    if (pool) {
      col.f64 = ColumnVec<double>(ColumnAllocator<double>(pool));
      col.i64 = ColumnVec<std::int64_t>(ColumnAllocator<std::int64_t>(pool));
      col.i32 = ColumnVec<std::int32_t>(ColumnAllocator<std::int32_t>(pool));
      col.codes = ColumnVec<std::int32_t>(ColumnAllocator<std::int32_t>(pool));
    }
    switch (type) {
      case ParquetType::Double:
        col.f64.resize(rows);
        break;
      case ParquetType::Int64:
        col.i64.resize(rows);
        break;
      case ParquetType::Int32:
        col.i32.resize(rows);
        break;
      default:
        col.codes.resize(rows);
    }
    chunk.resize(static_cast<std::size_t>(ch.bytes));
    f.read(ch.start, chunk.size(), chunk.data());
    Gather gather(type, meta.max_def[c], col, rows);
    std::size_t at = 0;
    while (gather.filled < rows) {
      if (at >= chunk.size()) unread("a column chunk ends before its values do");
      Thrift t(chunk.data() + at, chunk.size() - at);
      const PageHeader h = read_page_header(t);
      at += t.used();
      if (static_cast<std::size_t>(h.compressed) > chunk.size() - at) unread("a page is longer than its chunk");
      const std::uint8_t* body = chunk.data() + at;
      at += static_cast<std::size_t>(h.compressed);
      if (h.type == 2) {  // the dictionary
        if (gather.has_dict || h.values < 0 || (h.encoding != 0 && h.encoding != 2))
          unread("a dictionary page this reader does not read");
        auto [p, e] = page_bytes(ch.codec, body, static_cast<std::size_t>(h.compressed),
                                 static_cast<std::size_t>(h.uncompressed), page);
        gather.plain(p, e, static_cast<std::size_t>(h.values), true);
        gather.has_dict = true;
      } else if (h.type == 0) {  // a data page
        if (h.values < 0) unread("a data page without its count");
        const auto n = static_cast<std::size_t>(h.values);
        auto [p, e] = page_bytes(ch.codec, body, static_cast<std::size_t>(h.compressed),
                                 static_cast<std::size_t>(h.uncompressed), page);
        if (gather.max_def > 0) {
          if (e - p < 4) unread("a page's levels are cut short");
          const auto len = static_cast<std::uint32_t>(le_i32(p));
          p += 4;
          if (len > static_cast<std::size_t>(e - p)) unread("a page's levels are cut short");
          if (!all_defined(p, p + len, n)) unread("a column with nulls");
          p += len;
        }
        gather.values(h.encoding, p, e, n);
      } else if (h.type == 3) {  // a data page, version 2
        if (h.values < 0 || h.nulls != 0) unread("a column with nulls");
        if (h.def_bytes < 0 || h.rep_bytes < 0 ||
            static_cast<std::int64_t>(h.def_bytes) + h.rep_bytes > h.compressed ||
            static_cast<std::int64_t>(h.def_bytes) + h.rep_bytes > h.uncompressed)
          unread("a page's levels are longer than the page");
        const auto levels = static_cast<std::size_t>(h.def_bytes + h.rep_bytes);
        const std::uint8_t* vb = body + levels;
        const std::size_t vn = static_cast<std::size_t>(h.compressed) - levels;
        const std::uint8_t *p = vb, *e = vb + vn;
        if (h.compressed_v2) {
          std::tie(p, e) = page_bytes(ch.codec, vb, vn, static_cast<std::size_t>(h.uncompressed) - levels, page);
        }
        gather.values(h.encoding, p, e, static_cast<std::size_t>(h.values));
      }
      // index pages and any other kind: skipped
    }
  }
  return out;
}

}  // namespace zv::collect
