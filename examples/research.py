"""Research on numpy/pandas data with the analytics library.

A typical notebook flow, on synthetic data so it runs anywhere: two related
price series in a DataFrame, resampled to hourly OHLC bars, then

* volatility five ways (close-to-close, EWMA, and the range-based Parkinson,
  Garman-Klass and Yang-Zhang estimators, which use highs and lows and so
  need fewer bars for the same precision);
* an Engle-Granger style cointegration test of the pair, and how fast the
  spread mean-reverts;
* a binary "above the strike at expiry" priced with a jump-diffusion model
  from the measured volatility, compared with a market price, and sized by
  Kelly;
* a bootstrap confidence interval for the Sharpe ratio, because a point
  estimate from a few weeks of data says little on its own.

The native functions take Python sequences: pass columns with .tolist().

    python examples/research.py [--seed 11]
"""

from __future__ import annotations

import argparse
import math

import numpy as np
import pandas as pd

import zorvane as z

HOURS_PER_YEAR = 24 * 365


def synthetic_prices(seed: int, minutes: int = 60 * 24 * 30) -> pd.DataFrame:
    """A month of minute prices: "btc" a random walk with occasional jumps,
    "eth" tied to it by a hedge ratio plus a mean-reverting spread."""
    rng = np.random.default_rng(seed)
    shocks = rng.normal(0.0, 0.0006, minutes) + rng.binomial(1, 0.0005, minutes) * rng.normal(0.0, 0.01, minutes)
    btc = 60_000.0 * np.exp(np.cumsum(shocks))
    spread = np.zeros(minutes)
    for t in range(1, minutes):  # an AR(1) spread: what makes the pair tradeable
        spread[t] = 0.995 * spread[t - 1] + rng.normal(0.0, 4.0)
    eth = 0.05 * btc + 200.0 + spread
    index = pd.date_range("2025-11-01", periods=minutes, freq="min")
    return pd.DataFrame({"btc": btc, "eth": eth}, index=index)


def volatility(bars: pd.DataFrame) -> dict[str, float]:
    """Annualised volatility of hourly bars by five estimators."""
    o, h, l, c = (bars[k].tolist() for k in ("open", "high", "low", "close"))
    per_bar = math.sqrt(HOURS_PER_YEAR)  # the estimators annualise daily bars; these are hourly
    return {
        "close-to-close": z.estimate_volatility(c) * per_bar,
        "EWMA (span 24)": z.ewma_vol(c, span=24, annualize=False) * per_bar,
        "Parkinson": z.parkinson_vol(h, l, annualize=False) * per_bar,
        "Garman-Klass": z.garman_klass_vol(o, h, l, c, annualize=False) * per_bar,
        "Yang-Zhang": z.yang_zhang_vol(o, h, l, c, annualize=False) * per_bar,
    }


def main() -> None:
    parser = argparse.ArgumentParser(description="Analytics on synthetic pandas data.")
    parser.add_argument("--seed", type=int, default=11)
    args = parser.parse_args()

    prices = synthetic_prices(args.seed)
    bars = prices["btc"].resample("1h").ohlc()
    print(f"{len(prices)} minute prices -> {len(bars)} hourly bars\n")

    vols = volatility(bars)
    print(pd.DataFrame({"annualised vol": vols}).to_string(float_format=lambda v: f"{v:.1%}"), "\n")

    hourly = prices.resample("1h").last()
    hedge, residuals, adf = z.cointegration_test(hourly["eth"].tolist(), hourly["btc"].tolist())
    # -3.34: the 5% critical value for a two-series residual test.
    verdict = "cointegrated" if adf < -3.34 else "not cointegrated"
    print(f"cointegration: eth ~ {hedge:.4f} x btc + spread, ADF statistic {adf:.2f} ({verdict} at 5%), "
          f"spread half-life {z.signal_half_life(residuals):.1f} h\n")

    # Will BTC be at least 5% higher in a week? The model's fair price from the
    # measured volatility, against what a market asks for the contract.
    sigma = vols["Yang-Zhang"]
    week = 7 / 365
    fair = z.binary_price_merton(1.05, week, sigma, z.MertonParams(jump_intensity=5.0, jump_mean=0.0, jump_vol=0.03))
    market_price = 0.08
    implied = z.implied_vol_from_binary(market_price, 1.05, week)
    size = z.kelly_size(fair.price, market_price, 10_000.0, 0.25, 5_000.0)  # contracts, capped at 5000
    pricing = pd.DataFrame({
        "value": [fair.price, market_price, implied, z.kelly(fair.price, market_price), size],
    }, index=["model price (Merton)", "market price", "market-implied vol", "Kelly fraction", "quarter-Kelly contracts"])
    print(pricing.to_string(float_format=lambda v: f"{v:.4f}"), "\n")

    # Hourly log returns of the pair trade would go here; BTC's own will do.
    returns = np.diff(np.log(hourly["btc"].to_numpy()))
    sharpe = z.bootstrap_sharpe(returns.tolist(), n_resamples=2000, seed=args.seed)
    scale = math.sqrt(HOURS_PER_YEAR)
    print(f"Sharpe (annualised): {sharpe.point_estimate * scale:.2f}, 95% CI "
          f"[{sharpe.ci_lower * scale:.2f}, {sharpe.ci_upper * scale:.2f}] from {sharpe.n_resamples} resamples")


if __name__ == "__main__":
    main()
