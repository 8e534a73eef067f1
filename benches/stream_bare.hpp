// The bare reader's result and helpers, shared by bench_stream_decode.cpp
// and its On-Demand reader (stream_ondemand.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace zv_bench {

inline constexpr const char* kAsset = "123";
inline constexpr std::string_view kTradeStream = "btcusdt@trade";

// What the bare reader keeps: the top of the book, the levels, the last
// trade.
struct Book {
  double price = 0, bid = 0, ask = 0, size = 0, when = 0;
  bool is_buy = false;
  std::vector<std::pair<double, double>> bids, asks;
  std::uint64_t updates = 0;
};

// A decimal text (std::from_chars).
double decimal(std::string_view s);
// Sorts the sides (bids high to low, asks low to high), sets the top and
// counts the update.
void finish_book(Book& b);
// A price change applied to the held book (size 0 removes the level), as
// the feed keeps its book between whole books.
void apply_change(Book& b, std::string_view side, double price, double size);

// The On-Demand reader (stream_ondemand.cpp).
struct OndemandParser;
OndemandParser* ondemand_new();
void ondemand_free(OndemandParser* p);
// Applies one text, `capacity` bytes readable from `data`.
void ondemand_apply(OndemandParser& p, bool book_stream, const char* data, std::size_t size, std::size_t capacity,
                    Book& b);
// The kernel it was compiled for.
const char* ondemand_kernel();

}  // namespace zv_bench
