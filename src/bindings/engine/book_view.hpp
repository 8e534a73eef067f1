// The book a Python strategy's on_book gets, in a replay and live: a plain
// CPython object owning one copy of the levels (made straight from the
// simulator's book, or a live book builder's row), with OrderbookSnapshot's
// attributes and methods.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "bindings/kit.hpp"
#include "core/orderbook.hpp"

namespace zv::bind {

// The book of `source` (a str, referenced) at time t holding a copy of the
// nb bids and na asks given (best first); a new reference, or null with an
// exception set.
PyObject* book_view_new(double t, PyObject* source, const Level* bids, std::size_t nb, const Level* asks,
                        std::size_t na);
// A view's levels, or false when `o` is not one.
bool book_view_levels(PyObject* o, std::span<const Level>& bids, std::span<const Level>& asks);
// Any book a strategy may get (a view or an OrderbookSnapshot); false for another object.
bool book_levels(PyObject* o, std::span<const Level>& bids, std::span<const Level>& asks);

// What a strategy watches of each market (Strategy.watch): its book callback
// comes only when the top `depth` levels of a side changed since the book it
// was last given (-1: at every book event; 0: never), its prints only with
// `prints`; with `after_fills` also the market's first book after one of the
// strategy's fills in it (a quoter re-quotes then). One per run and lane; the native loop and the runner's own
// callbacks share it, so neither tells a book the other told.
struct BookWatch {
  struct Slot {
    int depth = -1;
    bool prints = true;
    bool after_fills = false;
    bool named = false;  // its own setting, not the fallback's
    bool told = false;   // a book was told: seen holds its top levels
    bool owed = false;   // a fill since the last book told: the next one is told
    std::size_t nb = 0;
    std::size_t na = 0;
    std::vector<Level> seen;
  };
  Slot fallback;                                  // markets not named
  std::unordered_map<std::string, Slot> markets;  // node-based: a slot stays where it is
  std::vector<Slot*> by_code;                     // by the replay's market index, found on first use

  Slot& of(const std::string& name);
  // A market's setting (null: the fallback's, for every market not named); its next book is told.
  void set(const std::string* name, const Slot& setting);
  // One of the strategy's orders in `market` filled: its next book is told when it watches for that.
  void filled(const std::string& market);
  // The market of the replay's index `code`, its id in names[code] (a list of str).
  Slot& of_code(std::int32_t code, PyObject* names);
  // Whether a book with these levels is one to tell (recorded as told when it is).
  static bool tell(Slot& s, const Level* bids, std::size_t nb, const Level* asks, std::size_t na);
};

BookWatch* book_watch_of(PyObject* capsule);  // null: not a watch (an exception set) or None (none set)

void register_book_view(kit::Registry& reg);

}  // namespace zv::bind
