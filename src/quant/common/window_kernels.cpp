#include "quant/common/window_kernels.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

// glibc's vector logarithms (libmvec), called by their vector-ABI names.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__GLIBC__)
#include <immintrin.h>
#define ZV_LIBMVEC 1
extern "C" {
__attribute__((target("avx512f"))) __m512d _ZGVeN8v_log(__m512d);
__attribute__((target("avx2"))) __m256d _ZGVdN4v_log(__m256d);
}
#endif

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

namespace {
constexpr double kFiniteMax = std::numeric_limits<double>::max();
inline bool positive_finite(double v) { return (v > 0.0) & (v <= kFiniteMax); }
}  // namespace

ZV_KERNEL std::size_t valid_pair_ratios(const double* p, std::size_t len, double* r) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < len; ++i) {
    const double a = p[i], b = p[i + 1];
    const bool v = positive_finite(a) & positive_finite(b);
    const double q = b / a;  // taken for every pair, so the loop runs as vectors
    r[i] = v ? q : 1.0;
    count += v;
  }
  return count;
}

ZV_KERNEL void parkinson_ratios(const double* h, const double* l, std::size_t len, double* hl) {
  for (std::size_t i = 0; i < len; ++i) {
    const double a = h[i], b = l[i];
    const double q = a / b;
    hl[i] = positive_finite(a) & positive_finite(b) & (b <= a) ? q : 1.0;
  }
}

ZV_KERNEL std::size_t garman_klass_ratios(const double* o, const double* h, const double* l, const double* c,
                                          std::size_t len, double* hl, double* co) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < len; ++i) {
    const bool v = positive_finite(o[i]) & positive_finite(h[i]) & positive_finite(l[i]) & positive_finite(c[i]);
    const double a = h[i] / l[i], d = c[i] / o[i];
    hl[i] = v ? a : 1.0;
    co[i] = v ? d : 1.0;
    count += v;
  }
  return count;
}

namespace {
constexpr std::size_t kSumLanes = 8;

double fold_lanes(const double* acc) {
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}
}  // namespace

ZV_KERNEL double sum_lanes(const double* x, std::size_t n) {
  double acc[kSumLanes] = {};
  std::size_t i = 0;
  for (; i + kSumLanes <= n; i += kSumLanes)
    for (std::size_t k = 0; k < kSumLanes; ++k) acc[k] += x[i + k];
  for (std::size_t k = 0; i < n; ++i, ++k) acc[k] += x[i];
  return fold_lanes(acc);
}

ZV_KERNEL double half_sq_minus_lanes(const double* a, const double* d, std::size_t n, double k) {
  double acc[kSumLanes] = {};
  std::size_t i = 0;
  for (; i + kSumLanes <= n; i += kSumLanes)
    for (std::size_t j = 0; j < kSumLanes; ++j) acc[j] += 0.5 * (a[i + j] * a[i + j]) - k * (d[i + j] * d[i + j]);
  for (std::size_t j = 0; i < n; ++i, ++j) acc[j] += 0.5 * (a[i] * a[i]) - k * (d[i] * d[i]);
  return fold_lanes(acc);
}

ZV_KERNEL double sum_sq_dev_lanes(const double* x, std::size_t n, double c) {
  double acc[kSumLanes] = {};
  std::size_t i = 0;
  for (; i + kSumLanes <= n; i += kSumLanes)
    for (std::size_t k = 0; k < kSumLanes; ++k) {
      const double d = x[i + k] - c;
      acc[k] += d * d;
    }
  for (std::size_t k = 0; i < n; ++i, ++k) {
    const double d = x[i] - c;
    acc[k] += d * d;
  }
  return fold_lanes(acc);
}

namespace {

#ifdef ZV_LIBMVEC
// Whole vectors straight through; the tail padded with ones.
__attribute__((target("avx512f"))) void log_avx512(double* x, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm512_storeu_pd(x + i, _ZGVeN8v_log(_mm512_loadu_pd(x + i)));
  if (i < n) {
    alignas(64) double t[8] = {1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
    std::memcpy(t, x + i, (n - i) * sizeof(double));
    _mm512_store_pd(t, _ZGVeN8v_log(_mm512_load_pd(t)));
    std::memcpy(x + i, t, (n - i) * sizeof(double));
  }
}

__attribute__((target("avx2"))) void log_avx2(double* x, std::size_t n) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) _mm256_storeu_pd(x + i, _ZGVdN4v_log(_mm256_loadu_pd(x + i)));
  if (i < n) {
    alignas(32) double t[4] = {1.0, 1.0, 1.0, 1.0};
    std::memcpy(t, x + i, (n - i) * sizeof(double));
    _mm256_store_pd(t, _ZGVdN4v_log(_mm256_load_pd(t)));
    std::memcpy(x + i, t, (n - i) * sizeof(double));
  }
}
#endif

using LogFn = void (*)(double*, std::size_t);

LogFn pick_log() {
#ifdef ZV_LIBMVEC
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return log_avx512;
  if (__builtin_cpu_supports("avx2")) return log_avx2;
#endif
  return log_inplace;
}

}  // namespace

void log_inplace_wide(double* x, std::size_t n) {
  static const LogFn fn = pick_log();
  fn(x, n);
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

// Whether any of len members (values held column by column, col k at
// cols + k * stride) dominates the row q, in blocks so a dominator near the
// start ends the scan early; each block's comparisons run across members,
// with the column loop unrolled for the usual two to four objectives.
template <std::size_t M>
bool any_dominates_fixed(const double* cols, std::size_t stride, std::size_t len, const double* q) {
  constexpr std::size_t kBlock = 64;
  for (std::size_t s = 0; s < len; s += kBlock) {
    const std::size_t e = std::min(len, s + kBlock);
    unsigned any = 0;
    for (std::size_t i = s; i < e; ++i) {
      unsigned ge = 1, gt = 0;
      for (std::size_t k = 0; k < M; ++k) {
        const double c = cols[k * stride + i];
        ge &= static_cast<unsigned>(c >= q[k]);
        gt |= static_cast<unsigned>(c > q[k]);
      }
      any |= ge & gt;
    }
    if (any) return true;
  }
  return false;
}

ZV_KERNEL bool any_dominates(const double* cols, std::size_t stride, std::size_t len, std::size_t m,
                             const double* q) {
  switch (m) {
    case 2:
      return any_dominates_fixed<2>(cols, stride, len, q);
    case 3:
      return any_dominates_fixed<3>(cols, stride, len, q);
    case 4:
      return any_dominates_fixed<4>(cols, stride, len, q);
    default:
      break;
  }
  constexpr std::size_t kBlock = 64;
  unsigned char ge[kBlock], gt[kBlock];
  for (std::size_t s = 0; s < len; s += kBlock) {
    const std::size_t b = std::min(kBlock, len - s);
    std::memset(ge, 1, b);
    std::memset(gt, 0, b);
    for (std::size_t k = 0; k < m; ++k) {
      const double* c = cols + k * stride + s;
      const double v = q[k];
      for (std::size_t i = 0; i < b; ++i) {
        ge[i] &= static_cast<unsigned char>(c[i] >= v);
        gt[i] |= static_cast<unsigned char>(c[i] > v);
      }
    }
    unsigned char any = 0;
    for (std::size_t i = 0; i < b; ++i) any |= static_cast<unsigned char>(ge[i] & gt[i]);
    if (any) return true;
  }
  return false;
}

// The last of len members (held as in any_dominates) that dominates q, or len
// when none does; blocks are taken from the end so the search stops early.
template <std::size_t M>
std::size_t last_dominator_fixed(const double* cols, std::size_t stride, std::size_t len, std::size_t m,
                                 const double* q) {
  constexpr std::size_t kBlock = 16;  // the last dominator is mostly near the end
  unsigned char d[kBlock];
  for (std::size_t e = len; e > 0;) {
    const std::size_t s = e > kBlock ? e - kBlock : 0;
    const std::size_t b = e - s;
    if constexpr (M > 0) {
      for (std::size_t i = 0; i < b; ++i) {
        unsigned ge = 1, gt = 0;
        for (std::size_t k = 0; k < M; ++k) {
          const double c = cols[k * stride + s + i];
          ge &= static_cast<unsigned>(c >= q[k]);
          gt |= static_cast<unsigned>(c > q[k]);
        }
        d[i] = static_cast<unsigned char>(ge & gt);
      }
    } else {
      unsigned char gt[kBlock];
      std::memset(d, 1, b);
      std::memset(gt, 0, b);
      for (std::size_t k = 0; k < m; ++k) {
        const double* c = cols + k * stride + s;
        for (std::size_t i = 0; i < b; ++i) {
          d[i] &= static_cast<unsigned char>(c[i] >= q[k]);
          gt[i] |= static_cast<unsigned char>(c[i] > q[k]);
        }
      }
      for (std::size_t i = 0; i < b; ++i) d[i] &= gt[i];
    }
    for (std::size_t i = b; i-- > 0;)
      if (d[i]) return s + i;
    e = s;
  }
  return len;
}

ZV_KERNEL std::size_t last_dominator(const double* cols, std::size_t stride, std::size_t len, std::size_t m,
                                     const double* q) {
  switch (m) {
    case 2:
      return last_dominator_fixed<2>(cols, stride, len, m, q);
    case 3:
      return last_dominator_fixed<3>(cols, stride, len, m, q);
    case 4:
      return last_dominator_fixed<4>(cols, stride, len, m, q);
    default:
      return last_dominator_fixed<0>(cols, stride, len, m, q);
  }
}

// One front's members with three objectives, seen from rows that come later
// in descending lexicographic order (so a member is never below a later row
// in the first objective): such a row is dominated by a member exactly when
// one is at least as large in the second and third objectives and differs
// somewhere. It is enough to keep the members that no other member matches
// or beats in both of those (the staircase, second objective falling as the
// third rises): a member left out is matched by a later one that dominates
// every row it dominates. Queries and insertions are binary searches.
class Staircase {
 public:
  bool dominates(const double* q) const {
    // The steps with a second objective >= q's are a prefix; the last of it
    // holds the prefix's largest third objective.
    const std::size_t k = prefix(q[1]);
    if (k == 0) return false;
    const std::size_t s = k - 1;
    if (c_[s] != q[2]) return c_[s] > q[2];
    return b_[s] > q[1] || a_[s] > q[0];
  }

  // q is not dominated by the front (it joins it): the steps it matches or
  // beats in both objectives give way to it, unless it repeats one exactly.
  void add(const double* q) {
    const std::size_t lo = count_while(q[1], [](double b, double v) { return b > v; });
    if (lo < b_.size() && b_[lo] == q[1] && c_[lo] == q[2]) return;  // the same values: the step stands
    std::size_t hi = lo;
    while (hi < c_.size() && c_[hi] <= q[2]) ++hi;
    a_.erase(a_.begin() + static_cast<std::ptrdiff_t>(lo), a_.begin() + static_cast<std::ptrdiff_t>(hi));
    b_.erase(b_.begin() + static_cast<std::ptrdiff_t>(lo), b_.begin() + static_cast<std::ptrdiff_t>(hi));
    c_.erase(c_.begin() + static_cast<std::ptrdiff_t>(lo), c_.begin() + static_cast<std::ptrdiff_t>(hi));
    a_.insert(a_.begin() + static_cast<std::ptrdiff_t>(lo), q[0]);
    b_.insert(b_.begin() + static_cast<std::ptrdiff_t>(lo), q[1]);
    c_.insert(c_.begin() + static_cast<std::ptrdiff_t>(lo), q[2]);
  }

 private:
  std::size_t prefix(double v) const {
    return count_while(v, [](double b, double w) { return b >= w; });
  }
  // The length of the prefix of b_ on which pred(b, v) holds, by a binary
  // search whose steps are selects rather than branches (the outcome of each
  // comparison is a coin toss, which a branch would mispredict half the time).
  template <class Pred>
  std::size_t count_while(double v, Pred pred) const {
    std::size_t len = b_.size();
    if (len == 0) return 0;
    const double* base = b_.data();
    while (len > 1) {
      const std::size_t half = len / 2;
      base = pred(base[half], v) ? base + half : base;
      len -= half;
    }
    return static_cast<std::size_t>(base - b_.data()) + (pred(*base, v) ? 1 : 0);
  }
  std::vector<double> a_, b_, c_;  // the steps' three objectives
};

// Without NaN dominance is a strict partial order, so each row's front is
// found by comparing it with the members of the fronts only (rows taken in
// descending lexicographic order, so every dominator comes before the rows
// it dominates). Being dominated by some member of front f holds for every
// f below the row's own front and for none from it on, so the front is
// found by bisecting over the fronts. The member order the counting sort
// would give is then rebuilt: a row of front k+1 joins when the last of its
// dominators in front k (in that front's order) is walked, and rows joining
// at the same dominator come in ascending index.
std::vector<std::vector<std::uint32_t>> fronts_by_insertion(const double* x, std::size_t n, std::size_t m,
                                                            const std::function<void()>& between_steps) {
  // Sorted on the first objective beside each row (-0.0 as 0.0), then runs
  // of equal first values on the rest and the index.
  std::vector<std::pair<double, std::uint32_t>> keyed_rows(n);
  for (std::size_t i = 0; i < n; ++i) keyed_rows[i] = {x[i] == 0.0 ? 0.0 : x[i], static_cast<std::uint32_t>(i)};
  std::sort(keyed_rows.begin(), keyed_rows.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::vector<std::uint32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = keyed_rows[i].second;
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && keyed_rows[j].first == keyed_rows[i].first) ++j;
    if (j - i > 1)
      std::sort(order.begin() + static_cast<std::ptrdiff_t>(i), order.begin() + static_cast<std::ptrdiff_t>(j),
                [x, n, m](std::uint32_t a, std::uint32_t b) {
                  for (std::size_t k = 1; k < m; ++k) {
                    const double va = x[k * n + a], vb = x[k * n + b];
                    if (va != vb) return va > vb;
                  }
                  return a < b;
                });
    i = j;
  }
  // Each front's members' values, column by column with room for n members
  // per column grown on demand, beside the members themselves.
  struct Front {
    std::vector<double> cols;
    std::size_t cap = 0;
  };
  std::vector<std::vector<std::uint32_t>> fronts;
  std::vector<Front> packed;
  std::vector<Staircase> stairs;
  const bool three = m == 3;
  std::vector<double> q(m);
  auto dominated_by = [&](std::size_t f) {
    return three ? stairs[f].dominates(q.data())
                 : any_dominates(packed[f].cols.data(), packed[f].cap, fronts[f].size(), m, q.data());
  };
  std::size_t placed = 0;
  for (std::uint32_t r : order) {
    if (between_steps && ++placed % 256 == 0) between_steps();
    for (std::size_t k = 0; k < m; ++k) q[k] = x[k * n + r];
    std::size_t lo = 0, hi = fronts.size();
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (dominated_by(mid))
        lo = mid + 1;
      else
        hi = mid;
    }
    if (lo == fronts.size()) {
      fronts.emplace_back();
      if (three)
        stairs.emplace_back();
      else
        packed.emplace_back();
    }
    fronts[lo].push_back(r);
    if (three) {
      stairs[lo].add(q.data());
      continue;
    }
    Front& pf = packed[lo];
    const std::size_t len = fronts[lo].size() - 1;
    if (len == pf.cap) {
      const std::size_t cap = std::max<std::size_t>(16, 2 * pf.cap);
      std::vector<double> grown(cap * m);
      for (std::size_t k = 0; k < m; ++k)
        std::copy_n(pf.cols.data() + k * pf.cap, len, grown.data() + k * cap);
      pf.cols.swap(grown);
      pf.cap = cap;
    }
    for (std::size_t k = 0; k < m; ++k) pf.cols[k * pf.cap + len] = q[k];
  }
  if (fronts.empty()) fronts.emplace_back();
  std::sort(fronts[0].begin(), fronts[0].end());
  // The previous front's values in its final order, column by column.
  std::vector<double> prev_cols;
  auto pack = [&](const std::vector<std::uint32_t>& members) {
    prev_cols.resize(members.size() * m);
    for (std::size_t k = 0; k < m; ++k)
      for (std::size_t i = 0; i < members.size(); ++i) prev_cols[k * members.size() + i] = x[k * n + members[i]];
  };
  pack(fronts[0]);
  std::vector<std::pair<std::size_t, std::uint32_t>> keyed;
  for (std::size_t f = 1; f < fronts.size(); ++f) {
    const std::size_t len = fronts[f - 1].size();
    keyed.clear();
    for (std::uint32_t r : fronts[f]) {
      for (std::size_t k = 0; k < m; ++k) q[k] = x[k * n + r];
      // Every row here has a dominator in the front before (none found: 0, as a guard).
      const std::size_t last = last_dominator(prev_cols.data(), len, len, m, q.data());
      keyed.emplace_back(last == len ? 0 : last, r);
    }
    std::sort(keyed.begin(), keyed.end());
    for (std::size_t i = 0; i < keyed.size(); ++i) fronts[f][i] = keyed[i].second;
    pack(fronts[f]);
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
