"""Venue history imported into the dataset from loopback fakes of Kalshi's and
Polymarket's public APIs: tiers joined, pages de-duplicated, 429/5xx waited
out, an interrupted import resumed to the same rows, a re-run adding nothing,
and an imported market backtested to the cash a hand computation gives."""
import datetime as dt
import logging
import math
import os
import random
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

import zorvane  # noqa: E402
import zorvane as z  # noqa: E402
from fakes.kit import hub, reply  # noqa: E402
from helpers import point_at  # noqa: E402
from zorvane.data import HistoryError, import_kalshi_history, import_polymarket_history  # noqa: E402

pytestmark = pytest.mark.xdist_group("history_rest")  # one hub mount per worker

T0 = dt.datetime(2025, 1, 1, tzinfo=dt.timezone.utc).timestamp()
TICKER = "KXTEST-25JAN01-T50"
CUT = T0 + 3 * 3600


def _iso(t):
    return dt.datetime.fromtimestamp(t, dt.timezone.utc).isoformat().replace("+00:00", "Z")


def _trade(i, t, historical=False, ticker=TICKER, legacy=False):
    """A trade as the venue lists it: live ones with the taker's direction as the "Order direction" page
    gives it (taker_outcome_side / taker_book_side), the deprecated taker_side only when ``legacy``."""
    cents, count = 40 + i % 20, 1 + i % 5
    if historical:  # the historical listing's published shape: fixed-point only, no taker side
        return {"trade_id": f"t{i:05d}", "ticker": ticker, "count_fp": f"{count}.00",
                "yes_price_dollars": f"{cents / 100:.4f}", "no_price_dollars": f"{(100 - cents) / 100:.4f}",
                "created_time": _iso(t), "is_block_trade": False}
    taker = "yes" if i % 2 else "no"
    direction = {"taker_side": taker} if legacy else \
        {"taker_outcome_side": taker, "taker_book_side": "bid" if taker == "yes" else "ask"}
    return {"trade_id": f"t{i:05d}", "ticker": ticker, "count": count, "count_fp": f"{count}.00",
            "yes_price": cents, "no_price": 100 - cents, "yes_price_dollars": f"{cents / 100:.4f}",
            "no_price_dollars": f"{(100 - cents) / 100:.4f}", **direction, "created_time": _iso(t)}


def _bar(end, historical=False):
    if historical:
        ohlc = {"open": "0.4000", "low": "0.3900", "high": "0.4200", "close": "0.4100"}
        return {"end_period_ts": end, "yes_bid": ohlc, "yes_ask": ohlc,
                "price": {**ohlc, "mean": "0.4050", "previous": "0.4000"}, "volume": "10.00",
                "open_interest": "25.00"}
    ohlc = {"open": 40, "open_dollars": "0.4000", "low": 39, "low_dollars": "0.3900", "high": 42,
            "high_dollars": "0.4200", "close": 41, "close_dollars": "0.4100"}
    return {"end_period_ts": end, "yes_bid": ohlc, "yes_ask": ohlc, "price": dict(ohlc), "volume": 10,
            "volume_fp": "10.00", "open_interest": 25, "open_interest_fp": "25.00"}


def kalshi_world(n_live=40, n_hist=30, result="yes"):
    """A market settled before the cutoff (its record and bars only in the
    historical tier); its trades before the trades' cutoff in the historical
    listing, after it in the live one, one trade in both."""
    record = {"ticker": TICKER, "event_ticker": "KXTEST-25JAN01", "status": "finalized", "result": result,
              "open_time": _iso(T0), "close_time": _iso(T0 + 6 * 3600), "settlement_ts": _iso(T0 + 7 * 3600),
              "price_ranges": [{"start": "0.0000", "end": "1.0000", "step": "0.0100"}],
              "fractional_trading_enabled": False, "price_level_structure": "linear_cent", "tick_size": 1}
    hist = [_trade(i, T0 + 300 * i, historical=True) for i in range(n_hist)]
    live = [_trade(i, T0 + 300 * i) for i in range(n_hist - 1, n_hist - 1 + n_live)]
    return {"hist_markets": {TICKER: record}, "events": {"KXTEST-25JAN01": {"series_ticker": "KXTEST"}},
            "series": {"KXTEST": {"ticker": "KXTEST", "fee_type": "quadratic", "fee_multiplier": 1}},
            "cutoff": {"market_settled_ts": _iso(T0 + 8 * 3600), "trades_created_ts": _iso(CUT), "orders_updated_ts": _iso(CUT)},
            "trades": live, "hist_trades": hist,
            "hist_candles": {TICKER: {"60": [_bar(int(T0) + 3600 * h, True) for h in range(1, 7)]}}}


@pytest.fixture
def kalshi(monkeypatch):
    h = hub()
    m = h.mount("history_kalshi", "fakes.history_kalshi:FakeKalshiHistory", **kalshi_world())
    point_at(monkeypatch, kalshi_data=m.url)
    return m


def table(root, name):
    files = sorted(Path(root, name).rglob("*.parquet"))
    if not files:
        return []
    rows = pa.concat_tables([pq.read_table(f) for f in files]).to_pylist()
    return sorted(rows, key=lambda r: tuple(str(r.get(k)) for k in ("market_id", "trade_id", "kind", "ts",
                                                                    "recorded_at")))


def content(root):
    """Every imported row without the numbering a writer gives it (NaN as None: comparable)."""
    return {t: [{k: None if v != v else v for k, v in r.items() if k not in ("id", "seq", "source_id")}
                for r in table(root, t)] for t in ("trades", "market_events", "candles")}


def kimport(root, **kw):
    return import_kalshi_history([TICKER], root, intervals=(60,), backoff=0.01, rate=500, **kw)


# The taker's direction of a public trade, by the "Order direction (outcome_side and book_side)" page
# (docs.kalshi.com/getting_started/order_direction; kalshi_python_sync 3.34.0 models/trade.py): the current
# fields first, the deprecated taker_side only without them, nothing guessed.
TAKER = {
    "outcome and book side": ({"taker_outcome_side": "no", "taker_book_side": "ask"}, "sell"),
    "book side alone": ({"taker_book_side": "bid"}, "buy"),
    "outcome side alone": ({"taker_outcome_side": "yes"}, "buy"),
    "the deprecated field alone": ({"taker_side": "no"}, "sell"),
    "the current field over the deprecated one": ({"taker_outcome_side": "yes", "taker_side": "no"}, "buy"),
    "two current fields that disagree": ({"taker_outcome_side": "yes", "taker_book_side": "ask"}, ""),
    "none": ({}, ""),
}


@pytest.mark.parametrize("fields, aggressor", TAKER.values(), ids=list(TAKER))
def test_kalshi_taker_direction_is_read_from_the_current_fields(kalshi, tmp_path, fields, aggressor):
    world = kalshi_world(n_live=3, n_hist=1)
    keep = ("taker_outcome_side", "taker_book_side", "taker_side")
    trade = {**{k: v for k, v in _trade(900, T0 + 10).items() if k not in keep}, **fields}
    kalshi.reset(**{**world, "trades": world["trades"] + [trade]})
    kimport(tmp_path / "ds")
    (row,) = [r for r in table(tmp_path / "ds", "trades") if r["trade_id"] == "t00900"]
    assert row["aggressor"] == aggressor


@pytest.mark.parametrize("quirk", [{}, {"page": 7, "overlap": 2}, {"page": 9, "repeat_last_cursor": True}],
                         ids=["plain", "overlapping-pages", "repeated-cursor"])
def test_kalshi_tiers_joined_once_and_a_rerun_adds_only_new_trades(kalshi, tmp_path, quirk):
    kalshi.reset(**quirk)
    root = tmp_path / "ds"
    res = kimport(root)
    trades = table(root, "trades")
    ids = [r["trade_id"] for r in trades]
    assert len(ids) == len(set(ids)) == 69  # 30 historical + 40 live, one of them in both
    first = {r["trade_id"]: r for r in trades}["t00000"]
    assert (first["price"], first["size"], first["aggressor"], first["timestamp"]) == (0.40, 1.0, "", T0)
    live = {r["trade_id"]: r for r in trades}["t00050"]
    assert (live["price"], live["size"], live["aggressor"], live["recorded_at"]) == (0.50, 1.0, "sell",
                                                                                    T0 + 300 * 50)
    events = table(root, "market_events")
    rules = [e for e in events if e["kind"] == "rules"]
    assert [(e["tick_size"], e["min_size"], e["fee_rate"], e["recorded_at"]) for e in rules] == [
        (0.01, 1.0, pytest.approx(0.07), T0)]
    (resolution,) = [e for e in events if e["kind"] == "resolution"]
    assert (resolution["payout"], resolution["outcome"], resolution["recorded_at"]) == (1.0, "yes", T0 + 7 * 3600)
    candles = table(root, "candles")
    assert [c["ts"] for c in candles] == [T0 + 3600 * h for h in range(1, 7)]
    assert {(c["price_close"], c["yes_bid_low"], c["volume"], c["open_interest"]) for c in candles} == {
        (0.41, 0.39, 10.0, 25.0)}
    assert res.reach[TICKER]["trades"]["rows"] == 69 and res.reach[TICKER]["trades"]["oldest"] == T0
    before = content(root)
    again = kimport(root)
    assert content(root) == before and sum(again.rows.values()) == 0
    # a trade made since: the next run adds it alone
    world = kalshi_world()
    world["trades"].append(_trade(500, T0 + 300 * 69))
    kalshi.reset(**world, **quirk)
    kimport(root)
    assert len(table(root, "trades")) == 70


def test_kalshi_waits_out_429_and_5xx_and_resumes_after_giving_up(kalshi, tmp_path):
    root = tmp_path / "ds"
    path = "/trade-api/v2/markets/trades"
    kalshi.script("GET", path, reply(429, {"error": "too many requests"}, headers=[("Retry-After", "0.2")]),
                  reply(429, {"error": "too many requests"}), reply(503, {"error": "unavailable"}),
                  reply(close=True))
    res = kimport(root)
    assert res.waits == {"429": 2, "5xx": 2} and len(table(root, "trades")) == 69
    # a storm longer than the retries: the import fails naming the request, and the next run completes it
    kalshi.reset()
    kalshi.script("GET", "/trade-api/v2/historical/trades", *[reply(502, {"error": "bad gateway"})] * 10)
    with pytest.raises(HistoryError, match="historical/trades.*502"):
        kimport(tmp_path / "ds2", commit_rows=1)
    kalshi.reset()
    kimport(tmp_path / "ds2")
    assert content(tmp_path / "ds2") == content(root)


def test_kalshi_rows_that_cannot_be_trusted_are_logged_and_left_out(kalshi, tmp_path, caplog):
    world = kalshi_world(n_live=3, n_hist=1)
    bad = [dict(_trade(900, T0 + 10), count=3),  # the integer and fixed-point counts disagree
           dict(_trade(902, T0 + 30), yes_price_dollars="1.2000", yes_price=120),  # out of range
           {k: v for k, v in _trade(903, T0 + 40).items() if k != "created_time"}]  # no time
    kalshi.reset(**{**world, "trades": world["trades"] + bad})
    with caplog.at_level(logging.WARNING, logger="zorvane.data"):
        res = kimport(tmp_path / "ds")
    assert sorted(r["trade_id"] for r in table(tmp_path / "ds", "trades")) == ["t00000", "t00001", "t00002"]
    assert res.skipped == 3
    warned = " ".join(r.getMessage() for r in caplog.records)
    assert all(f"t00{i}" in warned for i in (900, 902, 903))


def test_bad_arguments_are_refused_before_anything_is_asked(kalshi, tmp_path):
    for call, text in [(lambda: import_kalshi_history("", tmp_path), "markets"),
                       (lambda: import_kalshi_history([TICKER], tmp_path, intervals=(5,)), "intervals"),
                       (lambda: import_kalshi_history([TICKER], tmp_path, rate=0), "rate"),
                       (lambda: import_kalshi_history([TICKER], "s3://b/x"), "local dataset"),
                       (lambda: import_polymarket_history(["0xab"], tmp_path, fidelity=0), "fidelity")]:
        with pytest.raises(ValueError, match=text):
            call()
    assert kalshi.log() == []


# ---------------------------------------------------------------------------- Polymarket

COND = "0x" + "ab" * 32
YES, NO = "1" * 40, "2" * 40


def pm_world(n=25):
    market = {"conditionId": COND, "question": "Will it?", "clobTokenIds": f'["{YES}", "{NO}"]',
              "outcomes": '["Yes", "No"]', "outcomePrices": '["0", "1"]', "closed": True,
              "closedTime": "2025-01-02 00:00:00+00", "startDate": _iso(T0), "orderPriceMinTickSize": 0.01,
              "orderMinSize": 5, "feesEnabled": False}
    rows = []
    for i in range(n):
        common = {"side": "BUY" if i % 2 else "SELL", "asset": YES if i % 3 else NO, "conditionId": COND,
                  "size": 10.0 + i, "price": 0.30 + i / 100, "timestamp": int(T0) + 60 * i,
                  "transactionHash": f"0x{i:064x}", "outcome": "Yes", "outcomeIndex": 0}
        rows.append({**common, "proxyWallet": "0x" + "1" * 40, "role": "taker"})
        rows.append({**common, "proxyWallet": "0x" + "2" * 40, "side": "SELL" if i % 2 else "BUY", "role": "maker"})
    prices = {YES: [{"t": int(T0) + 60 * i, "p": 0.3 + i / 100} for i in range(5)], NO: []}
    return {"markets": [market], "trades": {COND: rows}, "prices": prices}


@pytest.fixture
def polymarket(monkeypatch):
    h = hub()
    m = h.mount("history_polymarket", "fakes.history_polymarket:FakePolymarketHistory", **pm_world())
    point_at(monkeypatch, polymarket_gamma=f"{m.url}/gamma", polymarket_data=f"{m.url}/data",
             polymarket_clob=f"{m.url}/clob")
    return m


@pytest.mark.parametrize("cap, complete", [(10_000, True), (10, False)], ids=["whole-listing", "offset-cap"])
def test_polymarket_taker_rows_terms_and_prices_and_the_reach_said(polymarket, tmp_path, cap, complete):
    polymarket.reset(max_offset=cap)
    root = tmp_path / "ds"
    res = import_polymarket_history([COND], root, page_size=5, max_offset=cap, backoff=0.01, rate=500)
    trades = table(root, "trades")
    expect = 25 if complete else 15  # offsets 0, 5 and 10 reachable
    assert len(trades) == expect and len({r["trade_id"] for r in trades}) == expect
    # the taker's rows only: each fill's size once
    assert sum(r["size"] for r in trades) == sum(10.0 + i for i in range(25 - expect, 25))
    assert {r["market_id"] for r in trades} == {YES, NO} and {r["aggressor"] for r in trades} == {"buy", "sell"}
    reach = res.reach[COND]["trades"]
    assert reach["complete"] is complete and (("archive" in reach["note"]) is not complete)
    events = table(root, "market_events")
    assert {(e["market_id"], e["payout"]) for e in events if e["kind"] == "resolution"} == {(YES, 0.0), (NO, 1.0)}
    assert {(e["min_size"], e["fee_rate"]) for e in events if e["kind"] == "rules"} == {(5.0, 0.0)}
    assert [c["price_close"] for c in table(root, "candles")] == [pytest.approx(0.3 + i / 100) for i in range(5)]
    before = content(root)
    import_polymarket_history([COND], root, page_size=5, max_offset=cap, backoff=0.01, rate=500)
    assert content(root) == before


# ---------------------------------------------------------------------------- resume after kill -9

_CHILD = """
import sys
from zorvane.data import import_kalshi_history
import_kalshi_history([sys.argv[1]], sys.argv[2], intervals=(60,), rate=60, commit_rows=4, backoff=0.01)
"""


def test_an_import_killed_at_random_points_resumes_to_a_clean_import_row_for_row(kalshi, tmp_path):
    kalshi.reset(page=3, overlap=1)
    clean = tmp_path / "clean"
    kimport(clean)
    root = tmp_path / "killed"
    rng = random.Random(79)
    env = dict(os.environ)
    kills = 0
    for _ in range(6):
        child = subprocess.Popen([sys.executable, "-c", _CHILD, TICKER, str(root)], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        time.sleep(rng.uniform(0.3, 0.9))
        if child.poll() is None:
            child.send_signal(signal.SIGKILL)
            kills += 1
        child.wait()
    assert kills >= 3
    kimport(root)
    assert content(root) == content(clean)


# ---------------------------------------------------------------------------- round trip

class TakeThenBid(z.Strategy):
    """On the first book an hour after the open: buys 2 YES at the ask (a taker), then bids 5 YES at 0.40."""

    def __init__(self):
        self.done = False

    def on_book(self, market_id, book):
        if not self.done and book.timestamp >= T0 + 3600:
            self.done = True
            self.engine.submit_order(z.OrderRequest(market_id, z.Side.Yes, z.OrderSide.Buy, 2.0, 0.60,
                                                    post_only=False))
            self.engine.submit_order(z.OrderRequest(market_id, z.Side.Yes, z.OrderSide.Buy, 5.0, 0.40))


def test_an_imported_market_backtests_settles_and_ends_with_the_hand_computed_cash(kalshi, tmp_path):
    """Trades-only history backtests on the trades grade: the book at T0+1h is the one the buy print at 0.52
    left (bid 0.51, ask 0.52), so the taker buys 2 at 0.52 and pays Kalshi's taker fee from the imported
    terms (0.07 x C x P x (1 - P), rounded up to the cent); the market settles YES at its settlement time,
    paying 1 a contract. The bid at 0.40 is where the lanes part: only the optimistic one (front of the
    queue) fills it, from the three sellers' prints of 1 at 0.40 after it (t00020, t00040, t00060), as a maker
    (no fee); the middle lane (the result), the proven one and the pessimistic one need more volume at 0.40,
    or a print through it, than the data holds (the market never went through 0.40 after a print there)."""
    root = tmp_path / "ds"
    kimport(root)
    result = zorvane.backtest(TakeThenBid(), str(root), cash=100.0, bounds=True)
    assert result.data_grade == "trades" and set(result.bounds) == {"pessimistic", "optimistic", "proven"}
    fee = math.ceil(0.07 * 2 * 0.52 * 0.48 * 100 - 1e-9) / 100  # 0.0349... -> 0.04
    taker_cash = 100.0 - 2 * 0.52 - fee
    for lane, run, maker_fills in [("middle", result, 0), ("pessimistic", result.bounds["pessimistic"], 0),
                                   ("proven", result.bounds["proven"], 0),
                                   ("optimistic", result.bounds["optimistic"], 3)]:
        trades = [f for f in run.fills if not f.fill_id.startswith("settlement:")]
        (taken,) = [f for f in trades if not f.is_maker]
        assert (taken.price, taken.size, taken.timestamp) == (0.52, 2.0, T0 + 3600), lane
        assert taken.fee == pytest.approx(fee, abs=1e-12), lane
        made = [f for f in trades if f.is_maker]
        assert [(f.price, f.size, f.fee, f.timestamp) for f in made] == [
            (0.40, 1.0, 0.0, T0 + 300 * i) for i in (20, 40, 60)][:maker_fills], lane
        (settled,) = [f for f in run.fills if f.fill_id.startswith("settlement:")]
        assert (settled.price, settled.size, settled.timestamp) == (1.0, 2.0 + maker_fills, T0 + 7 * 3600), lane
        assert run.final_cash == pytest.approx(taker_cash - maker_fills * 0.40 + (2.0 + maker_fills) * 1.0,
                                               abs=1e-9), lane
    assert result.final_cash == pytest.approx(100.92, abs=1e-9)  # the hand figure of the middle lane


# ---------------------------------------------------------------------------- the guide's commands

GUIDE = Path(__file__).resolve().parents[1] / "docs" / "guides" / "history.md"


def test_the_guides_commands_import_the_demo_market_and_backtest_it_to_the_hand_figure(tmp_path):
    """The history guide's first shell block, run as printed by bash in an empty directory: the packaged
    loopback venue started, `zorvane history` importing its Kalshi market, the backtest printing the
    figure the guide works out by hand, the venue stopped."""
    import shutil

    if not shutil.which("bash"):
        pytest.skip("no bash here")
    text = GUIDE.read_text()
    at = text.index("## From a fresh clone")
    start = text.index("```sh\n", at) + len("```sh\n")
    block = text[start:text.index("```", start)]
    env = {k: v for k, v in os.environ.items() if k not in ("ZORVANE_ENDPOINTS", "ZORVANE_URL_GUARD_ALLOW")}
    env["PATH"] = os.pathsep.join([str(Path(sys.executable).parent), env.get("PATH", "")])
    done = subprocess.run(["bash", "-e", "-c", block], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=180)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "hist-data: 120 trades, 2 market_events" in done.stdout, done.stdout
    assert "live and historical listings joined" in done.stdout
    assert done.stdout.strip().splitlines()[-1] == "trades 100.84"
    assert 100.0 - 2 * 0.56 - math.ceil(0.07 * 2 * 0.56 * 0.44 * 100 - 1e-9) / 100 + 2 * 1.0 == pytest.approx(100.84)


def test_a_checkpoint_copy_left_by_a_killed_import_is_removed_by_the_next(kalshi, tmp_path):
    # kill -9 while the checkpoint was being replaced: its temporary copy stays beside it
    root = tmp_path / "ds"
    kimport(root)
    left = root / "_zorvane" / ".history-hist-kalshi.json.0badc0de.tmp"
    left.write_text('{"states": {')
    other = root / "_zorvane" / ".history-hist-other.json.0badc0de.tmp"  # another source's: not ours to remove
    other.write_text("{}")
    before = content(root)
    kimport(root)
    assert not left.exists() and other.exists() and content(root) == before
