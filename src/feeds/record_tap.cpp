#include "feeds/record_tap.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <span>

namespace zv::feeds {

void BookRows::clear() {
  seq.clear();
  market.clear();
  kind.clear();
  side.clear();
  price.clear();
  size.clear();
  ts_venue.clear();
  ts_recv.clear();
}

void BookRows::reserve(std::size_t n) {
  seq.reserve(n);
  market.reserve(n);
  kind.reserve(n);
  side.reserve(n);
  price.reserve(n);
  size.reserve(n);
  ts_venue.reserve(n);
  ts_recv.reserve(n);
}

void TradeRows::clear() {
  seq.clear();
  market.clear();
  aggressor.clear();
  price.clear();
  size.clear();
  ts_venue.clear();
  ts_recv.clear();
  id_offsets.assign(1, 0);
  id_chars.clear();
}

RecordTap::RecordTap(std::size_t capacity_rows, SeqCounter seq) : capacity_(capacity_rows), seq_(std::move(seq)) {}

std::int32_t RecordTap::market_index(std::string_view market) {
  if (last_market_ >= 0 && markets_[static_cast<std::size_t>(last_market_)] == market) return last_market_;
  std::string key(market);
  auto it = market_ids_.find(key);
  if (it == market_ids_.end()) {
    it = market_ids_.emplace(key, static_cast<std::int32_t>(markets_.size())).first;
    markets_.push_back(std::move(key));
  }
  last_market_ = it->second;
  return last_market_;
}

bool RecordTap::take(const TapMessage& m) {
  const std::size_t levels = m.bids.size() + m.asks.size();
  const std::size_t book_rows = m.has_book ? (levels == 0 ? 1 : levels) : 0;
  const std::size_t rows = book_rows + (m.has_trade ? 1 : 0);
  if (rows == 0) return true;
  std::lock_guard<std::mutex> lock(mu_);
  const std::int64_t seq = seq_->fetch_add(1, std::memory_order_relaxed);
  const std::size_t pending = book_.rows() + trades_.rows() + events_.size();
  // One message larger than the whole buffer still goes in when the buffer
  // is empty: refusing it would lose every such message.
  if (pending + rows > capacity_ && pending != 0) {
    ++counts_.dropped;
    return false;
  }
  const std::int32_t market = market_index(m.market);
  if (m.has_book) {
    // A message's rows share all but price, size and side: each column
    // grows once and is filled in a run, not row by row.
    const std::size_t at = book_.rows();
    grow_book(at + book_rows);
    std::fill_n(book_.seq.data() + at, book_rows, seq);
    std::fill_n(book_.market.data() + at, book_rows, market);
    std::fill_n(book_.kind.data() + at, book_rows, static_cast<std::uint8_t>(m.kind));
    std::fill_n(book_.ts_venue.data() + at, book_rows, m.ts_venue);
    std::fill_n(book_.ts_recv.data() + at, book_rows, m.ts_recv);
    std::uint8_t* side = book_.side.data() + at;
    double* price = book_.price.data() + at;
    double* size = book_.size.data() + at;
    if (levels == 0) {
      *side = static_cast<std::uint8_t>(BookSide::None);
      *price = *size = std::numeric_limits<double>::quiet_NaN();
    }
    std::fill_n(side, m.bids.size(), static_cast<std::uint8_t>(BookSide::Bid));
    std::fill_n(side + m.bids.size(), m.asks.size(), static_cast<std::uint8_t>(BookSide::Ask));
    for (const TapLevel& l : m.bids) {
      *price++ = l.first;
      *size++ = l.second;
    }
    for (const TapLevel& l : m.asks) {
      *price++ = l.first;
      *size++ = l.second;
    }
    counts_.book_rows += book_rows;
  }
  if (m.has_trade) {
    trades_.seq.push_back(seq);
    trades_.market.push_back(market);
    trades_.aggressor.push_back(static_cast<std::uint8_t>(m.aggressor));
    trades_.price.push_back(m.price);
    trades_.size.push_back(m.size);
    trades_.ts_venue.push_back(m.ts_venue);
    trades_.ts_recv.push_back(m.ts_recv);
    // Ids are short; a runaway one is cut so the offsets stay small.
    const std::string_view id = m.trade_id.substr(0, 256);
    trades_.id_chars.insert(trades_.id_chars.end(), id.begin(), id.end());
    trades_.id_offsets.push_back(static_cast<std::int32_t>(trades_.id_chars.size()));
    ++counts_.trade_rows;
  }
  ++counts_.messages;
  return true;
}

bool RecordTap::take_event(const MarketEvent& e) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::int64_t seq = seq_->fetch_add(1, std::memory_order_relaxed);
  const std::size_t pending = book_.rows() + trades_.rows() + events_.size();
  if (pending + 1 > capacity_ && pending != 0) {
    ++counts_.dropped;
    return false;
  }
  events_.push_back(EventRow{seq, e});
  ++counts_.events;
  return true;
}

void RecordTap::drain_events(std::vector<EventRow>& out, std::int64_t before) {
  out.clear();
  std::lock_guard<std::mutex> lock(mu_);
  // Numbers grow along the buffer: the rows below the cut are a prefix.
  const auto cut = std::partition_point(events_.begin(), events_.end(),
                                        [before](const EventRow& e) { return e.seq < before; });
  if (cut == events_.end()) {
    std::swap(out, events_);
    return;
  }
  out.assign(std::make_move_iterator(events_.begin()), std::make_move_iterator(cut));
  events_.erase(events_.begin(), cut);
}

void RecordTap::grow_book(std::size_t rows) {
  // Room first for every column (doubling as push_back would), then the
  // sizes: an allocation that fails leaves the columns as they were.
  const auto room = [rows](auto& column) {
    if (rows > column.capacity()) column.reserve(std::max(rows, 2 * column.capacity()));
  };
  room(book_.seq);
  room(book_.market);
  room(book_.kind);
  room(book_.side);
  room(book_.price);
  room(book_.size);
  room(book_.ts_venue);
  room(book_.ts_recv);
  book_.seq.resize(rows);
  book_.market.resize(rows);
  book_.kind.resize(rows);
  book_.side.resize(rows);
  book_.price.resize(rows);
  book_.size.resize(rows);
  book_.ts_venue.resize(rows);
  book_.ts_recv.resize(rows);
}

namespace {

// Moves the first n entries of each column into `out`'s and keeps the rest.
template <class T>
void split_column(std::vector<T>& from, std::vector<T>& out, std::size_t n) {
  out.assign(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(n));
  from.erase(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(n));
}

// Messages among rows numbered in two ascending runs: distinct numbers (a
// message's book rows and its trade row share one).
std::uint64_t distinct_messages(std::span<const std::int64_t> a, std::span<const std::int64_t> b) {
  std::uint64_t n = 0;
  std::size_t i = 0, j = 0;
  std::int64_t last = 0;
  bool any = false;
  while (i < a.size() || j < b.size()) {
    const std::int64_t v = j == b.size() || (i < a.size() && a[i] <= b[j]) ? a[i++] : b[j++];
    if (!any || v != last) ++n;
    last = v;
    any = true;
  }
  return n;
}

}  // namespace

std::uint64_t RecordTap::drain(BookRows& book, TradeRows& trades, std::vector<std::string>& markets,
                               std::int64_t before) {
  // The caller's emptied buffers come back in as the next ones: their
  // allocations are used again.
  book.clear();
  trades.clear();
  std::lock_guard<std::mutex> lock(mu_);
  markets = markets_;
  const auto below = [before](const std::vector<std::int64_t>& seq) {
    return static_cast<std::size_t>(std::partition_point(seq.begin(), seq.end(),
                                                         [before](std::int64_t s) { return s < before; }) -
                                    seq.begin());
  };
  const std::size_t nb = below(book_.seq), nt = below(trades_.seq);
  if (nb == book_.rows() && nt == trades_.rows()) {
    std::swap(book, book_);
    std::swap(trades, trades_);
    const std::uint64_t held = counts_.messages - drained_messages_;
    drained_messages_ = counts_.messages;
    return held;
  }
  // Rows at or past the cut stay for the next drain.
  split_column(book_.seq, book.seq, nb);
  split_column(book_.market, book.market, nb);
  split_column(book_.kind, book.kind, nb);
  split_column(book_.side, book.side, nb);
  split_column(book_.price, book.price, nb);
  split_column(book_.size, book.size, nb);
  split_column(book_.ts_venue, book.ts_venue, nb);
  split_column(book_.ts_recv, book.ts_recv, nb);
  split_column(trades_.seq, trades.seq, nt);
  split_column(trades_.market, trades.market, nt);
  split_column(trades_.aggressor, trades.aggressor, nt);
  split_column(trades_.price, trades.price, nt);
  split_column(trades_.size, trades.size, nt);
  split_column(trades_.ts_venue, trades.ts_venue, nt);
  split_column(trades_.ts_recv, trades.ts_recv, nt);
  // Trade ids: offsets start at 0 and end at each row's end.
  const auto chars = static_cast<std::size_t>(trades_.id_offsets[nt]);
  trades.id_offsets.assign(trades_.id_offsets.begin(), trades_.id_offsets.begin() + static_cast<std::ptrdiff_t>(nt) + 1);
  trades_.id_offsets.erase(trades_.id_offsets.begin(), trades_.id_offsets.begin() + static_cast<std::ptrdiff_t>(nt));
  for (auto& o : trades_.id_offsets) o -= static_cast<std::int32_t>(chars);
  split_column(trades_.id_chars, trades.id_chars, chars);
  const std::uint64_t held = distinct_messages(book.seq, trades.seq);
  drained_messages_ += held;
  return held;
}

TapCounts RecordTap::counts() const {
  std::lock_guard<std::mutex> lock(mu_);
  TapCounts c = counts_;
  c.next_seq = seq_->load(std::memory_order_relaxed);
  c.pending_rows = book_.rows() + trades_.rows() + events_.size();
  return c;
}

bool TapHub::take(const TapMessage& m) {
  std::lock_guard<std::mutex> lock(mu_);
  bool all = true;
  for (const auto& tap : taps_) all = tap->take(m) && all;
  return all;
}

bool TapHub::take_event(const MarketEvent& e) {
  std::lock_guard<std::mutex> lock(mu_);
  bool all = true;
  for (const auto& tap : taps_) all = tap->take_event(e) && all;
  return all;
}

void TapHub::attach(std::shared_ptr<RecordTap> tap) {
  if (!tap) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (std::find(taps_.begin(), taps_.end(), tap) != taps_.end()) return;
  taps_.push_back(std::move(tap));
  count_.store(taps_.size(), std::memory_order_relaxed);
}

void TapHub::detach(const RecordTap* tap) {
  std::lock_guard<std::mutex> lock(mu_);
  if (tap == nullptr)
    taps_.clear();
  else
    std::erase_if(taps_, [tap](const std::shared_ptr<RecordTap>& t) { return t.get() == tap; });
  count_.store(taps_.size(), std::memory_order_relaxed);
}

void RecordTaps::attach(const std::string& feed, std::shared_ptr<RecordTap> tap) { hub(feed)->attach(std::move(tap)); }

void RecordTaps::detach(const std::string& feed, const RecordTap* tap) {
  std::shared_ptr<TapHub> h;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = hubs_.find(feed);
    if (it == hubs_.end()) return;
    h = it->second;
  }
  h->detach(tap);
}

std::shared_ptr<TapHub> RecordTaps::hub(const std::string& feed) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& h = hubs_[feed];
  if (!h) h = std::make_shared<TapHub>();
  return h;
}

double tap_now() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return static_cast<double>(ns.count()) / 1e9;
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool digits(std::string_view t, std::size_t at, std::size_t n, unsigned& out) {
  if (at + n > t.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(t[i] - '0');
  }
  return true;
}

}  // namespace

double tap_rfc3339_seconds(std::string_view t) {
  const double bad = std::numeric_limits<double>::quiet_NaN();
  unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!digits(t, 0, 4, y) || t.size() < 19 || t[4] != '-' || !digits(t, 5, 2, mo) || t[7] != '-' ||
      !digits(t, 8, 2, d) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !digits(t, 11, 2, h) ||
      t[13] != ':' || !digits(t, 14, 2, mi) || t[16] != ':' || !digits(t, 17, 2, s))
    return bad;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return bad;
  std::size_t i = 19;
  double fraction = 0.0;
  if (i < t.size() && t[i] == '.') {
    double scale = 0.1;
    std::size_t j = i + 1;
    for (; j < t.size() && t[j] >= '0' && t[j] <= '9'; ++j, scale /= 10) fraction += (t[j] - '0') * scale;
    if (j == i + 1) return bad;
    i = j;
  }
  std::int64_t offset = 0;
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    ++i;
  } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    unsigned oh = 0, om = 0;
    if (!digits(t, i + 1, 2, oh) || i + 3 >= t.size() || t[i + 3] != ':' || !digits(t, i + 4, 2, om)) return bad;
    offset = (t[i] == '+' ? 1 : -1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
    i += 6;
  } else {
    return bad;
  }
  if (i != t.size()) return bad;
  const std::int64_t whole = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offset;
  return static_cast<double>(whole) + fraction;
}

}  // namespace zv::feeds
