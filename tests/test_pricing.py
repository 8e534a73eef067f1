import math
import random
import threading

import numpy as np
import pandas as pd
import pytest
from scipy import integrate, optimize, stats

import _zorvane as z

NAN, INF = float("nan"), float("inf")


def close(a, b, tol=1e-9):
    return math.isclose(a, b, rel_tol=tol, abs_tol=tol)


# --- binary pricing under Heston, Merton, variance gamma --------------------------------

def bs_binary(vol, k, t, r=0.0, s0=1.0):
    d2 = ((r - vol * vol / 2) * t + math.log(s0 / k)) / (vol * math.sqrt(t))
    return math.exp(-r * t) * stats.norm.cdf(d2)


def heston_phi(u, p, r, t):
    """The Heston characteristic function of the log-return, trap-free form."""
    i = 1j
    b = p.kappa - p.rho * p.sigma_v * i * u
    d = np.sqrt(b * b + p.sigma_v ** 2 * (u * u + i * u))
    g = (b - d) / (b + d)
    q = np.exp(-d * t)
    c = i * u * r * t + p.kappa * p.theta / p.sigma_v ** 2 * ((b - d) * t - 2 * np.log((1 - g * q) / (1 - g)))
    dd = (b - d) / p.sigma_v ** 2 * (1 - q) / (1 - g * q)
    return np.exp(c + dd * p.v0)


def vg_phi(u, p, r, t):
    omega = math.log(1 - p.theta * p.nu - p.sigma ** 2 * p.nu / 2) / p.nu
    zz = 1 - 1j * u * p.theta * p.nu + p.sigma ** 2 * p.nu * u * u / 2
    return np.exp(1j * u * (r + omega) * t) * zz ** (-t / p.nu)


def gil_pelaez(phi, k, r, t):
    f = lambda u: (np.exp(-1j * u * k) * phi(u)).imag / u
    val, _ = integrate.quad(f, 0, np.inf, limit=2000, epsabs=1e-12)
    return math.exp(-r * t) * (0.5 + val / math.pi)


def test_pricing_model_enum():
    m = z.PricingModel
    assert m.Heston == 0 and m.Heston == m.Heston and m.VarianceGamma != m.Heston
    assert int(m.MertonJump) == 1 and repr(m.VarianceGamma) == "PricingModel.VarianceGamma"
    with pytest.raises(TypeError):
        m.Heston < m.MertonJump
    with pytest.raises(TypeError):
        m()


PARAM_CASES = [
    (z.HestonParams, {}, "HestonParams(v0=0.0400, kappa=2.00, theta=0.0400, sigma_v=0.30, rho=-0.70)"),
    (z.HestonParams, {"rho": 1.0}, None),
    (z.HestonParams, {"rho": -1.5}, "rho must be in [-1, 1]"),
    (z.HestonParams, {"v0": 0.0}, "v0, kappa, theta, sigma_v must be positive"),
    (z.HestonParams, {"sigma_v": NAN}, "v0, kappa, theta, sigma_v must be positive"),
    (z.HestonParams, {"rho": NAN}, "rho must be in [-1, 1]"),
    (z.MertonParams, {"jump_intensity": 0.0}, "MertonParams(lambda=0.00, mean=-0.10, vol=0.20)"),
    (z.MertonParams, {"jump_vol": -0.1}, "jump_intensity and jump_vol must be non-negative"),
    (z.VGParams, {}, "VGParams(sigma=0.20, theta=-0.10, nu=0.50)"),
    (z.VGParams, {"nu": 0.0}, "sigma and nu must be positive"),
]


@pytest.mark.parametrize("cls,kw,want", PARAM_CASES)
def test_parameter_classes(cls, kw, want):
    if want and not want.startswith(cls.__name__):
        with pytest.raises(ValueError, match=f"^{want.replace('[', '.').replace(']', '.')}$"):
            cls(**kw)
    else:
        p = cls(**kw)
        if want:
            assert repr(p) == want


def test_parameter_conversion_errors():
    with pytest.raises(TypeError, match="argument 'kappa'"):
        z.HestonParams(kappa="x", v0=-1)
    with pytest.raises(TypeError, match="argument 'params'"):
        z.binary_price_heston(1.0, 1.0, z.VGParams())


@pytest.mark.parametrize("call,msg", [
    (lambda: z.binary_price_merton(1.0, 1.0, 0.0, z.MertonParams()), "strike, time_to_expiry, s0, and vol must be positive"),
    (lambda: z.binary_price_heston(1.0, 1.0, z.HestonParams(), s0=0.0), "strike, time_to_expiry, and s0 must be positive"),
    (lambda: z.binary_price_vg(NAN, 1.0, z.VGParams()), "strike, time_to_expiry, and s0 must be positive"),
    (lambda: z.implied_vol_from_binary(0.0, 1.0, 1.0), "price must be in (0,1), strike/time/s0 must be positive"),
    (lambda: z.implied_vol_from_binary(1.0, 1.0, 1.0), "price must be in (0,1), strike/time/s0 must be positive"),
])
def test_pricer_validation(call, msg):
    with pytest.raises(ValueError) as e:
        call()
    assert str(e.value) == msg


MERTON_BS_CASES = [
    # strike, T, vol, r, s0: ordinary and short/low-vol inputs that a fixed grid cut at u=5 misprices
    (1.0, 1.0, 0.2, 0.0, 1.0),
    (1.1, 0.5, 0.3, 0.05, 1.0),
    (0.9, 2.0, 0.15, -0.01, 1.0),
    (100.0, 0.25, 0.4, 0.03, 95.0),
    (1.02, 0.02, 0.1, 0.0, 1.0),
    (0.5, 1.0, 0.8, 0.0, 1.0),
]


@pytest.mark.parametrize("k,t,vol,r,s0", MERTON_BS_CASES)
def test_merton_without_jumps_is_black_scholes(k, t, vol, r, s0):
    bp = z.binary_price_merton(k, t, vol, z.MertonParams(jump_intensity=0.0), r=r, s0=s0)
    assert abs(bp.price - bs_binary(vol, k, t, r, s0)) < 1e-6
    # delta of the closed form, by the same central bump
    h = 0.001 * s0
    fd = (bs_binary(vol, k, t, r, s0 * 1.001) - bs_binary(vol, k, t, r, s0 * 0.999)) / (2 * h)
    assert abs(bp.delta - fd) < 1e-4 * max(1, abs(fd))
    assert bp.model == z.PricingModel.MertonJump


@pytest.mark.parametrize("k,t,r", [(1.0, 1.0, 0.0), (1.2, 0.5, 0.02), (0.8, 2.0, 0.0), (1.0, 0.05, 0.0)])
def test_heston_matches_independent_inversion(k, t, r):
    p = z.HestonParams()
    want = gil_pelaez(lambda u: heston_phi(u, p, r, t), math.log(k), r, t)
    assert abs(z.binary_price_heston(k, t, p, r=r).price - want) < 1e-6


@pytest.mark.parametrize("k,t,r", [(1.0, 1.0, 0.0), (1.15, 0.5, 0.01), (0.9, 2.0, 0.0)])
def test_vg_matches_independent_inversion(k, t, r):
    p = z.VGParams()
    want = gil_pelaez(lambda u: vg_phi(u, p, r, t), math.log(k), r, t)
    assert abs(z.binary_price_vg(k, t, p, r=r).price - want) < 1e-5


def vg_gamma_mixture(p, k, t, r=0.0):
    """P(X > k) for variance gamma as a normal mixture over the gamma clock."""
    om = math.log(1 - p.theta * p.nu - p.sigma ** 2 * p.nu / 2) / p.nu
    f = lambda y: stats.norm.sf((k - (r + om) * t - p.theta * math.exp(y)) / (p.sigma * math.exp(y / 2))) * \
        stats.gamma.pdf(math.exp(y), t / p.nu, scale=p.nu) * math.exp(y)
    v, _ = integrate.quad(f, math.log(1e-300), 5, limit=10000, points=[-200, -100, -50, -20, -10, -5, -2, 0],
                          epsabs=1e-13)
    tiny = stats.gamma.cdf(1e-300, t / p.nu, scale=p.nu)
    return math.exp(-r * t) * (v + tiny * (1.0 if (r + om) * t > k else 0.0))


@pytest.mark.parametrize("k,t,r", [(1.0, 0.01, 0.0), (1.05, 0.01, 0.0), (0.97, 0.01, 0.02), (1.0, 0.05, 0.0),
                                   (1.1, 0.2, 0.01), (1.3, 1.0, 0.0)])
def test_vg_short_expiries_match_gamma_mixture(k, t, r):
    # short expiries: the transform decays like u^(-2T/nu), far beyond any fixed cut-off
    p = z.VGParams()
    assert abs(z.binary_price_vg(k, t, p, r=r).price - vg_gamma_mixture(p, math.log(k), t, r)) < 1e-8


def test_merton_jumps_match_poisson_mixture():
    p = z.MertonParams(jump_intensity=0.5, jump_mean=-0.1, jump_vol=0.2)
    k, t, vol, r = 1.05, 1.0, 0.2, 0.01
    kj = math.exp(p.jump_mean + p.jump_vol ** 2 / 2) - 1
    total = 0.0
    for n in range(40):
        w = stats.poisson.pmf(n, p.jump_intensity * t)
        mean = (r - vol ** 2 / 2 - p.jump_intensity * kj) * t + n * p.jump_mean
        sd = math.sqrt(vol ** 2 * t + n * p.jump_vol ** 2)
        total += w * stats.norm.sf(math.log(k), mean, sd)
    assert abs(z.binary_price_merton(k, t, vol, p, r=r).price - math.exp(-r * t) * total) < 1e-6


@pytest.mark.parametrize("pricer", [
    lambda k, t: z.binary_price_heston(k, t, z.HestonParams()),
    lambda k, t: z.binary_price_merton(k, t, 0.2, z.MertonParams()),
    lambda k, t: z.binary_price_vg(k, t, z.VGParams()),
])
def test_price_bounds_and_tails(pricer):
    far_above = pricer(10.0, 1.0)
    assert 0.0 <= far_above.price < 1e-4 and far_above.delta > -1e-6
    assert pricer(0.1, 1.0).price == pytest.approx(1.0, abs=1e-4)
    for t in (1e-4, 0.01, 5.0):
        for k in (0.5, 0.99, 1.0, 1.01, 2.0):
            assert 0.0 <= pricer(k, t).price <= 1.0


def random_pricing_cases(model, n=100, seed=7):
    """(pricer of (volatility parameter, s0), volatility parameter, s0) over random inputs."""
    rnd = random.Random(seed)
    cases = []
    for _ in range(n):
        k, t, r, s0 = rnd.uniform(0.7, 1.4), rnd.choice([0.01, 0.05, 0.2, 1.0, 3.0]) * rnd.uniform(0.8, 1.2), \
            rnd.uniform(-0.02, 0.05), rnd.uniform(0.8, 1.2)
        if model == "heston":
            kappa, theta, sv, rho = rnd.uniform(0.5, 4), rnd.uniform(0.01, 0.2), rnd.uniform(0.1, 1), rnd.uniform(-0.9, 0.5)
            price = lambda v, s, k=k, t=t, r=r, q=(kappa, theta, sv, rho): z.binary_price_heston(
                k, t, z.HestonParams(v, *q), r=r, s0=s)
            vol = rnd.uniform(0.01, 0.2)
        elif model == "merton":
            jumps = z.MertonParams(rnd.uniform(0, 2), rnd.uniform(-0.3, 0.2), rnd.uniform(0.01, 0.4))
            price = lambda v, s, k=k, t=t, r=r, j=jumps: z.binary_price_merton(k, t, v, j, r=r, s0=s)
            vol = rnd.uniform(0.05, 0.8)
        else:
            theta, nu = rnd.uniform(-0.3, 0.3), rnd.uniform(0.05, 1.0)
            price = lambda v, s, k=k, t=t, r=r, q=(theta, nu): z.binary_price_vg(k, t, z.VGParams(v, *q), r=r, s0=s)
            vol = rnd.uniform(0.05, 0.6)
        cases.append((price, vol, s0))
    return cases


@pytest.mark.parametrize("model", ["heston", "merton", "vg"])
def test_greeks_are_bumps_of_the_public_price(model):
    # vega: the volatility parameter times 1.01; delta: s0 times 1.001 and 0.999
    for price, vol, s0 in random_pricing_cases(model):
        bp = price(vol, s0)
        vega = (price(vol * 1.01, s0).price - bp.price) / (0.01 * vol)
        delta = (price(vol, s0 * 1.001).price - price(vol, s0 * 0.999).price) / (2 * 0.001 * s0)
        assert abs(bp.vega - vega) <= 1e-7 and abs(bp.delta - delta) <= 1e-7, (model, vol, s0, bp)


def test_binary_price_record():
    bp = z.binary_price_heston(1.0, 1.0, z.HestonParams())
    assert repr(bp).startswith("BinaryPrice(price=") and repr(bp).endswith(", model=Heston)")
    assert bp.model == z.PricingModel.Heston and bp.model is not bp.model
    with pytest.raises(TypeError):
        z.BinaryPrice()
    with pytest.raises(AttributeError):
        bp.price = 0.3


IV_CASES = [
    # (vol, strike, T, r, s0)
    (0.5, 1.0, 1.0, 0.0, 1.0),    # at the money: the case the old search sent to 5.0
    (0.2, 1.1, 0.5, 0.0, 1.0),    # out of the money, rising branch
    (0.3, 0.9, 1.0, 0.02, 1.0),   # in the money: B falls with vol
    (1.5, 1.0, 0.25, 0.05, 1.0),
    (0.05, 1.0, 2.0, 0.0, 1.0),
]


@pytest.mark.parametrize("vol,k,t,r,s0", IV_CASES)
def test_implied_vol_from_binary_recovers_vol(vol, k, t, r, s0):
    price = bs_binary(vol, k, t, r, s0)
    got = z.implied_vol_from_binary(price, k, t, r=r, s0=s0)
    assert abs(got - vol) < 1e-4
    # and independently: scipy's root on the same exact model
    ref = optimize.brentq(lambda v: bs_binary(v, k, t, r, s0) - price, 0.001, vol + 1e-9 if k > s0 else 5.0)
    assert abs(got - ref) < 1e-4


@pytest.mark.parametrize("price,k", [(0.6, 1.0), (0.99, 1.0), (0.3, 1.2), (1e-300, 1.0)])
def test_implied_vol_without_solution_is_nan(price, k):
    assert math.isnan(z.implied_vol_from_binary(price, k, 1.0))


# --- risk-neutral densities ------------------------------------------------------------------

K3, C3 = [1.0, 2.0, 3.0], [1.0, 0.5, 0.25]


def test_density_worked_example():
    d = z.risk_neutral_density(K3, C3)
    assert d.densities == [0.0, 1.0, 0.0] and d.cdf == [0.0, 0.5, 1.0]
    assert d.mean == 2.0 and d.variance == 0.25
    assert repr(d) == "RiskNeutralDensity(n=3, mean=2.0000, var=0.2500)"
    assert z.risk_neutral_density(K3, C3, r=0.05, t=2.0).densities == pytest.approx([0.0, 1.0, 0.0])
    assert d.strikes is not d.strikes


@pytest.mark.parametrize("fn,args,want", [
    (z.implied_probability_above, (2.0,), 0.5),
    (z.implied_probability_below, (2.0,), 0.5),
    (z.implied_probability_above, (1.5,), 0.875),
    (z.implied_probability_between, (1.5, 2.0), 0.375),
    (z.implied_probability_above, (0.5,), 1.0),
    (z.implied_probability_above, (3.0,), 0.0),
    (z.implied_probability_between, (2.5, 1.5), 0.0),
])
def test_density_probabilities(fn, args, want):
    assert fn(K3, C3, *args) == pytest.approx(want)


@pytest.mark.parametrize("k,c", [
    ([1.0, 2.0], [1.0, 0.5]),
    ([1.0, 2.0, 3.0], [1.0, 0.5]),
    ([1.0, 2.0, 3.0], [1.0, 0.8, 0.6]),   # linear
    ([1.0, 2.0, 3.0], [1.0, 0.9, 0.5]),   # concave
])
def test_degenerate_density(k, c):
    d = z.risk_neutral_density(k, c)
    assert set(d.densities) <= {0.0} and set(d.cdf) <= {0.0} and d.mean == 0.0 and d.variance == 0.0
    assert len(d.strikes) == (len(k) if min(len(k), len(c)) < 3 else 3)
    assert z.implied_probability_above(k, c, 2.0) == 0.0
    assert z.implied_probability_between(k, c, 1.0, 2.0) == 0.0
    assert z.implied_probability_below(k, c, 2.0) == 1.0


@pytest.mark.parametrize("k,c", [
    (K3, C3),
    ([1.0, 2.0], [1.0, 0.5]),                       # two strikes
    ([1.0, 2.0, 3.0], [1.0, 0.8, 0.6]),             # linear calls
    ([1.0, 2.0, 3.0, 4.0], [2.0, 1.5, 1.0, 0.5]),   # linear calls
    ([1.0, 2.0, 3.0], [1.0, 0.9, 0.5]),             # concave
    ([], []),
    ([1.0, 2.0, 3.0], [1.0, float("nan"), 0.25]),
    ([1.0, 2.0, 3.0], [1.0, 0.5, float("inf")]),
    ([3.0, 2.0, 1.0], [0.25, 0.5, 1.0]),            # descending strikes
])
@pytest.mark.parametrize("x", [-math.inf, 0.0, 1.0, 1.5, 2.0, 3.0, 10.0, math.inf, math.nan])
def test_probability_below_is_the_complement_of_above(k, c, x):
    below = z.implied_probability_below(k, c, x)
    above = z.implied_probability_above(k, c, x)
    assert 0.0 <= below <= 1.0 and 0.0 <= above <= 1.0
    assert below + above == pytest.approx(1.0, abs=1e-15)


def test_density_against_lognormal_strip():
    # Black-Scholes call strip: the density must match the lognormal pdf and the
    # tail probabilities N(d2).
    s0, vol, t, r = 100.0, 0.2, 1.0, 0.0
    ks = np.linspace(40, 250, 2101)
    d1 = (np.log(s0 / ks) + (r + vol ** 2 / 2) * t) / (vol * math.sqrt(t))
    calls = s0 * stats.norm.cdf(d1) - ks * math.exp(-r * t) * stats.norm.cdf(d1 - vol * math.sqrt(t))
    d = z.risk_neutral_density(list(ks), list(calls), r, t)
    pdf = stats.lognorm.pdf(ks, vol * math.sqrt(t), scale=s0 * math.exp((r - vol ** 2 / 2) * t))
    assert np.max(np.abs(np.array(d.densities[1:-1]) - pdf[1:-1])) < 1e-4
    assert d.mean == pytest.approx(s0, rel=1e-3)
    assert z.implied_probability_above(list(ks), list(calls), 110.0) == pytest.approx(bs_binary(vol, 110, t, r, s0), abs=1e-4)


@pytest.mark.parametrize("args,want", [
    ((0.75, 0.5, 0.125), (0.75, 0.5, 0.25, 0.125, 1.0)),
    ((0.75, 0.5, 0.5), (0.75, 0.5, 0.25, 0.0, 0.5)),
    ((0.5, 0.75, 0.125), (0.5, 0.75, -0.25, -0.125, 1.0)),
    ((0.75, 0.5), (0.75, 0.5, 0.25, 0.25, 1.0)),
    ((0.5, 0.5), (0.5, 0.5, 0.0, 0.0, 0.0)),
    ((1.5, -0.2), (1.0, 0.0, 1.0, 1.0, 1.0)),
])
def test_cross_asset_edge(args, want):
    e = z.cross_asset_edge(*args)
    got = (e.option_implied_prob, e.market_price, e.raw_edge, e.adjusted_edge, e.confidence)
    assert got == pytest.approx(want)


def test_cross_asset_edge_repr():
    assert repr(z.cross_asset_edge(0.75, 0.5, 0.125)) == \
        "CrossAssetEdge(implied=0.7500, market=0.5000, edge=0.2500, conf=1.0000)"


@pytest.mark.parametrize("ratio,want", [(0.5, 0.625), (2, 1.0), (3, 1.0), (-1, 0.5), (0, 0.5), (1, 0.75)])
def test_risk_premium_adjustment(ratio, want):
    assert z.risk_premium_adjustment(0.75, 0.5, ratio) == pytest.approx(want)


def test_density_refuses_str():
    with pytest.raises(TypeError, match="argument 'strikes'"):
        z.risk_neutral_density("123", [1, 2, 3])


# --- options overlay ---------------------------------------------------------------------------

def test_options_chain_worked_example():
    [o] = z.build_options_chain(["m1"], [0.6], [30])
    assert (o.market_id, o.strike, o.expiry_days, o.price) == ("m1", 0.5, 30.0, 0.6)
    for got, want in [(o.implied_vol, 1.7645004), (o.delta, 0.7638042), (o.gamma, -0.3819021),
                      (o.theta, 0.5945188), (o.vega, -0.0280181)]:
        assert got == pytest.approx(want, abs=1e-6)
    assert repr(o) == "SyntheticOption(strike=0.50, iv=1.7645, delta=0.7638, price=0.6000)"


def test_options_chain_edges():
    [half, one, zero, nan] = z.build_options_chain(["a", "b", "c", "d"], [0.5, 1.0, 0.0, NAN], [30, 30, 30, -5])
    assert half.implied_vol == pytest.approx(7.0464e-7, rel=1e-3) and half.delta == 100.0 and half.gamma == 100.0
    assert repr(half) == "SyntheticOption(strike=0.50, iv=0.0000, delta=100.0000, price=0.5000)"
    assert one.price == 0.999 and one.implied_vol == 5.0 and zero.price == 0.001
    assert nan.implied_vol == 5.0 and (nan.delta, nan.gamma, nan.theta, nan.vega) == (0.0, 0.0, 0.0, 0.0)
    assert math.isnan(nan.price) and nan.expiry_days == 0.01
    assert len(z.build_options_chain(["a", "b", "c"], [0.6, 0.7], [30, 30, 30])) == 2
    # Hastings' approximation against the exact inverse normal
    for p in (0.1, 0.3, 0.45, 0.8):
        [o] = z.build_options_chain(["x"], [p], [365])
        assert o.implied_vol == pytest.approx(2 * abs(stats.norm.ppf(p)), abs=1e-3)


def test_vol_surface_and_term_structure():
    pts = z.vol_surface([0.4, 0.6], [30, 0], [0.6, 0.3])
    assert [repr(p) for p in pts] == ["VolSurfacePoint(K=0.40, T=30d, iv=1.7645)", "VolSurfacePoint(K=0.60, T=0d, iv=5.0000)"]
    ts = z.term_structure([60, 30, 7], [0.7, 0.6, 0.55])
    assert [p.expiry_days for p in ts] == [7, 30, 60]
    assert [p.implied_vol for p in ts] == pytest.approx([1.8107526, 1.7645004, 2.5848398], abs=1e-6)
    assert repr(ts[0]) == "TermStructurePoint(T=7d, iv=1.8108, price=0.5500)"
    # NaN expiries sort last, equal expiries keep their order
    ts = z.term_structure([NAN, 5, 5, 1], [0.1, 0.2, 0.3, 0.4])
    assert [p.price for p in ts] == [0.4, 0.2, 0.3, 0.1]
    assert repr(z.VolSurfacePoint(1, 2, 3)) == "VolSurfacePoint(K=1.00, T=2d, iv=3.0000)"
    assert z.TermStructurePoint(expiry_days=1, implied_vol=2, price=3).price == 3.0


def test_synthetic_legs_and_spread_strategy():
    assert z.synthetic_butterfly("L", "C", "U", 5) == [("L", "buy", 5.0), ("C", "sell", 10.0), ("U", "buy", 5.0)]
    assert z.synthetic_straddle("m", -1) == [("m", "buy_yes", -1.0), ("m", "buy_no", -1.0)]
    assert z.calendar_spread_legs("n", "f", 2) == [("n", "sell", 2.0), ("f", "buy", 2.0)]
    s = z.SpreadStrategy
    assert s.Straddle == 1 and int(s.CalendarSpread) == 2 and repr(s.Butterfly) == "SpreadStrategy.Butterfly"
    assert str(s.Butterfly) == "SpreadStrategy.Butterfly"
    with pytest.raises(TypeError, match="argument 'market_ids'"):
        z.build_options_chain("ab", [0.5], [1])


# --- market-making quotes and volatility estimators ------------------------------------------

@pytest.mark.parametrize("fn,args,want", [
    (z.reservation_price, (NAN, 1, 0.1, 0.2, 1), 0.0),
    (z.reservation_price, (0.5, 1, INF, 0.2, 1), 0.5),
    (z.reservation_price, (0.5, 0, 0.1, 0.2, 1), 0.5),
    (z.reservation_price, (0.5, 2, 0.1, 0.2, 3), 0.5 - 3 * (2 * 0.1 * 0.2 * 0.2)),
    (z.optimal_spread, (0.2, 1, 0.1, 0.0, 1), 0.0),
    (z.optimal_spread, (0.2, 1, 0.0, 1.5, 1), 0.0),
    (z.optimal_spread, (0.2, 1, 0.1, 1.5, -1e6), 0.0),
    (z.optimal_spread, (0.2, 7, 0.1, 1.5, 1), 20 * math.log(1 + 0.1 / 1.5) + 0.2 * 0.1 * 0.2),
    (z.competitive_spread, (INF, 0.1, 0, 0.5), 0.04),
    (z.competitive_spread, (5.0, 0.1, 0, NAN), 1.0),
    (z.competitive_spread, (0.05, 0.1, 0, 2), 0.1),
    (z.competitive_spread, (0.05, 0.1, 3, 0), 0.045),
    (z.competitive_spread, (0.05, 0.1, -3, 0), 0.045),
    (z.competitive_spread, (1e-9, 1e-9, 0, 0.5), 0.001),
    (z.mm_size, (10, 1, 0, 0, 0), (0.0, 0.0)),
    (z.mm_size, (10, 5, 5, 0, 1), (0.0, 10.0)),
    (z.mm_size, (10, 0, 5, 5, 0), (15.0, 15.0)),
    (z.mm_size, (10, -10, 5, 0, 0.5), (10.0, 5.0)),
    (z.toxicity_adjusted_spread, (0.05, 1, 20), 0.55),
    (z.toxicity_adjusted_spread, (0.05, -1, 1), 0.05),
    (z.toxicity_adjusted_spread, (1.5, NAN, 1), 1.0),
])
def test_quotes(fn, args, want):
    got = fn(*args)
    assert got == pytest.approx(want, abs=1e-15)


def test_toxicity_keeps_nan_base():
    assert math.isnan(z.toxicity_adjusted_spread(NAN, 0.5))


RNG = np.random.default_rng(7)
PRICES = list(100 * np.exp(np.cumsum(RNG.normal(0, 0.01, 500))))


def test_volatility_estimators_against_numpy_pandas():
    r = np.diff(np.log(PRICES))
    assert z.estimate_volatility(PRICES) == pytest.approx(np.std(r), rel=1e-12)
    assert z.estimate_volatility(PRICES, annualize=True) == pytest.approx(np.std(r) * math.sqrt(365), rel=1e-12)
    ew = pd.Series(r ** 2).ewm(alpha=2 / 21, adjust=False).mean().iloc[-1]
    assert z.ewma_vol(PRICES, 20, False) == pytest.approx(math.sqrt(ew), rel=1e-12)
    roll = pd.Series(r).rolling(20).std(ddof=0).dropna().to_numpy()
    assert z.rolling_vol(PRICES, 20, False) == pytest.approx(list(roll), rel=1e-9)
    h = np.array(PRICES) * 1.01
    l = np.array(PRICES) * 0.98
    o = np.array(PRICES) * 0.995
    c = np.array(PRICES)
    park = math.sqrt(np.sum(np.log(h / l) ** 2) / (4 * math.log(2) * len(h)))
    assert z.parkinson_vol(list(h), list(l), False) == pytest.approx(park, rel=1e-12)
    gk = math.sqrt(np.mean(0.5 * np.log(h / l) ** 2 - (2 * math.log(2) - 1) * np.log(c / o) ** 2))
    assert z.garman_klass_vol(list(o), list(h), list(l), list(c), False) == pytest.approx(gk, rel=1e-12)
    on = np.log(o[1:] / c[:-1])
    oc = np.log(c[1:] / o[1:])
    rs = np.mean(np.log(h[1:] / c[1:]) * np.log(h[1:] / o[1:]) + np.log(l[1:] / c[1:]) * np.log(l[1:] / o[1:]))
    m = len(on)
    k = 0.34 / (1.34 + (m + 1) / (m - 1))
    yz = math.sqrt(np.var(on, ddof=1) + k * np.var(oc, ddof=1) + (1 - k) * rs)
    assert z.yang_zhang_vol(list(o), list(h), list(l), list(c), False) == pytest.approx(yz, rel=1e-12)


@pytest.mark.parametrize("call,want", [
    (lambda: z.estimate_volatility([1.0]), 0.0),
    (lambda: z.estimate_volatility([2.0, 2.0, 2.0]), 0.0),
    (lambda: z.estimate_volatility([1.0, 0.0, 2.0, -1, 3.0]), 0.0),
    (lambda: z.estimate_volatility([1.0, 2.0]), 0.0),
    (lambda: z.ewma_vol([1.0, 2.0], 20, False), math.log(2)),
    (lambda: z.ewma_vol([1.0, 2.0]), math.log(2) * math.sqrt(365)),
    (lambda: z.ewma_vol([1.0, 2.0, 1.0, 1.5], 1, False), math.log(1.5)),
    (lambda: z.ewma_vol([1.0, 2.0], 0), 0.0),
    (lambda: z.rolling_vol([1.0, 2.0, 3.0], 1), []),
    (lambda: len(z.rolling_vol([1.0, 2.0, 3.0, 4.0], 3)), 1),
    (lambda: z.rolling_vol([1.0, 1.0, 0.0, 1.0], 3, False), [0.0]),
    (lambda: z.parkinson_vol([2.0, 1.0], [1.0, 0.0], False), math.sqrt(math.log(2) ** 2 / (8 * math.log(2)))),
    (lambda: z.parkinson_vol([2.0, 1.0, 5.0], [1.0, 0.0], False), math.sqrt(math.log(2) ** 2 / (8 * math.log(2)))),
    (lambda: z.garman_klass_vol([1, 0], [2, 2], [1, 1], [1, 1], False), math.sqrt(0.5 * math.log(2) ** 2)),
    (lambda: z.yang_zhang_vol([1.0], [1.0], [1.0], [1.0]), 0.0),
    (lambda: z.yang_zhang_vol([1.0, 1.0], [1.0, 1.2], [1.0, 0.9], [1.0, 1.1], False),
     math.sqrt(math.log(1.2 / 1.1) * math.log(1.2) + math.log(0.9 / 1.1) * math.log(0.9))),
])
def test_estimator_edges(call, want):
    got = call()
    assert got == pytest.approx(want, abs=1e-15)


def test_rolling_vol_zeroes_invalid_pairs():
    out = z.rolling_vol([1.0, 2.0, 0.0, 2.0, 4.0], 2, False)
    r = [math.log(2), 0.0, 0.0, math.log(2)]
    assert out == pytest.approx([np.std(r[0:2]), np.std(r[1:3]), np.std(r[2:4])])


def test_mm_conversion_errors():
    with pytest.raises(OverflowError):
        z.ewma_vol([1.0, 2.0], -1)
    with pytest.raises(TypeError, match="argument 'prices'"):
        z.rolling_vol("abc")
    with pytest.raises(TypeError, match="argument 'mid'"):
        z.reservation_price("x", 1, 1, 1, 1)


# --- HJB market making -------------------------------------------------------------------------

def test_hjb_default_config_and_solution():
    c = z.HJBConfig()
    assert repr(c) == "HJBConfig(max_inv=10, steps=100, gamma=0.10, sigma=0.30)"
    s = z.solve_hjb(c)
    assert repr(s) == "HJBSolution(time_steps=101, inventory_range=[-10, 10])"
    assert len(s.bid_deltas) == 101 and all(len(row) == 21 for row in s.value_function)
    base = math.log(1 + 1.5 / 0.1) / 1.5
    for k in range(100):
        q = z.hjb_quote(s, 0, k / 100)
        assert q.spread == pytest.approx(2 * base) and q.bid_delta == pytest.approx(base)


@pytest.mark.parametrize("kw,msg", [
    ({"max_inventory": 0, "n_time_steps": 0}, "max_inventory must be positive"),
    ({"n_time_steps": 0}, "n_time_steps must be positive"),
    ({"kappa": 0.0}, "gamma, sigma, kappa, alpha, terminal_time must be positive"),
    ({"gamma": NAN}, "gamma, sigma, kappa, alpha, terminal_time must be positive"),
    ({"terminal_time": NAN}, "gamma, sigma, kappa, alpha, terminal_time must be positive"),
])
def test_hjb_config_refusals(kw, msg):
    with pytest.raises(ValueError) as e:
        z.HJBConfig(**kw)
    assert str(e.value) == msg


def test_hjb_config_conversion():
    with pytest.raises(OverflowError):
        z.HJBConfig(n_time_steps=-1)
    with pytest.raises(OverflowError):
        z.HJBConfig(max_inventory=2 ** 31)
    with pytest.raises(TypeError, match="argument 'config'"):
        z.solve_hjb(None)


def test_hjb_small_grid_worked_example():
    s = z.solve_hjb(z.HJBConfig(max_inventory=1, n_time_steps=1))
    L = 1.8483924814931874
    assert s.bid_deltas[0] == pytest.approx([L - 0.003, L, L + 0.003])
    assert s.ask_deltas[0] == pytest.approx([L + 0.003, L, L - 0.003])
    assert s.bid_deltas[1] == [0.0, 0.0, 0.0] and s.ask_deltas[1] == [0.0, 0.0, 0.0]
    assert s.value_function[1] == [-0.01, -0.0, -0.01] and math.copysign(1, s.value_function[1][1]) == -1
    assert s.value_function[0] == pytest.approx([-0.0133351, 0.0022980, -0.0133351], abs=1e-7)


def test_hjb_quote_lookup():
    s = z.solve_hjb(z.HJBConfig(n_time_steps=100))
    row = lambda q, k, i: (q.bid_delta, q.ask_delta, q.value) == (s.bid_deltas[k][i], s.ask_deltas[k][i],
                                                                    s.value_function[k][i])
    for frac, k in [(1.0, 99), (7.5, 99), (INF, 99), (-1.0, 0), (NAN, 0), (0.5, 50), (0.999, 99)]:
        assert row(z.hjb_quote(s, 3, frac), k, 13)
    assert row(z.hjb_quote(s, 1000, 0.0), 0, 20) and row(z.hjb_quote(s, -1000, 0.0), 0, 0)
    q = z.hjb_quote(s, 2, 0.3)
    assert q.spread == q.bid_delta + q.ask_delta
    assert repr(q).startswith("HJBQuote(bid_delta=")
    # a long inventory moves the bid away and the ask closer
    assert q.bid_delta > q.ask_delta


def test_hjb_oversized_grid_raises():
    with pytest.raises((ValueError, MemoryError)):
        z.solve_hjb(z.HJBConfig(max_inventory=2 ** 30))
    with pytest.raises(MemoryError):
        z.solve_hjb(z.HJBConfig(n_time_steps=2 ** 64 - 1))
    with pytest.raises(MemoryError):
        z.solve_hjb(z.HJBConfig(max_inventory=10 ** 6, n_time_steps=10 ** 6))


@pytest.mark.parametrize("args,want", [((0.0, 1.5, 0.01), 0.01), ((1.0, 0.0, 0.01), 0.0), ((1.0, 1.5, 0.0), 0.0),
                                       ((-1000.0, 1.0, 1.0), 0.0), ((2.0, 1.5, 0.5), 0.5 * math.exp(-3.0))])
def test_hjb_arrival_rate(args, want):
    assert z.hjb_arrival_rate(*args) == pytest.approx(want)


# --- belief volatility surface -------------------------------------------------------------------

def test_belief_surface_fresh_and_first_updates():
    s = z.BeliefVolSurface()
    assert s.current_vol() == pytest.approx(0.1) and s.jump_probability() == 0.05
    assert repr(s) == "BeliefVolSurface(vol=0.100000, jump_prob=0.0500, n=0)"
    assert s.update(0.5, 0.0) == pytest.approx(0.1)
    m = math.log(1.5) ** 2
    assert s.update(0.6, 1.0) == pytest.approx(math.sqrt(m * 0.01 + 0.01 * 0.99))


@pytest.mark.parametrize("bid,ask,want", [(0.55, 0.65, 0.106762), (0.65, 0.55, 0.107443), (0.0, 0.65, 0.107443)])
def test_belief_surface_spread_noise(bid, ask, want):
    s = z.BeliefVolSurface()
    s.update(0.5, 0.0)
    assert s.update(0.6, 1.0, bid=bid, ask=ask) == pytest.approx(want, abs=1e-6)


def test_belief_surface_clamps_and_nan():
    s = z.BeliefVolSurface()
    for p in (0.0, 1.0, -3.0, 7.0):
        assert math.isfinite(s.update(p, 0.0))
    s = z.BeliefVolSurface()
    s.update(0.5, 0.0)
    v = s.update(NAN, 0.0)
    assert v == pytest.approx(math.sqrt(0.01 * 0.99))
    assert s.update(0.5, 0.0) == pytest.approx(math.sqrt(0.01 * 0.99 ** 2))
    with pytest.raises(ValueError):
        z.BeliefVolSurface(decay=NAN)
    with pytest.raises(OverflowError):
        z.BeliefVolSurface(min_observations=-1)


def test_belief_surface_decay_clamp_and_mixture():
    for decay, eff in [(0.1, 0.5), (1.0, 0.9999)]:
        s = z.BeliefVolSurface(decay=decay, min_observations=100)
        s.update(0.5, 0)
        m = math.log(1.5) ** 2
        assert s.update(0.6, 0) == pytest.approx(math.sqrt(m * (1 - eff) + 0.01 * eff))
    # mixture from the second observation: a large jump raises the jump probability
    s = z.BeliefVolSurface(min_observations=1)
    s.update(0.5, 0)
    s.update(0.9, 0)
    assert s.jump_probability() > 0.05
    s2 = z.BeliefVolSurface(min_observations=0)
    s2.update(0.5, 0)
    s2.update(0.9, 0)
    assert s2.jump_probability() == s.jump_probability()


def test_belief_surface_point_and_reset():
    s = z.BeliefVolSurface(decay=0.9, min_observations=3)
    for p in (0.5, 0.55, 0.52, 0.6, 0.58):
        s.update(p, 0)
    v = s.current_vol()
    assert s.surface_point(4.0, 2.0) == pytest.approx(2 * v)
    assert s.surface_point(0.0) == pytest.approx(0.001 * v) and s.surface_point(-1.0) == pytest.approx(0.001 * v)
    assert s.surface_point(NAN) == pytest.approx(0.001 * v)
    s.reset()
    assert repr(s) == "BeliefVolSurface(vol=0.100000, jump_prob=0.0500, n=0)"
    assert s.update(0.3, 0) == pytest.approx(0.1)
    assert s.update(0.35, 0) == pytest.approx(math.sqrt((math.log(0.35 / 0.65) - math.log(0.3 / 0.7)) ** 2 * 0.1 + 0.01 * 0.9))


def test_belief_surface_threads():
    s = z.BeliefVolSurface()
    prices = list(0.5 + 0.1 * np.sin(np.arange(200)))
    ts = [threading.Thread(target=lambda: [s.update(p, 0) for p in prices]) for _ in range(4)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert repr(s).endswith("n=800)")
