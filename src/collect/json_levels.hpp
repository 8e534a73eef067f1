// Book levels written as JSON text (an archive's `bids` / `asks` columns:
// [{"price": "0.5", "size": "10"}, ...] or [["0.5", "10"], ...]) read into
// rows without a tree per text: each text is parsed by simdjson and its
// levels' numbers read in place.
//
// The reader takes only what it can read exactly as the Python reading does
// (json.loads, then float() of each price and size): numbers as JSON numbers
// or as plain decimal text. Anything else (text with spaces, "inf", NaN
// literals, a level without a price, JSON that is not valid) is left
// undecided, for the caller's Python reading to take or to refuse with its
// message, so the two never disagree on a value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zv::collect {

// A column of texts laid out as Arrow lays out a string array: a validity
// bitmap (null: every text present), int32 offsets and the bytes.
struct TextColumn {
  const std::uint8_t* validity = nullptr;
  const std::int32_t* offsets = nullptr;  // length + 1 of them, from `offset`
  const char* data = nullptr;
  std::size_t data_size = 0;  // bytes readable at `data`
  std::size_t offset = 0;     // the array's first item in the buffers
  std::size_t length = 0;

  bool null(std::size_t i) const {
    if (validity == nullptr) return false;
    const std::size_t bit = offset + i;
    return ((validity[bit >> 3] >> (bit & 7)) & 1) == 0;
  }
};

// The levels of books as rows: each book's bids then its asks in the order
// the texts give them; a book of no level one row of side 2 (NaN price and
// size); books left undecided have no row and are listed in `undecided`.
struct BookLevelRows {
  std::vector<std::int64_t> book;  // index of the book (0 .. length-1)
  std::vector<std::int32_t> side;  // 0 bid, 1 ask, 2 none
  std::vector<double> price;
  std::vector<double> size;
  std::vector<std::int64_t> undecided;
};

// Reads books whose bids and asks are the same rows of two text columns (of
// one length). Null, empty and "null" texts are sides without a level.
// Throws std::invalid_argument when the columns' buffers do not hold their
// offsets' bytes.
BookLevelRows read_book_levels(const TextColumn& bids, const TextColumn& asks);

// A number written as plain decimal text ("0.5", ".48", "-1", "2e-3"),
// exactly as Python's float() reads it; false for any other text.
bool plain_decimal(std::string_view text, double& out);

}  // namespace zv::collect
