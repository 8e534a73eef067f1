#include "quant/dependence/vine_copula.hpp"

#include <cmath>
#include <numeric>

#include "core/errors.hpp"
#include "core/numfmt.hpp"
#include "core/random.hpp"

namespace zv {

namespace {

using Series = std::vector<double>;

struct Edge {
  CopulaFamily family;
  double parameter;
};

std::vector<std::uint64_t> iota_u64(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> v;
  for (std::uint64_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

// The conditional series h(x | c) observation by observation.
Series h_series(const Edge& e, const Series& c, const Series& x, const std::function<void()>& between_steps) {
  Series out(x.size());
  const PairH pair(e.family, e.parameter);
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (between_steps && (i & 4095) == 4095) between_steps();
    out[i] = pair.h(c[i], x[i]);
  }
  return out;
}

// Draws one sample of every variable into x. The h-functions take their
// conditioning value first, exactly as the pair copulas were fitted (var1 is
// the first argument), so each inversion undoes the fit's transform.
class Sampler {
 public:
  explicit Sampler(const VineCopulaResult& vine)
      : type_(vine.vine_type), d_(static_cast<std::size_t>(vine.n_variables)), link_(d_ * d_, -1) {
    for (std::size_t p = 0; p < vine.pair_copulas.size(); ++p) {
      const auto& pc = vine.pair_copulas[p];
      if (pc.var1 >= d_ || pc.var2 >= d_ || pc.var1 == pc.var2) continue;
      const std::size_t lo = static_cast<std::size_t>(std::min(pc.var1, pc.var2));
      const std::size_t hi = static_cast<std::size_t>(std::max(pc.var1, pc.var2));
      if (link_[lo * d_ + hi] < 0) link_[lo * d_ + hi] = static_cast<std::ptrdiff_t>(p);
    }
    edges_.reserve(vine.pair_copulas.size());
    for (const auto& pc : vine.pair_copulas) edges_.emplace_back(pc.family, pc.parameter);
    w_.resize(d_);
    fw_.assign(d_ * d_, 0.0);
    bk_.assign(d_ * d_, 0.0);
  }

  std::size_t dims() const { return d_; }

  void draw(Xoshiro256pp& rng, double* x) {
    for (std::size_t i = 0; i < d_; ++i) w_[i] = clamp_unit(rng.uniform());
    if (d_ == 0) return;
    x[0] = w_[0];
    if (type_ == VineType::CVine)
      draw_cvine(x);
    else
      draw_dvine(x);
  }

 private:
  const PairH* link(std::size_t k, std::size_t i) const {
    const std::ptrdiff_t p = link_[k * d_ + i];
    return p < 0 ? nullptr : &edges_[static_cast<std::size_t>(p)];
  }

  // Variable i's uniform is F(i | 0..i-1); invert the pair (k, i | 0..k-1)
  // for k from i-1 down to 0, each given F(k | 0..k-1), which is w_k itself.
  void draw_cvine(double* x) {
    for (std::size_t i = 1; i < d_; ++i) {
      double q = w_[i];
      for (std::size_t k = i; k-- > 0;) {
        if (const PairH* e = link(k, i)) q = e->h_inverse(w_[k], q);
      }
      x[i] = q;
    }
  }

  // fw(i, k) = F(i | k..i-1) and bk(k, j) = F(k | k+1..j). Variable i starts
  // at F(i | 0..i-1) and is carried down the trees: the pair (k, i | k+1..i-1)
  // given F(k | k+1..i-1) turns F(i | k..i-1) into F(i | k+1..i-1).
  void draw_dvine(double* x) {
    auto fw = [this](std::size_t i, std::size_t k) -> double& { return fw_[i * d_ + k]; };
    auto bk = [this](std::size_t k, std::size_t j) -> double& { return bk_[k * d_ + j]; };
    bk(0, 0) = x[0];
    for (std::size_t i = 1; i < d_; ++i) {
      fw(i, 0) = w_[i];
      for (std::size_t k = 0; k < i; ++k) {
        const PairH* e = link(k, i);
        fw(i, k + 1) = e ? e->h_inverse(bk(k, i - 1), fw(i, k)) : fw(i, k);
      }
      x[i] = fw(i, i);
      // The backward values serve the variables after i only.
      if (i + 1 == d_) break;
      bk(i, i) = x[i];
      for (std::size_t k = 0; k < i; ++k) {
        const PairH* e = link(k, i);
        bk(k, i) = e ? e->h(fw(i, k + 1), bk(k, i - 1)) : bk(k, i - 1);
      }
    }
  }

  VineType type_;
  std::size_t d_;
  std::vector<std::ptrdiff_t> link_;
  std::vector<PairH> edges_;
  std::vector<double> w_, fw_, bk_;
};

}  // namespace

std::vector<double> vine_pseudo_observations(std::span<const double> series) { return rank_transform(series); }

VineCopulaResult fit_vine(const std::vector<std::vector<double>>& data, VineType type,
                          const std::function<void()>& between_steps) {
  const std::size_t d = data.size();
  if (d < 3) throw ArgError::value("vine copula requires at least 3 variables");
  const std::size_t len = data[0].size();
  if (len < 10) throw ArgError::value("need at least 10 observations per variable");
  for (std::size_t k = 0; k < d; ++k) {
    if (data[k].size() != len)
      throw ArgError::value("variable " + std::to_string(k) + " has " + std::to_string(data[k].size()) +
                            " observations, expected " + std::to_string(len));
    for (std::size_t i = 0; i < len; ++i)
      if (!std::isfinite(data[k][i]))
        throw ArgError::value("non-finite value at variable " + std::to_string(k) + ", index " + std::to_string(i));
  }
  VineCopulaResult res;
  res.vine_type = type;
  res.n_variables = d;
  double total = 0.0;
  auto fit_edge = [&](const Series& u, const Series& v, std::uint64_t var1, std::uint64_t var2,
                      std::vector<std::uint64_t> cond) {
    if (between_steps) between_steps();
    CopulaFit f = fit_copula_family(u, v, between_steps);
    total += f.log_likelihood;
    res.pair_copulas.push_back({f.family, f.parameter, var1, var2, std::move(cond)});
    return Edge{f.family, f.parameter};
  };
  std::vector<Series> pseudo(d);
  for (std::size_t k = 0; k < d; ++k) {
    if (between_steps) between_steps();
    pseudo[k] = vine_pseudo_observations(data[k]);
  }

  if (type == VineType::CVine) {
    std::vector<Series> cur = std::move(pseudo);
    for (std::size_t t = 0; t + 1 < d; ++t) {
      std::vector<Series> next;
      for (std::size_t e = 1; e < cur.size(); ++e) {
        Edge ed = fit_edge(cur[0], cur[e], t, t + e, iota_u64(0, t));
        if (t + 2 < d) next.push_back(h_series(ed, cur[0], cur[e], between_steps));
      }
      cur = std::move(next);
    }
  } else {
    // Tree t, edge k links k and k+t+1 given k+1..k+t: left[k] = F(k | k+1..k+t)
    // and right[k] = F(k+t+1 | k+1..k+t). Each edge hands both conditional
    // directions to the next tree, whose edge k pairs the left-hand one of
    // edge k with the right-hand one of edge k+1.
    std::vector<Series> left(pseudo.begin(), pseudo.end() - 1);
    std::vector<Series> right(pseudo.begin() + 1, pseudo.end());
    for (std::size_t t = 0; t + 1 < d; ++t) {
      const std::size_t edges = d - 1 - t;
      std::vector<Series> back(edges), fwd(edges);
      for (std::size_t k = 0; k < edges; ++k) {
        Edge ed = fit_edge(left[k], right[k], k, k + t + 1, iota_u64(k + 1, k + t + 1));
        if (t + 2 < d) {
          back[k] = h_series(ed, right[k], left[k], between_steps);
          fwd[k] = h_series(ed, left[k], right[k], between_steps);
        }
      }
      if (t + 2 < d) {
        std::vector<Series> nl, nr;
        for (std::size_t k = 0; k + 1 < edges; ++k) {
          nl.push_back(std::move(back[k]));
          nr.push_back(std::move(fwd[k + 1]));
        }
        left = std::move(nl);
        right = std::move(nr);
      }
    }
  }
  res.log_likelihood = std::isfinite(total) ? total : 0.0;
  return res;
}

std::vector<std::vector<double>> vine_sampler(const VineCopulaResult& vine, std::uint64_t n, std::uint64_t seed,
                                              const std::function<void()>& between_draws) {
  Sampler s(vine);
  const std::size_t d = s.dims();
  std::vector<std::vector<double>> out(d);
  if (n == 0) return out;
  check_alloc(n, sizeof(double) * (d == 0 ? 1 : d));
  for (auto& col : out) col.reserve(static_cast<std::size_t>(n));
  Xoshiro256pp rng(seed);
  std::vector<double> x(d);
  for (std::uint64_t i = 0; i < n; ++i) {
    s.draw(rng, x.data());
    for (std::size_t k = 0; k < d; ++k) out[k].push_back(x[k]);
    if (between_draws) between_draws();
  }
  return out;
}

double vine_tail_risk(const VineCopulaResult& vine, double threshold, std::uint64_t n_sim, std::uint64_t seed,
                      const std::function<void()>& between_draws) {
  if (!(threshold > 0.0 && threshold < 1.0)) throw ArgError::value("threshold must be in (0, 1)");
  if (n_sim == 0) return 0.0;
  // Streams the same draws vine_sampler would return, without storing them;
  // a count whose sample set could not be stored is refused all the same.
  Sampler s(vine);
  check_alloc(n_sim, sizeof(double) * (s.dims() == 0 ? 1 : s.dims()));
  check_storage(s.dims(), n_sim, sizeof(double));
  Xoshiro256pp rng(seed);
  std::vector<double> x(s.dims());
  std::uint64_t count = 0;
  for (std::uint64_t i = 0; i < n_sim; ++i) {
    if (between_draws) between_draws();
    s.draw(rng, x.data());
    bool all = true;
    for (double v : x)
      if (!(v > threshold)) {
        all = false;
        break;
      }
    if (all) ++count;
  }
  const double r = static_cast<double>(count) / static_cast<double>(n_sim);
  return std::isfinite(r) ? r : 0.0;
}

std::string repr(const PairCopula& p) {
  std::string cond = "[";
  for (std::size_t i = 0; i < p.conditioning.size(); ++i) {
    if (i) cond += ", ";
    cond += std::to_string(p.conditioning[i]);
  }
  cond += "]";
  return "PairCopula(family=" + std::string(EnumTraits<CopulaFamily>::names[static_cast<std::size_t>(p.family)]) +
         ", param=" + fmt_fixed(p.parameter, 4) + ", var1=" + std::to_string(p.var1) +
         ", var2=" + std::to_string(p.var2) + ", cond=" + cond + ")";
}

std::string repr(const VineCopulaResult& v) {
  return "VineCopulaResult(type=" + std::string(EnumTraits<VineType>::names[static_cast<std::size_t>(v.vine_type)]) +
         ", n_vars=" + std::to_string(v.n_variables) + ", n_pairs=" + std::to_string(v.pair_copulas.size()) +
         ", ll=" + fmt_fixed(v.log_likelihood, 4) + ")";
}

}  // namespace zv
