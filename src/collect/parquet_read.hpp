// Flat Parquet tables of numbers and text read without Arrow: what the
// recorded book and trade files hold (plain and dictionary pages, Snappy or
// no compression, no nulls). A file laid out any other way raises
// ParquetUnread, and the caller reads it with a general library instead;
// nothing a file holds is trusted (every length and offset is checked).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "collect/column_buffers.hpp"

namespace zv::collect {

// What this reader does not read, or a file it cannot make sense of.
class ParquetUnread : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Physical types this reader gives.
enum class ParquetType : std::int8_t { Int32 = 1, Int64 = 2, Double = 5, Text = 6, Other = -1 };

struct ParquetChunk {
  int codec = 0;
  std::int64_t start = 0, bytes = 0, values = 0;
  // Statistics of numbers (Int32, Int64, Double), as doubles.
  bool has_min_max = false;
  double min = 0.0, max = 0.0;
};

struct ParquetGroup {
  std::int64_t rows = 0;
  std::vector<ParquetChunk> chunks;  // one per column
};

struct ParquetMeta {
  std::int64_t rows = 0;
  std::vector<std::string> names;  // the top-level columns
  std::vector<ParquetType> types;
  std::vector<int> max_def;  // 1: optional, 0: required
  std::vector<ParquetGroup> groups;
};

// One column of a row group: numbers in f64/i64/i32 by type, or text as
// distinct values and each row's index into them: in the read's pool, if it
// has one (column_buffers.hpp).
struct ParquetColumn {
  ParquetType type = ParquetType::Other;
  ColumnVec<double> f64;
  ColumnVec<std::int64_t> i64;
  ColumnVec<std::int32_t> i32;
  std::vector<std::string> values;
  ColumnVec<std::int32_t> codes;
};

// The file's footer. Throws ParquetUnread (not Parquet, cut short, nested
// columns) or std::system_error (cannot be opened).
ParquetMeta read_parquet_meta(const std::string& path);

// The row group's columns (indexes into meta.names), read from the file
// whose footer `meta` is. Throws ParquetUnread for a layout it does not read.
// The columns' numbers lie in blocks of `pool` (none: the C++ runtime's).
std::vector<ParquetColumn> read_parquet_group(const std::string& path, const ParquetMeta& meta, std::size_t group,
                                              const std::vector<std::size_t>& columns,
                                              const std::shared_ptr<ColumnPool>& pool = nullptr);

}  // namespace zv::collect
