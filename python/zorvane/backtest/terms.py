"""The venue's terms a backtest applies: order rules, the fee schedule,
resolutions and the account's cash."""

from __future__ import annotations

import logging
import math
from collections.abc import Iterable, Mapping
from typing import Any, SupportsFloat, SupportsIndex, TypeGuard

import _zorvane

from .._time import _real, _seconds, _shown
from .reading import _few, _Source

#: The logger each kind of run warns on ("run_live" as the live runner logs, under "zorvane.strategy").
_LOGGERS = {"backtest": "backtest", "run_live": "strategy"}


# ---------------------------------------------------------------------------
# The venue's terms: order rules, fee schedule, resolutions


def _venue(source: _Source, venue: str | None) -> tuple[str | None, bool]:
    """The venue whose terms the run applies, and whether the caller named
    it: ``venue``, else the one the data names for its markets (None when it
    names none). Markets of several venues need ``venue=``."""
    return _venue_of(source.venues, venue, "the data's markets",
                     "a backtest simulates one venue; choose the markets of one")


def _venue_of(venues: Mapping[str, Iterable[str]], venue: str | None, whose: str,
              instead: str) -> tuple[str | None, bool]:
    """``_venue`` over ``venues`` (market -> the venues named for it)."""
    if venue is not None:
        if not isinstance(venue, str) or not venue.strip():
            raise ValueError(f"venue must be a venue name such as 'polymarket' or 'kalshi', not {venue!r}")
        return venue.strip().lower(), True
    named = set().union(*venues.values()) if venues else set()
    if len(named) > 1:
        by = {v: sorted(m for m, vs in venues.items() if v in vs) for v in sorted(named)}
        raise ValueError(f"{whose} come from several venues (" + "; ".join(
            f"{v}: {_few(ms, 3)}" for v, ms in by.items()) + f"): {instead}, "
            "or name the venue whose rules and fees apply with venue=")
    return (named.pop() if named else None), False


def fee_models() -> dict[str, dict[str, Any]]:
    """Each venue's fee schedule as a backtest charges it by default: venue
    -> ``{"model": fee model, "source": the venue's page it follows,
    "as_of": the date it was read, "note": what it covers}`` (the engine's
    one table; a fresh copy each call)."""
    import copy

    return copy.deepcopy(dict(getattr(_zorvane, "_fee_models")()))


_fee_models = fee_models


_MODEL_KEYS = {"kind": None, "taker": 0.0, "maker": 0.0, "exponent": 1.0, "round": 0.0, "rounding": "up",
               "per": "fill"}
_CHOICES = {"kind": ("flat", "curve"), "rounding": ("up", "down", "nearest"), "per": ("order", "fill")}


def _model(value: Any, where: str) -> dict[str, Any]:
    """A fee model checked and completed (missing keys get their defaults):
    ``{"kind": "flat"|"curve", "taker", "maker", "exponent", "round",
    "rounding", "per"}``; a venue name stands for that venue's model."""
    if isinstance(value, str):
        return _venue_model(value, where)
    if not isinstance(value, Mapping):
        raise TypeError(f"{where}: a fee model is a dict such as {{'kind': 'curve', 'taker': 0.07}} or a venue "
                        f"name, not {type(value).__name__}")
    unknown = sorted(set(map(str, value)) - set(_MODEL_KEYS))
    if unknown:
        raise ValueError(f"{where}: unknown fee model key {', '.join(map(repr, unknown))} "
                         f"(keys: {', '.join(_MODEL_KEYS)})")
    model = {k: value.get(k, d) for k, d in _MODEL_KEYS.items()}
    for key, choices in _CHOICES.items():
        if model[key] not in choices:
            raise ValueError(f"{where}: {key} must be one of {', '.join(map(repr, choices))}, not {model[key]!r}")
    for key in ("taker", "maker", "exponent", "round"):
        v = _real(model[key])
        if v is None or not (math.isfinite(v) and v >= 0):
            raise ValueError(f"{where}: {key} must be a finite number at or above 0, not {_shown(model[key])}")
        model[key] = v
    return model


def _venue_model(name: str, where: str) -> dict[str, Any]:
    models = _fee_models()
    if name.lower() not in models:
        raise ValueError(f"{where}: no fee schedule for venue {name!r} (venues: {', '.join(sorted(models))})")
    return dict(models[name.lower()]["model"])


def _fee_schedule(fees: Any, venue: str | None, markets: set[str],
                  rates: Mapping[str, list[tuple[Any, float, float | None]]],
                  settings: Mapping[str, Any]) -> dict[str, Any] | None:
    """The fee schedule for ``_set_fee_schedule`` (None: the engine's flat
    rates): ``fees`` when given (a schedule ``{"model", "markets"}``, a
    model, a venue name, or per-market models over the venue's), else the
    venue's own, each market at the fee rate its recorded terms give, unless
    the caller set the engine's flat rates."""
    if fees is None:
        if venue is None or venue not in _fee_models() or any(
                k in settings for k in ("paper_fee_rate", "paper_maker_fee_rate", "paper_taker_fee_rate")):
            return None
        base = _venue_model(venue, "fees")
        per: dict[str, Any] = {}
        if base["kind"] == "curve":  # the venue's shape at each market's own rate and exponent, as recorded
            per = {market: [{"from": t, "model": {**base, "taker": rate,
                                                  **({} if exponent is None else {"exponent": exponent})}}
                            for t, rate, exponent in steps]
                   for market, steps in rates.items()}
        return {"model": base, "markets": per}
    if isinstance(fees, str):
        return {"model": _venue_model(fees, "fees"), "markets": {}}
    if not isinstance(fees, Mapping):
        raise TypeError("fees must be a fee schedule dict, a fee model dict, a venue name or a dict of market id -> "
                        f"fee model, not {type(fees).__name__}")
    if "kind" in fees:
        return {"model": _model(fees, "fees"), "markets": {}}
    if set(fees) and set(fees) <= {"model", "markets"}:
        model, overrides = fees.get("model"), fees.get("markets", {})
    else:
        model, overrides = None, fees
    if model is None:
        if venue is None or venue not in _fee_models():
            raise ValueError("fees: per-market fee models need a model for the other markets: give "
                             "{'model': ..., 'markets': {...}}" + ("" if venue is None else
                                                                   f" (no fee schedule is known for {venue!r})"))
        base = _venue_model(venue, "fees")
    else:
        base = _model(model, "fees['model']")
    if not isinstance(overrides, Mapping):
        raise TypeError(f"fees['markets'] must be a dict of market id -> fee model, not {type(overrides).__name__}")
    per = {}
    for market, item in overrides.items():
        where = f"fees[{market!r}]"
        if not isinstance(market, str):
            raise TypeError(f"fees: market ids must be str, not {type(market).__name__}")
        if market not in markets:
            raise ValueError(f"{where}: no market {market!r} among the replayed markets ({_few(markets)})")
        steps = item if isinstance(item, (list, tuple)) else [{"from": None, "model": item}]
        out: list[dict[str, Any]] = []
        timed: list[float] = []
        for i, step in enumerate(steps):
            if not isinstance(step, Mapping) or "model" not in step or set(step) - {"from", "model"}:
                raise ValueError(f"{where}[{i}]: a step is {{'from': time or None, 'model': fee model}}, not {step!r}")
            since = _seconds(step.get("from"), f"{where}[{i}]['from']")
            out.append({"from": since, "model": _model(step["model"], f"{where}[{i}]['model']")})
            if since is not None:
                timed.append(since)
        if timed != sorted(timed):
            raise ValueError(f"{where}: the steps' 'from' times must rise")
        per[market] = out
    return {"model": base, "markets": per}


def _finite(value: Any) -> TypeGuard[SupportsFloat | SupportsIndex]:
    v = _real(value)
    return v is not None and math.isfinite(v)


_RULE_KEYS = ("tick_size", "min_size", "fractional", "price_ranges")


def _market_terms(source: _Source, given: Any, venue: str | None) -> tuple[
        dict[str, list[dict[str, Any]]], dict[str, list[tuple[float | None, float, float | None]]]]:
    """Each market's terms over time for ``_set_market_rules``: the data's
    (``zorvane.data.market_rules``), a market's replaced by the caller's
    ``market_rules`` (``{market: terms or [terms, ...]}``, terms a dict of
    ``tick_size``, ``min_size``, ``fractional``, ``price_ranges``,
    ``fee_rate``, ``fee_exponent`` and ``time`` from when they hold). A value
    not given keeps the one before; the first terms hold from the start of the
    run. Also each market's fee rate over time, where the terms give one
    (``fee_rate``), with its curve's exponent where they give one
    (``fee_exponent``: Polymarket's published "fd.e",
    https://docs.polymarket.com/api-reference/markets/get-clob-market-info)."""
    from .. import data as zdata

    recorded: dict[str, list[dict[str, Any]]] = {}
    if source.root is not None:
        recorded = dict(zdata.market_rules(source.root, sorted(source.market_ids)))
    return _terms_of(recorded, _given_rules(given, source.market_ids, "the replayed markets"), venue,
                     source.market_ids)


def _given_rules(given: Any, markets: set[str], among: str) -> dict[str, list[dict[str, Any]]]:
    """The caller's ``market_rules`` checked: market -> its terms in time
    order as given (``time`` read as seconds)."""
    if given is None:
        return {}
    if not isinstance(given, Mapping):
        raise TypeError(f"market_rules must be a dict of market id -> terms, not {type(given).__name__}")
    out: dict[str, list[dict[str, Any]]] = {}
    for market, item in given.items():
        if not isinstance(market, str):
            raise TypeError(f"market_rules: market ids must be str, not {type(market).__name__}")
        if market not in markets:
            raise ValueError(f"market_rules: no market {market!r} among {among} ({_few(markets)})")
        steps = [item] if isinstance(item, Mapping) else list(item) if isinstance(item, (list, tuple)) else None
        if not steps or not all(isinstance(st, Mapping) for st in steps):
            raise TypeError(f"market_rules[{market!r}]: terms are a dict (or a list of dicts) of "
                            f"{', '.join(_RULE_KEYS)} and time, not {item!r}")
        entries = []
        for i, st in enumerate(steps):
            unknown = sorted(set(map(str, st)) - {*_RULE_KEYS, "time", "fee_rate", "fee_exponent"})
            if unknown:
                raise ValueError(f"market_rules[{market!r}]: unknown key {', '.join(map(repr, unknown))} "
                                 f"(keys: {', '.join(_RULE_KEYS)}, time, fee_rate, fee_exponent)")
            exponent = st.get("fee_exponent")
            if exponent is not None and not (_finite(exponent) and float(exponent) >= 0):
                raise ValueError(f"market_rules[{market!r}][{i}]['fee_exponent'] must be a finite number of at "
                                 f"least 0, not {exponent!r}")
            entries.append({**st, "time": _seconds(st.get("time"), f"market_rules[{market!r}][{i}]['time']")})
        out[market] = entries
    return out


def _terms_of(recorded: Mapping[str, list[dict[str, Any]]], given: Mapping[str, list[dict[str, Any]]],
              venue: str | None, markets: set[str]) -> tuple[
        dict[str, list[dict[str, Any]]], dict[str, list[tuple[float | None, float, float | None]]]]:
    """``_market_terms`` from the rules read of the venue (``recorded``:
    market -> entries as :func:`zorvane.data.market_rules` gives them), a
    market's replaced by the caller's (``_given_rules``): the terms over
    time of each of ``markets`` and their fee rates (and curve exponents) over time."""
    recorded = {**recorded, **given}
    terms: dict[str, list[dict[str, Any]]] = {}
    rates: dict[str, list[tuple[float | None, float, float | None]]] = {}
    for market, entries in recorded.items():
        if market not in markets:
            continue
        held: dict[str, Any] = {}
        exponent: float | None = None
        ordered = sorted(entries, key=lambda e: -math.inf if e.get("time") is None else float(e["time"]))
        for e in ordered:
            t = e.get("time")
            since = None if t is None else float(t)
            step = _terms_step(held, e, venue)
            if step is not None:
                # The first terms hold from the run's start (asked before the
                # setdefault below makes the market known).
                first = market not in terms
                terms.setdefault(market, []).append({**step, "from_time": None if first else since})
            rate = e.get("fee_rate")
            if _finite(e.get("fee_exponent")):
                exponent = float(e["fee_exponent"])
            if _finite(rate) and (not rates.get(market) or rates[market][-1][1:] != (rate, exponent)):
                rates.setdefault(market, []).append((None if not rates.get(market) else since, float(rate), exponent))
    return terms, rates


def _terms_step(held: dict[str, Any], entry: Mapping[str, Any], venue: str | None) -> dict[str, Any] | None:
    """The whole terms in force after ``entry`` (the rules the venue gave at
    one time) over those ``held`` before it (updated), or None when it changes
    nothing. A value the entry does not give keeps the one before."""
    if venue == "kalshi" and entry.get("fractional") is None and _finite(entry.get("min_size")):
        # A Kalshi market's recorded terms say fractional trading by a minimum under one contract.
        entry = {**entry, "fractional": float(entry["min_size"]) < 1.0}
    changed = False
    for k in _RULE_KEYS:
        v = entry.get(k)
        if v is not None and not (isinstance(v, float) and v != v) and held.get(k) != v:
            held[k], changed = v, True
    return dict(held) if changed else None


def _resolutions(source: _Source, given: Any, lo: float | None, hi: float | None) -> dict[str, tuple[float, float]]:
    """Market -> (time, payout) to settle: the data's resolutions inside
    the run's time range, each market's replaced by the caller's (NaN time:
    at the end of the run)."""
    from .. import data as zdata
    from ..strategy import _resolutions as told

    out: dict[str, tuple[float, float]] = {}
    if source.root is not None:
        for market, (t, payout) in zdata.resolutions(source.root, sorted(source.market_ids)).items():
            if market in source.market_ids and (lo is None or t >= lo) and (hi is None or t < hi):
                out[market] = (float(t), float(payout))
    mine = told(given, _seconds)
    unknown = sorted(set(mine) - source.market_ids)
    if unknown:
        raise ValueError(f"resolutions: no market {_few(unknown)} among the replayed markets "
                         f"({_few(source.market_ids)})")
    out.update(mine)
    return out


#: The venues whose order rules the simulator applies (the live clients' own checks).
_RULED_VENUES = ("polymarket", "kalshi")
#: What a backtest assumes of a market whose order rules it does not know, by venue.
_RULES_ASSUMED = {
    "polymarket": "its orders are not checked against a tick size or minimum size (as the live client sends them "
                  "when it cannot read the market's rules)",
    "kalshi": "only the venue-wide checks apply (a price in whole ten-thousandths inside (0, 1), whole contracts)",
}


def _fees_assumed(venue: str | None, markets: Iterable[str],
                  rates: Mapping[str, list[tuple[float | None, float, float | None]]],
                  fees: Any, settings: Mapping[str, Any]) -> frozenset[str]:
    """The replayed markets whose fee the run assumes: on a venue whose fee
    is each market's own rate on a curve, those whose rate was neither
    recorded nor given (charged at the venue's default rate), unless the
    caller chose the fees (``fees=`` or the engine's flat rates)."""
    if venue is None or fees is not None or any(
            k in settings for k in ("paper_fee_rate", "paper_maker_fee_rate", "paper_taker_fee_rate")):
        return frozenset()
    models = _fee_models()
    if venue not in models or models[venue]["model"]["kind"] != "curve":
        return frozenset()
    return frozenset(m for m in markets if not rates.get(m))


def _unknown_terms(venue: str | None, markets: Iterable[str], terms: Mapping[str, list[dict[str, Any]]],
                   rates: Mapping[str, list[tuple[float | None, float, float | None]]], fees: Any,
                   settings: Mapping[str, Any], who: str = "backtest") -> list[str]:
    """The replayed markets whose terms on ``venue`` the run does not know,
    each warned once with what is assumed for it: its order rules (no tick
    size or price grid recorded or given) and, on a venue whose fee is the
    market's own rate on a curve, that rate (charged at the venue's default).
    None when no venue's terms are in force."""
    if venue is None:
        return []
    models = _fee_models()
    default: dict[str, Any] = models[venue]["model"] if venue in models else {"kind": "flat", "taker": 0.0}
    assumed = _fees_assumed(venue, markets, rates, fees, settings)
    out: list[str] = []
    for market in sorted(markets):
        said: list[str] = []
        ruled = any(st.get("tick_size") or st.get("price_ranges") for st in terms.get(market, ()))
        if not ruled:
            said.append(f"its order rules are not known: {_RULES_ASSUMED[venue]}" if venue in _RULES_ASSUMED else
                        f"the simulator knows no order rules of {venue!r}: its orders are not checked")
        if market in assumed:
            said.append(f"its fee rate is not known: takers are charged {venue}'s default rate "
                        f"{default['taker']:g} (the market may charge another, or nothing)")
        if said:
            logging.getLogger(f"zorvane.{_LOGGERS[who]}").warning(
                "%s: market %s on %s: %s; give its terms with market_rules= (and fees=) (listed in "
                "result.unknown_terms)", who, market, venue, "; ".join(said))
            out.append(market)
    return out


def _cash(cash: Any) -> float | None:
    if cash is None:
        return None
    amount = _real(cash)
    amount = amount if amount is not None and math.isfinite(amount) else None
    if amount is None or amount < 0:  # 10**400 has no float: refused as an infinity is
        raise ValueError(f"cash must be a finite amount at or above 0 (or None: no limit), not {_shown(cash)}")
    return amount


def _apply_terms(engine: Any, venue: str | None, named: bool, fees: dict[str, Any] | None,
                 terms: Mapping[str, list[dict[str, Any]]], cash: float | None, exchange: str | None = None,
                 who: str = "backtest") -> None:
    """The venue's terms on the run's simulated venue (``exchange``: which
    one; None: the engine's)."""
    if venue is not None:
        try:
            engine._set_venue_rules(venue, exchange)
        except ValueError:
            if named:
                raise
            logging.getLogger(f"zorvane.{_LOGGERS[who]}").warning(
                "%s: the %s venue %r has no order rules the simulator knows: none applied", who,
                "data's" if who == "backtest" else "feeds'", venue)
    for market, steps in terms.items():
        for step in steps:
            engine._set_market_rules(market, **step, exchange=exchange)
    if fees is not None:
        engine._set_fee_schedule(fees, exchange)
    if cash is not None:
        engine._set_cash(cash, exchange)
        engine.set_daily_baseline(cash)  # the daily drawdown limit measures against the account's capital
