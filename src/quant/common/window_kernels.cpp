#include "quant/common/window_kernels.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

// The hot loops are built for the baseline x86-64, AVX2 and AVX-512, and the
// loader picks one for the running CPU. With contraction off no clone fuses a
// multiply and an add, so all give the same bits.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__)
#define ZV_KERNEL __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define ZV_KERNEL
#endif

namespace zv::quant::kern {

namespace {
// Windows computed side by side: enough lanes for several independent vector
// accumulators, so the add latency of one chain does not set the pace.
constexpr std::size_t kLanes = 32;
}

ZV_KERNEL void window_means(const double* x, std::size_t w, std::size_t count, double* out) {
  const double wd = static_cast<double>(w);
  std::size_t s = 0;
  for (; s + kLanes <= count; s += kLanes) {
    double acc[kLanes] = {};
    for (std::size_t i = 0; i < w; ++i) {
      const double* p = x + s + i;
      for (std::size_t k = 0; k < kLanes; ++k) acc[k] += p[k];
    }
    for (std::size_t k = 0; k < kLanes; ++k) out[s + k] = acc[k] / wd;
  }
  for (; s < count; ++s) {
    double acc = 0.0;
    for (std::size_t i = 0; i < w; ++i) acc += x[s + i];
    out[s] = acc / wd;
  }
}

ZV_KERNEL void window_cross_dev(const double* x, const double* m, const double* y, const double* k_, std::size_t w,
                                std::size_t count, double* out) {
  std::size_t s = 0;
  for (; s + kLanes <= count; s += kLanes) {
    double acc[kLanes] = {}, mx[kLanes], my[kLanes];
    for (std::size_t k = 0; k < kLanes; ++k) {
      mx[k] = m[s + k];
      my[k] = k_[s + k];
    }
    for (std::size_t i = 0; i < w; ++i) {
      const double* p = x + s + i;
      const double* q = y + s + i;
      for (std::size_t k = 0; k < kLanes; ++k) acc[k] += (p[k] - mx[k]) * (q[k] - my[k]);
    }
    for (std::size_t k = 0; k < kLanes; ++k) out[s + k] = acc[k];
  }
  for (; s < count; ++s) {
    double acc = 0.0;
    for (std::size_t i = 0; i < w; ++i) acc += (x[s + i] - m[s]) * (y[s + i] - k_[s]);
    out[s] = acc;
  }
}

ZV_KERNEL void window_pair_moments(const double* a, const double* b, std::size_t w, std::size_t count, double* ma,
                                   double* mb, double* c, double* sa, double* sb) {
  const double wd = static_cast<double>(w);
  std::size_t s = 0;
  for (; s + kLanes <= count; s += kLanes) {
    double xa[kLanes] = {}, xb[kLanes] = {};
    for (std::size_t i = 0; i < w; ++i) {
      const double* p = a + s + i;
      const double* q = b + s + i;
      for (std::size_t k = 0; k < kLanes; ++k) {
        xa[k] += p[k];
        xb[k] += q[k];
      }
    }
    double mx[kLanes], my[kLanes], cc[kLanes] = {}, ca[kLanes] = {}, cb[kLanes] = {};
    for (std::size_t k = 0; k < kLanes; ++k) {
      mx[k] = xa[k] / wd;
      my[k] = xb[k] / wd;
    }
    for (std::size_t i = 0; i < w; ++i) {
      const double* p = a + s + i;
      const double* q = b + s + i;
      for (std::size_t k = 0; k < kLanes; ++k) {
        const double da = p[k] - mx[k], db = q[k] - my[k];
        cc[k] += da * db;
        ca[k] += da * da;
        cb[k] += db * db;
      }
    }
    for (std::size_t k = 0; k < kLanes; ++k) {
      ma[s + k] = mx[k];
      mb[s + k] = my[k];
      c[s + k] = cc[k];
      sa[s + k] = ca[k];
      sb[s + k] = cb[k];
    }
  }
  for (; s < count; ++s) {
    double xa = 0.0, xb = 0.0;
    for (std::size_t i = 0; i < w; ++i) {
      xa += a[s + i];
      xb += b[s + i];
    }
    const double mx = xa / wd, my = xb / wd;
    double cc = 0.0, ca = 0.0, cb = 0.0;
    for (std::size_t i = 0; i < w; ++i) {
      const double da = a[s + i] - mx, db = b[s + i] - my;
      cc += da * db;
      ca += da * da;
      cb += db * db;
    }
    ma[s] = mx;
    mb[s] = my;
    c[s] = cc;
    sa[s] = ca;
    sb[s] = cb;
  }
}

ZV_KERNEL void lagged_dot(const double* x, const double* wt, std::size_t W, std::size_t count, double* out) {
  std::size_t o = 0;
  for (; o + kLanes <= count; o += kLanes) {
    double acc[kLanes] = {};
    const double* base = x + o + W - 1;
    for (std::size_t l = 0; l < W; ++l) {
      const double wl = wt[l];
      const double* p = base - l;
      for (std::size_t k = 0; k < kLanes; ++k) acc[k] += wl * p[k];
    }
    for (std::size_t k = 0; k < kLanes; ++k) out[o + k] = acc[k];
  }
  for (; o < count; ++o) {
    const double* p = x + o + W - 1;
    double acc = 0.0;
    for (std::size_t l = 0; l < W; ++l) acc += wt[l] * *(p - l);
    out[o] = acc;
  }
}

// glibc's scalar log is within an ulp and, measured here, quicker than the
// vectorised polynomial forms tried (Eigen's on the baseline target included).
void log_inplace(double* x, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) x[i] = std::log(x[i]);
}

}  // namespace zv::quant::kern

namespace zv::quant::kern {

ZV_KERNEL void window_sums(const double* x, std::size_t w, std::size_t count, double* out) {
  std::size_t s = 0;
  for (; s + kLanes <= count; s += kLanes) {
    double acc[kLanes] = {};
    for (std::size_t i = 0; i < w; ++i) {
      const double* p = x + s + i;
      for (std::size_t k = 0; k < kLanes; ++k) acc[k] += p[k];
    }
    for (std::size_t k = 0; k < kLanes; ++k) out[s + k] = acc[k];
  }
  for (; s < count; ++s) {
    double acc = 0.0;
    for (std::size_t i = 0; i < w; ++i) acc += x[s + i];
    out[s] = acc;
  }
}

std::vector<std::size_t> stable_order_nan_last(const double* v, std::size_t n,
                                               const std::function<void()>& between_steps) {
  std::vector<std::size_t> idx(n);
  for (std::size_t i = 0; i < n; ++i) idx[i] = i;
  auto less = [v](std::size_t a, std::size_t b) {
    return !std::isnan(v[a]) && (std::isnan(v[b]) || v[a] < v[b]);
  };
  if (n < 512) {
    std::stable_sort(idx.begin(), idx.end(), less);
    return idx;
  }
  // Order-preserving unsigned keys; LSD radix passes are stable, so equal
  // keys keep their positions' order, as the stable sort would.
  struct Item {
    std::uint64_t key;
    std::size_t pos;
  };
  std::vector<Item> a(n), b(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t k;
    if (std::isnan(v[i])) {
      k = ~std::uint64_t{0};
    } else {
      const double x = v[i] == 0.0 ? 0.0 : v[i];  // -0.0 sorts with 0.0
      const auto bits = std::bit_cast<std::uint64_t>(x);
      k = (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
    }
    a[i] = {k, i};
  }
  std::size_t hist[8][256] = {};
  if (between_steps) between_steps();
  for (const Item& it : a)
    for (int d = 0; d < 8; ++d) ++hist[d][(it.key >> (8 * d)) & 0xff];
  for (int d = 0; d < 8; ++d) {
    std::size_t* h = hist[d];
    if (h[(a[0].key >> (8 * d)) & 0xff] == n) continue;  // one bucket: the pass changes nothing
    std::size_t sum = 0;
    for (int j = 0; j < 256; ++j) {
      const std::size_t c = h[j];
      h[j] = sum;
      sum += c;
    }
    if (between_steps) between_steps();
    for (const Item& it : a) b[h[(it.key >> (8 * d)) & 0xff]++] = it;
    a.swap(b);
  }
  for (std::size_t i = 0; i < n; ++i) idx[i] = a[i].pos;
  return idx;
}

namespace {

// better[q] bit 0: row p beats row q somewhere; bit 1: row q beats row p somewhere.
ZV_KERNEL void compare_row(const double* x, std::size_t n, std::size_t m, std::size_t p, std::size_t from,
                           unsigned char* flags) {
  const std::size_t len = n - from;
  std::memset(flags, 0, len);
  for (std::size_t k = 0; k < m; ++k) {
    const double* col = x + k * n;
    const double xp = col[p];
    const double* c = col + from;
    // A comparison with NaN is false both ways: the position counts for neither.
    for (std::size_t j = 0; j < len; ++j)
      flags[j] |= static_cast<unsigned char>((xp > c[j] ? 1 : 0) | (c[j] > xp ? 2 : 0));
  }
}

}  // namespace

namespace {

bool dominates_col(const double* x, std::size_t n, std::size_t m, std::size_t a, std::size_t b) {
  bool better = false;
  for (std::size_t k = 0; k < m; ++k) {
    const double va = x[k * n + a], vb = x[k * n + b];
    if (vb > va) return false;
    if (va > vb) better = true;
  }
  return better;
}

// Without NaN dominance is a strict partial order, so each row's front is
// found by comparing it with the members of the fronts only (rows taken in
// descending lexicographic order, so every dominator comes before the rows
// it dominates). The member order the counting sort would give is then
// rebuilt: a row of front k+1 joins when the last of its dominators in front
// k (in that front's order) is walked, and rows joining at the same dominator
// come in ascending index.
std::vector<std::vector<std::uint32_t>> fronts_by_insertion(const double* x, std::size_t n, std::size_t m,
                                                            const std::function<void()>& between_steps) {
  std::vector<std::uint32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  std::sort(order.begin(), order.end(), [x, n, m](std::uint32_t a, std::uint32_t b) {
    for (std::size_t k = 0; k < m; ++k) {
      const double va = x[k * n + a], vb = x[k * n + b];
      if (va != vb) return va > vb;
    }
    return a < b;
  });
  std::vector<std::vector<std::uint32_t>> fronts;
  std::size_t placed = 0;
  for (std::uint32_t q : order) {
    if (between_steps && ++placed % 256 == 0) between_steps();
    std::size_t f = 0;
    for (; f < fronts.size(); ++f) {
      bool dominated = false;
      // The newest members are the likeliest dominators.
      for (auto it = fronts[f].rbegin(); it != fronts[f].rend(); ++it)
        if (dominates_col(x, n, m, *it, q)) {
          dominated = true;
          break;
        }
      if (!dominated) break;
    }
    if (f == fronts.size()) fronts.emplace_back();
    fronts[f].push_back(q);
  }
  if (fronts.empty()) fronts.emplace_back();
  std::sort(fronts[0].begin(), fronts[0].end());
  std::vector<std::pair<std::size_t, std::uint32_t>> keyed;
  for (std::size_t f = 1; f < fronts.size(); ++f) {
    const std::vector<std::uint32_t>& prev = fronts[f - 1];
    keyed.clear();
    for (std::uint32_t q : fronts[f]) {
      std::size_t last = 0;
      for (std::size_t i = prev.size(); i-- > 0;)
        if (dominates_col(x, n, m, prev[i], q)) {
          last = i;
          break;
        }
      keyed.emplace_back(last, q);
    }
    std::sort(keyed.begin(), keyed.end());
    for (std::size_t i = 0; i < keyed.size(); ++i) fronts[f][i] = keyed[i].second;
  }
  return fronts;
}

}  // namespace

std::vector<std::vector<std::uint32_t>> pareto_fronts(const double* x, std::size_t n, std::size_t m,
                                                      const std::function<void()>& between_steps) {
  bool any_nan = false;
  for (std::size_t i = 0; i < n * m; ++i) any_nan |= std::isnan(x[i]);
  if (!any_nan) return fronts_by_insertion(x, n, m, between_steps);
  // dom holds row p's dominated set as bits (ascending q = ascending bits).
  const std::size_t words = (n + 63) / 64;
  std::vector<std::uint64_t> dom(n * words, 0);
  std::vector<std::uint64_t> c(n, 0);
  std::vector<unsigned char> flags(n);
  for (std::size_t p = 0; p + 1 < n; ++p) {
    if (between_steps && p % 256 == 255) between_steps();
    compare_row(x, n, m, p, p + 1, flags.data());
    std::uint64_t* dp = dom.data() + p * words;
    for (std::size_t j = 0, q = p + 1; q < n; ++j, ++q) {
      const unsigned char f = flags[j];
      if (f == 1) {  // p dominates q
        dp[q >> 6] |= std::uint64_t{1} << (q & 63);
        ++c[q];
      } else if (f == 2) {  // q dominates p
        dom[q * words + (p >> 6)] |= std::uint64_t{1} << (p & 63);
        ++c[p];
      }
    }
  }
  std::vector<std::uint32_t> first;
  for (std::size_t p = 0; p < n; ++p)
    if (c[p] == 0) first.push_back(static_cast<std::uint32_t>(p));
  std::vector<std::vector<std::uint32_t>> fronts{std::move(first)};
  for (;;) {
    std::vector<std::uint32_t> next;
    for (std::uint32_t p : fronts.back()) {
      const std::uint64_t* dp = dom.data() + std::size_t{p} * words;
      for (std::size_t wi = 0; wi < words; ++wi)
        for (std::uint64_t bits = dp[wi]; bits != 0; bits &= bits - 1) {
          const std::size_t q = wi * 64 + static_cast<std::size_t>(std::countr_zero(bits));
          if (--c[q] == 0) next.push_back(static_cast<std::uint32_t>(q));
        }
    }
    if (next.empty()) break;
    fronts.push_back(std::move(next));
  }
  return fronts;
}

}  // namespace zv::quant::kern
