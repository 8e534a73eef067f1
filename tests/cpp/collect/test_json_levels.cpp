// An archive book's JSON levels read natively: numbers as the correctly
// rounded reading gives them (its quick path included), and what the reader
// cannot read exactly left undecided rather than guessed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "collect/json_levels.hpp"

namespace zv::collect {

TEST(JsonLevels, PlainDecimalsReadAsTheCorrectlyRoundedReadingDoes) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    // Prices and sizes as venues write them, and mantissas at the edges of the quick path.
    const std::uint64_t m = i % 3 == 0 ? rng() % 10000 : i % 3 == 1 ? (std::uint64_t{1} << 53) - rng() % 4 : rng();
    const int places = static_cast<int>(rng() % 25);
    std::string digits = std::to_string(m);
    while (static_cast<int>(digits.size()) <= places) digits.insert(0, "0");
    std::string text = digits.substr(0, digits.size() - places) + "." + digits.substr(digits.size() - places);
    if (rng() % 4 == 0) text += "e" + std::to_string(static_cast<int>(rng() % 40) - 20);
    if (rng() % 5 == 0) text.insert(0, "-");
    double got = NAN;
    ASSERT_TRUE(plain_decimal(text, got)) << text;
    const double want = std::strtod(text.c_str(), nullptr);
    ASSERT_EQ(got, want) << text;
    ASSERT_EQ(std::signbit(got), std::signbit(want)) << text;
  }
}

TEST(JsonLevels, TextsNotPlainDecimalsAreNotRead) {
  for (const char* text : {"", "-", ".", "e5", "1e", "1e+", " 1", "1 ", "1_000", "inf", "nan", "0x10", "1.2.3",
                           "--1", "+-1", "1e400", "١"}) {
    double v = 0;
    EXPECT_FALSE(plain_decimal(text, v)) << text;
  }
}

TEST(JsonLevels, BooksKeepTheirLevelsInOrderAndLeaveWhatTheyCannotReadUndecided) {
  const std::vector<std::string> bids = {R"([["0.5","10"],["0.49","3"]])", "[]", R"([{"price":".4","size":1}])",
                                         R"([["0.5"]])"};
  const std::vector<std::string> asks = {R"([{"size":"2","price":"0.51"}])", "", "[[0.6, 2]", "[]"};
  auto column = [](const std::vector<std::string>& texts, std::string& data, std::vector<std::int32_t>& offsets) {
    offsets = {0};
    for (const auto& t : texts) {
      data += t;
      offsets.push_back(static_cast<std::int32_t>(data.size()));
    }
    TextColumn c;
    c.offsets = offsets.data();
    c.data = data.data();
    c.data_size = data.size();  // no room past the end: the last text is read from a padded copy
    c.length = texts.size();
    return c;
  };
  std::string bd, ad;
  std::vector<std::int32_t> bo, ao;
  const BookLevelRows rows = read_book_levels(column(bids, bd, bo), column(asks, ad, ao));
  EXPECT_EQ(rows.book, (std::vector<std::int64_t>{0, 0, 0, 1}));
  EXPECT_EQ(rows.side, (std::vector<std::int32_t>{0, 0, 1, 2}));
  EXPECT_EQ(rows.price[0], 0.5);
  EXPECT_EQ(rows.price[1], 0.49);
  EXPECT_EQ(rows.price[2], 0.51);
  EXPECT_EQ(rows.size[2], 2.0);
  EXPECT_TRUE(std::isnan(rows.price[3]));
  EXPECT_EQ(rows.undecided, (std::vector<std::int64_t>{2, 3}));
}

}  // namespace zv::collect
