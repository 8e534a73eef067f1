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


REPEAT_WORLD = dict(n_live=90, n_hist=30)  # 119 trades, ten a page: twelve live pages, three historical


@pytest.mark.parametrize("repeat, storm", [({2: 1}, False), ({2: 1, 5: 2}, True)],
                         ids=["one-repeat", "repeats-among-429s-and-503s"])
def test_kalshi_a_cursor_handed_back_again_is_asked_again_and_the_listing_goes_on(kalshi, tmp_path, caplog,
                                                                                   repeat, storm):
    kalshi.reset(**kalshi_world(**REPEAT_WORLD), page=10)
    clean = tmp_path / "clean"
    kimport(clean)
    kalshi.reset(**kalshi_world(**REPEAT_WORLD), page=10, repeat_cursor=repeat)
    if storm:
        kalshi.script("GET", "/trade-api/v2/markets/trades", reply(429, {"error": "too many requests"}),
                      reply(503, {"error": "unavailable"}), reply(429, {"error": "too many requests"}))
    root = tmp_path / "ds"
    with caplog.at_level(logging.WARNING, logger="zorvane.data"):
        res = kimport(root)
    assert len(table(root, "trades")) == 119 and content(root) == content(clean)
    reach = res.reach[TICKER]["trades"]
    assert reach["complete"] and not reach["stopped"] and res.stopped_short == []
    assert reach["oldest"] == T0 and "listings joined" in reach["note"]
    assert sum("again" in r.getMessage() for r in caplog.records) == sum(repeat.values())


def test_kalshi_a_listing_stuck_on_a_cursor_stops_short_says_so_and_the_next_run_goes_on(kalshi, tmp_path):
    kalshi.reset(**kalshi_world(**REPEAT_WORLD), page=10)
    clean = tmp_path / "clean"
    kimport(clean)
    kalshi.reset(**kalshi_world(**REPEAT_WORLD), page=10, repeat_cursor={3: -1})  # page 3 for ever
    root = tmp_path / "ds"
    res = kimport(root)
    reach = res.reach[TICKER]["trades"]
    assert reach["rows"] == len(table(root, "trades")) == 30  # three live pages
    assert not reach["complete"] and reach["stopped"] and res.stopped_short == [f"{TICKER} trades"]
    assert "stopped short" in reach["note"] and "run the import again" in reach["note"]
    assert any("stopped short" in line for line in res.lines())
    # the venue mended: the next run goes on from the page where this one stopped, to the whole listing
    kalshi.reset(**kalshi_world(**REPEAT_WORLD), page=10)
    again = kimport(root)
    assert content(root) == content(clean) and again.reach[TICKER]["trades"]["complete"]
    assert again.rows["trades"] == 119 - 30 and again.stopped_short == []
    assert sum(kimport(root).rows.values()) == 0


def test_the_command_says_an_import_stopped_short_and_exits_1(kalshi, tmp_path, capsys):
    from zorvane import cli

    kalshi.reset(**kalshi_world(**REPEAT_WORLD), page=10, repeat_cursor={2: -1})
    out = str(tmp_path / "ds")
    assert cli.main(["history", "kalshi", TICKER, "--out", out, "--quiet", "--no-candles", "--rate", "500"]) == 1
    got = capsys.readouterr()
    assert "stopped short" in got.out and f"stopped short: {TICKER} trades; run the same command again" in got.err
    kalshi.reset(**kalshi_world(**REPEAT_WORLD), page=10)
    assert cli.main(["history", "kalshi", TICKER, "--out", out, "--quiet", "--no-candles", "--rate", "500"]) == 0
    assert "listings joined" in capsys.readouterr().out and len(table(out, "trades")) == 119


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
    # times no trade of a market open from T0 to T0 + 6 h can have: year 1, 9999, 0 and -1
    absurd = [dict(_trade(904 + i, T0 + 50), created_time=when) for i, when in enumerate(
        ["0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z", "1970-01-01T00:00:00Z", "1969-12-31T23:59:59Z"])]
    kalshi.reset(**{**world, "trades": world["trades"] + bad + absurd})
    with caplog.at_level(logging.WARNING, logger="zorvane.data"):
        res = kimport(tmp_path / "ds")
    assert sorted(r["trade_id"] for r in table(tmp_path / "ds", "trades")) == ["t00000", "t00001", "t00002"]
    assert res.skipped == 7 and res.left_out["a time outside the market's life"] == 4
    assert "left out 4: a time outside the market's life" in res.lines()
    warned = " ".join(r.getMessage() for r in caplog.records)
    assert all(f"t00{i}" in warned for i in (900, 902, 903, 904, 905, 906, 907))


_K, _P = import_kalshi_history, import_polymarket_history


@pytest.mark.parametrize("call, error, text", [
    (lambda p: _K("", p), ValueError, "markets"),
    (lambda p: _K([TICKER], p, intervals=(5,)), ValueError, "intervals"),
    (lambda p: _K([TICKER], p, intervals=5), TypeError, "intervals"),
    (lambda p: _K([TICKER], p, rate=0), ValueError, "rate"),
    (lambda p: _K([TICKER], p, rate=1e-300), ValueError, "rate must be .* from 0.1"),
    (lambda p: _K([TICKER], p, rate=1e-9), ValueError, "rate"),
    (lambda p: _K([TICKER], p, rate=float("nan")), ValueError, "rate"),
    (lambda p: _K([TICKER], "s3://b/x"), ValueError, "local dataset"),
    (lambda p: _K([TICKER], "/dev/null"), ValueError, "root: '/dev/null' is not a directory"),
    (lambda p: _K([TICKER], str(p / ("x" * 5000))), ValueError, "root: the path is too long"),
    *[(lambda p, b=b: _K([TICKER], p, backoff=b), ValueError, "backoff must be a number of seconds from 0 to 60")
      for b in (float("nan"), -1, "x", object(), float("inf"))],
    (lambda p: _P(["0xab"], p, backoff=float("nan")), ValueError, "backoff"),
    (lambda p: _P(["0xab"], p, fidelity=0), ValueError, "fidelity"),
], ids=["no-market", "interval-5", "intervals-not-a-list", "rate-0", "rate-1e-300", "rate-1e-9", "rate-nan",
        "bucket", "dev-null", "long-path", "backoff-nan", "backoff-negative", "backoff-text", "backoff-object",
        "backoff-inf", "polymarket-backoff", "fidelity"])
def test_bad_arguments_are_refused_naming_themselves_before_anything_is_asked(kalshi, tmp_path, call, error, text):
    with pytest.raises(error, match=text):
        call(tmp_path)
    assert kalshi.log() == []


@pytest.mark.parametrize("args, text", [
    (["--out", "/dev/null"], "is not a directory"),
    (["--out", "x" * 5000], "too long"),
    (["--out", "ds", "--rate", "1e-9"], "rate must be"),
    (["--out", "ds", "--rate", "1e-300"], "rate must be"),
])
def test_the_command_refuses_bad_arguments_in_a_line_not_a_traceback(kalshi, tmp_path, monkeypatch, capsys, args,
                                                                     text):
    from zorvane import cli

    monkeypatch.chdir(tmp_path)
    assert cli.main(["history", "kalshi", TICKER, "--quiet", *args]) == 2
    err = capsys.readouterr().err
    assert text in err and "Traceback" not in err
    assert kalshi.log() == []


def test_data_grade_candles_on_data_without_candles_is_refused_by_name(kalshi, tmp_path):
    root = tmp_path / "ds"
    import_kalshi_history([TICKER], root, candles=False, backoff=0.01, rate=500)
    with pytest.raises(ValueError, match="data_grade='candles': the data holds no candles table"):
        zorvane.backtest(TakeThenBid(), str(root), cash=100.0, data_grade="candles")


@pytest.fixture
def listener():
    """A loopback listener that counts the connections made to it (and answers none)."""
    import socket
    import threading

    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(16)
    sock.settimeout(0.2)
    seen = []
    stop = threading.Event()

    def accept():
        while not stop.is_set():
            try:
                conn, _ = sock.accept()
            except OSError:
                continue
            seen.append(1)
            conn.close()

    t = threading.Thread(target=accept, daemon=True)
    t.start()
    yield sock.getsockname()[1], seen
    stop.set()
    t.join()
    sock.close()


@pytest.mark.parametrize("status, scheme", [(302, "http"), (301, "https"), (307, "ftp"), (308, "http")])
def test_a_redirect_is_never_followed_and_the_error_names_its_target(kalshi, tmp_path, listener, status, scheme):
    port, seen = listener
    target = f"{scheme}://127.0.0.1:{port}/trade-api/v2/markets/{TICKER}"
    kalshi.script("GET", f"/trade-api/v2/markets/{TICKER}", reply(status, body="", headers=[("Location", target)]))
    with pytest.raises(HistoryError, match=f"{status}.*redirects to {target}") as err:
        kimport(tmp_path / "ds")
    assert "never followed" in str(err.value)
    assert seen == [] and len(kalshi.requests(path=f"/trade-api/v2/markets/{TICKER}")) == 1


def test_the_market_list_of_tens_of_thousands_is_taken_once_each_in_order():
    from zorvane.data.history import _markets

    tickers = [f"KX-{i % 40_000:05d}" for i in range(80_000)]
    assert _markets(tickers, "ticker") == tickers[:40_000]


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


# The Gamma market's fee schedule {"rate", "exponent", "takerOnly", "rebateRate"}: the curve the CLOB's market
# info gives as "fd" {"r", "e"} (https://docs.polymarket.com/api-reference/markets/get-clob-market-info).
@pytest.mark.parametrize("schedule, exponent", [
    ({"rate": 0.03, "exponent": 2, "takerOnly": True, "rebateRate": 0.2}, 2.0),
    ({"rate": "0.03", "exponent": "0.5", "takerOnly": True}, 0.5),
    ({"rate": 0.03, "takerOnly": True}, None),
    ({"rate": 0.03, "exponent": -1, "takerOnly": True}, None),
], ids=["exponent 2", "as text", "no exponent: the default", "below 0: the default"])
def test_a_polymarket_import_keeps_the_markets_fee_exponent(polymarket, tmp_path, schedule, exponent):
    world = pm_world(n=3)
    world["markets"][0].update(feesEnabled=True, feeSchedule=schedule)
    polymarket.reset(**world)
    root = tmp_path / "ds"
    import_polymarket_history([COND], root, page_size=5, backoff=0.01, rate=500)
    rules = [e for e in table(root, "market_events") if e["kind"] == "rules"]
    assert {(e["market_id"], e["fee_rate"]) for e in rules} == {(YES, 0.03), (NO, 0.03)}
    assert all(e["fee_exponent"] == exponent if exponent is not None else math.isnan(e["fee_exponent"])
               for e in rules)
    terms = zorvane.data.market_rules(str(root))
    assert {m: [(t["fee_rate"], t.get("fee_exponent")) for t in terms[m]] for m in (YES, NO)} == \
        {YES: [(0.03, exponent)], NO: [(0.03, exponent)]}
    # what a backtest of the import charges: the market's own curve
    from zorvane.backtest.terms import _terms_of

    _, rates = _terms_of(terms, {}, "polymarket", {YES})
    assert rates == {YES: [(None, 0.03, exponent)]}
    before = content(root)
    import_polymarket_history([COND], root, page_size=5, backoff=0.01, rate=500)
    assert content(root) == before


def test_an_import_made_before_the_fee_exponent_was_kept_takes_it_from_the_markets_start(polymarket, tmp_path):
    world = pm_world(n=3)
    world["markets"][0].update(feesEnabled=True, feeSchedule={"rate": 0.03, "takerOnly": True})
    polymarket.reset(**world)
    root = tmp_path / "ds"
    import_polymarket_history([COND], root, page_size=5, backoff=0.01, rate=500)
    for f in Path(root, "market_events").rglob("*.parquet"):  # as the earlier version wrote them
        pq.write_table(pq.read_table(f).drop_columns(["fee_exponent"]), f)
    world["markets"][0]["feeSchedule"]["exponent"] = 2
    polymarket.reset(**world)
    import_polymarket_history([COND], root, page_size=5, backoff=0.01, rate=500)
    terms = zorvane.data.market_rules(str(root))[YES]
    assert [(t["time"], t["fee_rate"], t.get("fee_exponent")) for t in terms] == [(T0, 0.03, None), (T0, 0.03, 2.0)]


def test_polymarket_a_server_answering_short_pages_is_paged_to_the_end(polymarket, tmp_path):
    # The server holds a page to 7 rows whatever limit asks: a short page is not the end, an empty one is.
    world = pm_world()
    polymarket.reset(**world, page_cap=7)
    root = tmp_path / "ds"
    res = import_polymarket_history([COND], root, page_size=10, backoff=0.01, rate=500, prices=False)
    assert len(table(root, "trades")) == 25
    reach = res.reach[COND]["trades"]
    assert reach["complete"] and reach["note"] == "the whole listing" and reach["oldest"] == T0
    offsets = [int(r["query"].split("offset=")[1].split("&")[0]) for r in polymarket.requests(path="/data/trades")]
    assert offsets == [0, 7, 14, 21, 25]


def test_polymarket_trades_at_times_outside_the_markets_life_are_left_out_and_counted(polymarket, tmp_path):
    world = pm_world(n=3)
    rows = world["trades"][COND]
    for i, when in enumerate([1e308, -1, 0, 253402300799]):
        rows.append({**rows[0], "timestamp": when, "transactionHash": f"0x{900 + i:064x}"})
    polymarket.reset(**world)
    res = import_polymarket_history([COND], tmp_path / "ds", backoff=0.01, rate=500, prices=False)
    assert len(table(tmp_path / "ds", "trades")) == 3
    assert res.left_out == {"a time outside the market's life": 4}


def test_polymarket_a_closed_market_without_closed_time_has_its_prices_asked_to_its_end_date(polymarket, tmp_path):
    world = pm_world()
    (market,) = world["markets"]
    del market["closedTime"]
    market["endDate"] = _iso(T0 + 2 * 86400 - 60)  # two days of one-minute points: two requests of 1,440
    polymarket.reset(**world)
    res = import_polymarket_history([COND], tmp_path / "ds", trades=False, backoff=0.01, rate=500)
    asked = polymarket.requests(path="/clob/prices-history")
    assert len(asked) == 2 * 2  # each of the two tokens
    assert all(float(r["query"].split("endTs=")[1].split("&")[0]) <= T0 + 2 * 86400 for r in asked)
    assert all(r["complete"] for k, r in res.reach[COND].items() if k.startswith("prices"))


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


def _older_rows(table, n, **values):
    """n rows of ``table`` as an earlier import could have written them (``values`` per column, else sound)."""
    from zorvane.data.layout import CANDLE_COLUMNS

    if table == "trades":
        base = {"seq": 1, "market_id": TICKER, "exchange": "kalshi", "trade_id": "t-old", "price": 0.5, "size": 1.0,
                "aggressor": "buy", "timestamp": T0 + 60, "recorded_at": T0 + 60}
    else:
        base = {c: math.nan for c in CANDLE_COLUMNS if c != "id"}
        base.update(market_id=TICKER, exchange="kalshi", ts=T0 + 60, interval_s=60.0, volume=1.0)
    cols = {c: [values.get(c, v)] * n for c, v in base.items()}
    if "trade_id" in cols:
        cols["trade_id"] = [f"t-old-{i}" for i in range(n)]
    return pa.table({"id": pa.array(range(1, n + 1), pa.int64()), **cols})


@pytest.mark.parametrize("table, values, candles, words", [
    ("trades", {"timestamp": 253402300799.0, "recorded_at": 253402300799.0}, False,
     ["not unix seconds", "/trades/date=9999-12-31/market=kalshi%3A" + TICKER + "/"]),
    ("trades", {"size": 0.0}, False, ["its trades hold no row a backtest can replay"]),
    ("candles", {}, True, ["its candles hold no row a backtest can replay"]),
], ids=["trade-at-year-9999", "trades-of-no-size", "bars-without-prices"])
def test_a_backtest_refusing_rows_of_an_older_import_names_the_dataset_not_its_own_files(tmp_path, table, values,
                                                                                           candles, words):
    """A dataset an earlier import wrote rows a replay cannot take into: the coarse grades' lanes replay rows made
    in a directory of their own, and the refusal names the dataset (the partition the row came from)."""
    from zorvane.data import ParquetWriter

    root = tmp_path / "ds"
    rows = _older_rows(table, 3, **values)
    with ParquetWriter(root, "old-import") as w:
        w.commit_tables([(table, rows, list(range(1, 4)))], {table: 3})
    with pytest.raises(ValueError) as err:
        zorvane.backtest(TakeThenBid(), str(root), cash=100.0)
    text = str(err.value)
    assert text.startswith(str(root)) and all(w in text for w in words) and "zorvane-coarse" not in text, text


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
