"""Fidelity by data grade: how close a backtest on what the public sources
give comes to the same backtest on the full-resolution stream, and whether
its band holds the full-resolution figure.

Each stream of benches/queue_truth.py (its clock slowed to 0.1 s an event,
so a stream spans tens of minutes; the truth is event-ordered, so its fills
do not change), and of benches/grade_streams.py (bursts, whales, spoofing:
the activity a coarse record hides most), is written as the archive files
the public sources publish:

* full resolution: the hourly market-channel layout (a book, then each
  event's level changes and prints), polymarket_book_archive;
* snapshots_1s: the book at each whole second (l2_snapshots), with and
  without the venue's trade listing beside it (kalshi_trades);
* trades: the trade listing alone (kalshi_trades);
* candles_1m: one-minute bars of the YES bid, ask and trades (kalshi_candles).

Each is imported through zorvane.data.archives and backtested with the same
one-lot touch quoter (queue_truth.Quoter: a bid at the best bid, an ask at
the best ask, inventory within +-10 lots; Kalshi's netting, no fees; or with
--quoter native, zorvane.Quoter(mode="touch", size=1, max_inventory=10)), with
bounds=True. The table gives, per grade and stream, the lots and P&L of each
lane against the full-resolution run's, and whether the band [low, high] of
each (over every lane) holds the full-resolution figure; then, per family
and grade, how many streams it held, the middle lane's error in lots, whether
the proven lane stayed at or under the full run's lots, the lots band as
multiples of the full run's, the P&L band's width against |full P&L| and how
many runs said their band is too wide to rank strategies.

    python benches/bench_history_grades.py [--events 20000] [--seeds 3]
        [--kinds balanced,trending,toxic,bursts,whales,spoofing] [--quoter python|native]
"""

from __future__ import annotations

import argparse
import datetime as dt
import math
import os
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

import grade_streams  # noqa: E402
import queue_truth as qt  # noqa: E402

MARKET = "m"
SCALE = 100.0  # the truth's 1 ms an event becomes 0.1 s
GRADES = ("snapshots_1s", "snapshots_1s_no_trades", "trades", "candles_1m")
KINDS = ("balanced", "trending", "toxic", *grade_streams.FAMILIES)


def stream_of(kind, events, seed):
    """A stream of one of queue_truth's families or of grade_streams'."""
    if kind in grade_streams.FAMILIES:
        return grade_streams.generate(kind, events, seed)
    return qt.generate(kind, events, seed)


def _z():
    import zorvane as z

    return z


# ---------------------------------------------------------------------------
# A stream as the public sources' files


def _events(stream):
    """Per event of market 0: (time, prints [(tick, size, buy)], level changes [(is_bid, tick, size)])."""
    prints, changes = stream.per_event()
    times = stream.tapes[0].times
    return [(qt.T0 + times[k] * SCALE, prints[k], changes[k]) for k in range(len(times))]


def _books(events):
    """(time, bids {tick: size}, asks {tick: size}) after each event."""
    bids, asks = {}, {}
    for t, _, changes in events:
        for is_bid, tick, q in changes:
            side = bids if is_bid else asks
            if q > 0:
                side[tick] = q
            else:
                side.pop(tick, None)
        yield t, bids, asks


def write_full(events, path):
    """The full stream in the hourly market-channel layout (flat columns)."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    cols = {k: [] for k in ("timestamp_received", "timestamp", "market", "event_type", "asset_id", "bids", "asks",
                            "price", "size", "side", "transaction_hash")}

    def add(t, kind, **kw):
        ms = dt.datetime.fromtimestamp(round(t, 3), dt.timezone.utc)
        row = dict(timestamp_received=ms, timestamp=ms, market="0x" + "0" * 64, event_type=kind, asset_id=MARKET)
        row.update(kw)
        for k in cols:
            cols[k].append(row.get(k))

    n = 0
    for k, (t, prints, changes) in enumerate(events):
        if k == 0:
            import json

            add(t, "book", bids=json.dumps([[f"{tick * qt.TICK:.2f}", str(q)] for b, tick, q in changes if b]),
                asks=json.dumps([[f"{tick * qt.TICK:.2f}", str(q)] for b, tick, q in changes if not b]))
            continue
        for tick, q, buy in prints:
            n += 1
            add(t, "last_trade_price", price=tick * qt.TICK, size=float(q), side="BUY" if buy else "SELL",
                transaction_hash=f"0x{n:08x}")
        for is_bid, tick, q in changes:
            add(t, "price_change", price=tick * qt.TICK, size=float(q), side="BUY" if is_bid else "SELL")
    pq.write_table(pa.table(cols), path)
    return path


def write_snapshots(events, path, every=1.0):
    """The book at each whole ``every`` seconds (the last state at or before it), as lists of numbers."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    rows = {k: [] for k in ("local_timestamp", "asset_id", "bid_prices", "bid_sizes", "ask_prices", "ask_sizes")}
    # In whole milliseconds, as the files carry times: the book at a snapshot's time holds every event stamped
    # at or before it (an event exactly on the second is in that second's book).
    step = int(round(every * 1000))
    next_ms = None
    last = None
    for t, bids, asks in _books(events):
        ms = int(round(t * 1000))
        if next_ms is None:
            next_ms = (ms // step) * step + step
        while ms > next_ms and last is not None:
            _, b, a = last
            rows["local_timestamp"].append(next_ms)
            rows["asset_id"].append(MARKET)
            bt = sorted(b, reverse=True)
            at = sorted(a)
            rows["bid_prices"].append([x * qt.TICK for x in bt])
            rows["bid_sizes"].append([float(b[x]) for x in bt])
            rows["ask_prices"].append([x * qt.TICK for x in at])
            rows["ask_sizes"].append([float(a[x]) for x in at])
            next_ms += step
        last = (t, dict(bids), dict(asks))
    pq.write_table(pa.table(rows), path)
    return path


def write_trades(events, path):
    """The prints as Kalshi's trade listing (cents, taker side, ISO time to the microsecond)."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    rows = []
    n = 0
    for t, prints, _ in events[1:]:
        for tick, q, buy in prints:
            n += 1
            rows.append({"trade_id": f"t{n:08d}", "ticker": MARKET, "count": int(q), "yes_price": int(tick),
                         "no_price": 100 - int(tick), "taker_side": "yes" if buy else "no",
                         "created_time": dt.datetime.fromtimestamp(round(t, 3), dt.timezone.utc).isoformat().replace(
                             "+00:00", "Z")})
    pq.write_table(pa.Table.from_pylist(rows), path)
    return path


def write_candles(events, path, interval=60.0):
    """Bars of the YES bid, ask and trades, in Kalshi's nesting (cents), stamped at their end."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    bars = {}
    for (t, prints, _), (_, bids, asks) in zip(events, _books(events)):
        end = math.floor(t / interval) * interval + interval
        b = bars.setdefault(end, {"bid": [], "ask": [], "price": [], "volume": 0})
        if bids:
            b["bid"].append(max(bids))
        if asks:
            b["ask"].append(min(asks))
        for tick, q, _buy in prints:
            b["price"].append(tick)
            b["volume"] += q

    def ohlc(v):
        return {"open": v[0], "high": max(v), "low": min(v), "close": v[-1]} if v else \
            {"open": None, "high": None, "low": None, "close": None}

    rows = [{"ticker": MARKET, "end_period_ts": int(end), "period_interval": int(interval // 60),
             "yes_bid": ohlc(b["bid"]), "yes_ask": ohlc(b["ask"]), "price": ohlc(b["price"]),
             "volume": int(b["volume"]), "open_interest": 0} for end, b in sorted(bars.items())]
    pq.write_table(pa.Table.from_pylist(rows), path)
    return path


def datasets(stream, out):
    """Each grade's dataset of the stream, imported from its archive files."""
    from zorvane.data.archives import import_archive

    out = Path(out)
    out.mkdir(parents=True, exist_ok=True)
    events = _events(stream)
    files = {"full": write_full(events, out / "full.parquet"),
             "snapshots": write_snapshots(events, out / "snapshots.parquet"),
             "trades": write_trades(events, out / "trades.parquet"),
             "candles": write_candles(events, out / "candles.parquet")}
    roots = {}

    def imp(name, *parts):
        root = out / f"ds-{name}"
        for fmt, f, kw in parts:
            import_archive(fmt, f, root, venue="kalshi", **kw)
        roots[name] = root

    imp("full", ("polymarket_book_archive", files["full"], {}))
    imp("snapshots_1s", ("l2_snapshots", files["snapshots"], {}), ("kalshi_trades", files["trades"], {}))
    imp("snapshots_1s_no_trades", ("l2_snapshots", files["snapshots"], {}))
    imp("trades", ("kalshi_trades", files["trades"], {}))
    imp("candles_1m", ("kalshi_candles", files["candles"], {}))
    return roots


# ---------------------------------------------------------------------------
# The quoter, and a run


def quoter():
    z = _z()
    buy, sell = z.OrderSide.Buy, z.OrderSide.Sell

    class TouchQuoter(z.Strategy):
        """queue_truth.Quoter on the backtest: a lot bid at the best bid and
        one offered at the best ask, moved when the touch moves or the lot
        fills (Kalshi's netting: a sell beyond the holding opens NO)."""

        def __init__(self):
            self.q = qt.Quoter()
            self.ids = {True: None, False: None}
            self.done = {True: 0.0, False: 0.0}

        def on_book(self, market_id, book):
            e = self.engine
            bids, asks = book.bids(), book.asks()
            best_bid = round(bids[0][0] / qt.TICK) if bids else None
            best_ask = round(asks[0][0] / qt.TICK) if asks else None
            cancel_bid, post_bid, cancel_ask, post_ask = self.q.decide(best_bid, best_ask)
            for is_buy, cancel in ((True, cancel_bid), (False, cancel_ask)):
                if cancel and self.ids[is_buy] is not None:
                    e.cancel_order(self.ids[is_buy])
                    self.ids[is_buy] = None
            for is_buy, tick in ((True, post_bid), (False, post_ask)):
                if tick is not None and 1 <= tick <= 99:
                    self.ids[is_buy] = e.submit_order(z.OrderRequest(market_id, z.Side.Yes, buy if is_buy else sell,
                                                                     1.0, tick * qt.TICK, post_only=True))
                    self.done[is_buy] = 0.0
                elif tick is not None:
                    self.q.gone(is_buy)

        def on_fill(self, fill):
            for is_buy in (True, False):
                if fill.order_id is not None and fill.order_id == self.ids[is_buy]:
                    self.done[is_buy] += fill.size
                    done = self.done[is_buy] >= 1.0 - 1e-9
                    self.q.filled(is_buy, fill.size, done)
                    if done:
                        self.ids[is_buy] = None

        def on_order(self, event):
            # A post-only lot that would have crossed when it arrived: the quoter posts again.
            for is_buy in (True, False):
                if event.order_id and event.order_id == self.ids[is_buy] and event.kind in ("cancelled", "expired"):
                    self.ids[is_buy] = None
                    self.q.gone(is_buy)

    return TouchQuoter()


def native_quoter():
    """zorvane.Quoter as a touch quoter of one lot within +-10 (it sells only what it holds)."""
    return _z().Quoter(mode="touch", size=1.0, max_inventory=qt.MAX_INVENTORY)


def settings():
    z = _z()
    return dict(fees={"kind": "flat", "taker": 0.0, "maker": 0.0}, risk_config=z.RiskConfig(
        max_position_per_market=1e12, max_portfolio_notional=1e12, max_order_size=1e9, dedup_window_ms=0,
        rate_limit_sustained=10**9, rate_limit_burst=10**9), progress=False)


def lots(result):
    return float(sum(f.size for f in result.fills if not f.fill_id.startswith("settlement:")))


def figures(result):
    """(lots, P&L) of a run and of its bounds: {lane: (lots, pnl)}."""
    out = {"middle": (lots(result), result.total_pnl())}
    for name, r in (result.bounds or {}).items():
        out[name] = (lots(r), r.total_pnl())
    return out


def run_grades(stream, workdir, grades=GRADES, strategy=None, too_wide=None):
    """{grade: (label, figures)} of the stream's full-resolution run ("full") and of each grade's; ``too_wide``
    (a dict) gets, by grade, whether the run said its P&L band is too wide to rank strategies."""
    z = _z()
    from zorvane.reports import TOO_WIDE

    roots = datasets(stream, workdir)
    out = {}
    for name in ("full", *grades):
        r = z.backtest((strategy or quoter)(), roots[name], markets=[MARKET], bounds=True, **settings())
        out[name] = (r.data_grade, figures(r))
        if too_wide is not None:
            too_wide[name] = TOO_WIDE in repr(r)
    return out


def holds(fig, full, i, slack=1e-9):
    vals = [v[i] for v in fig.values()]
    return min(vals) - slack <= full[i] <= max(vals) + slack


def _median(values):
    import statistics

    values = [v for v in values if v == v]
    return statistics.median(values) if values else math.nan


def _one(job):
    """One stream's rows (run in a worker process)."""
    kind, seed, events, native, tmp = job
    stream = stream_of(kind, events, seed)
    wide = {}
    res = run_grades(stream, os.path.join(tmp, f"{kind}-{seed}"), strategy=native_quoter if native else None,
                     too_wide=wide)
    full = res["full"][1]["middle"]
    return [(kind, seed, name, res[name][0], full, res[name][1]["middle"], res[name][1],
             holds(res[name][1], full, 0), holds(res[name][1], full, 1), wide[name]) for name in GRADES]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--events", type=int, default=20_000)
    ap.add_argument("--seeds", type=int, default=3)
    ap.add_argument("--kinds", default=",".join(KINDS))
    ap.add_argument("--quoter", choices=("python", "native"), default="python")
    ap.add_argument("--jobs", type=int, default=2, help="streams run at once (processes)")
    args = ap.parse_args(argv)
    kinds = args.kinds.split(",")
    unknown = [k for k in kinds if k not in KINDS]
    if unknown:
        ap.error(f"unknown kinds {unknown}; known: {', '.join(KINDS)}")
    t0 = time.perf_counter()
    with tempfile.TemporaryDirectory(prefix="grades-") as tmp:
        jobs = [(kind, seed, args.events, args.quoter == "native", tmp) for kind in kinds for seed in range(args.seeds)]
        if args.jobs > 1:
            import multiprocessing

            with multiprocessing.get_context("spawn").Pool(args.jobs) as pool:
                parts = pool.map(_one, jobs)
        else:
            parts = [_one(j) for j in jobs]
    rows = [r for part in parts for r in part]
    lanes = ("middle", "proven", "pessimistic", "optimistic")
    print(f"{'stream':<12} {'grade':<24} {'full lots':>9} " + " ".join(f"{n[:5]:>7}" for n in lanes)
          + f" {'holds':>5} {'full P&L':>9} " + " ".join(f"{n[:5]:>8}" for n in lanes) + f" {'holds':>5} wide")
    for kind, seed, name, label, full, mid, fig, hl, hp, wide in rows:
        lots_cells = " ".join(f"{fig[n][0]:>7.0f}" if n in fig else f"{'-':>7}" for n in lanes)
        pnl_cells = " ".join(f"{fig[n][1]:>8.2f}" if n in fig else f"{'-':>8}" for n in lanes)
        print(f"{kind + '/' + str(seed):<12} {name + ' (' + label + ')':<24} {full[0]:>9.0f} {lots_cells} "
              f"{'yes' if hl else 'NO':>5} {full[1]:>9.2f} {pnl_cells} {'yes' if hp else 'NO':>5} "
              f"{'yes' if wide else 'no'}")
    print(f"({time.perf_counter() - t0:.0f} s)")
    print()
    print("| Family | Grade | Middle lots vs full | Within 10 % | Proven ≤ full | Band holds lots | Band holds P&L "
          "| Lots band ÷ full lots, median | P&L band width ÷ abs(full P&L), median | Said too wide |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for kind in kinds:
        for name in GRADES:
            sel = [r for r in rows if r[0] == kind and r[2] == name]
            if not sel:
                continue
            errors = [100.0 * (r[5][0] - r[4][0]) / r[4][0] for r in sel if r[4][0]]
            within = sum(abs(r[5][0] - r[4][0]) <= 0.1 * r[4][0] for r in sel)
            proven = [r for r in sel if "proven" in r[6]]
            under = sum(r[6]["proven"][0] <= r[4][0] + 1e-9 for r in proven)
            lo = _median([min(v[0] for v in r[6].values()) / r[4][0] if r[4][0] else math.nan for r in sel])
            hi = _median([max(v[0] for v in r[6].values()) / r[4][0] if r[4][0] else math.nan for r in sel])
            width = _median([(max(v[1] for v in r[6].values()) - min(v[1] for v in r[6].values())) / abs(r[4][1])
                             if r[4][1] else math.inf for r in sel])
            print(f"| {kind} | {name} | {min(errors):+.1f} % to {max(errors):+.1f} % | {within}/{len(sel)} | "
                  f"{f'{under}/{len(proven)}' if proven else '-'} | {sum(r[7] for r in sel)}/{len(sel)} | "
                  f"{sum(r[8] for r in sel)}/{len(sel)} | {lo:.2f}× to {hi:.2f}× | {width:.1f} | "
                  f"{sum(r[9] for r in sel)}/{len(sel)} |")
    print()
    print("| Family | Grade | Lots ÷ full lots, median: middle / proven / pessimistic / optimistic "
          "| P&L − full P&L, median: middle / proven / pessimistic / optimistic | Full lots, P&L (median) |")
    print("|---|---|---|---|---|")
    for kind in kinds:
        for name in GRADES:
            sel = [r for r in rows if r[0] == kind and r[2] == name]
            if not sel:
                continue
            ratio = " / ".join(f"{_median([r[6][n][0] / r[4][0] for r in sel if n in r[6] and r[4][0]]):.2f}"
                               if any(n in r[6] for r in sel) else "-" for n in lanes)
            diff = " / ".join(f"{_median([r[6][n][1] - r[4][1] for r in sel if n in r[6]]):+.2f}"
                              if any(n in r[6] for r in sel) else "-" for n in lanes)
            print(f"| {kind} | {name} | {ratio} | {diff} | {_median([r[4][0] for r in sel]):.0f}, "
                  f"{_median([r[4][1] for r in sel]):+.2f} |")
    print()
    for name in GRADES:
        sel = [r for r in rows if r[2] == name]
        per_family = [_median([(max(v[1] for v in r[6].values()) - min(v[1] for v in r[6].values())) / abs(r[4][1])
                               if r[4][1] else math.inf for r in sel if r[0] == kind]) for kind in kinds]
        print(f"{name}: P&L band width ÷ abs(full P&L), median over families {_median(per_family):.1f}; "
              f"band holds lots and P&L on {sum(r[7] and r[8] for r in sel)}/{len(sel)}; "
              f"said too wide on {sum(r[9] for r in sel)}/{len(sel)}")


if __name__ == "__main__":
    main()
