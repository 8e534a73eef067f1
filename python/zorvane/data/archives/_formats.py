"""Each archive format: the columns it reads and what a batch of its rows
becomes in the dataset's tables."""

from __future__ import annotations

import json
import math
from dataclasses import dataclass, field
from collections.abc import Mapping
from typing import Any

from ._io import ArchiveError, Made, _pyarrow, codes, coded, numbers, numpy_of, pick, seconds, table, text

_NAN = math.nan


@dataclass
class Ctx:
    """A file's columns as a format reads them: ``columns`` to read, ``col``
    the format's names for them, and settings of the import."""

    columns: list[str]
    col: dict[str, str | None]
    market: str | None = None
    venue: str = ""
    extra: dict[str, Any] = field(default_factory=dict)
    #: Text columns read as dictionaries (their values repeat: ids, kinds, sides).
    dictionary: list[str] = field(default_factory=list)


def _need(schema: Any, file: str, fmt: str,
          spec: Mapping[str, tuple[tuple[str, ...], str, bool]]) -> dict[str, str | None]:
    return {key: pick(schema, file, fmt, names, kind, required) for key, (names, kind, required) in spec.items()}


def _col(col: Mapping[str, str | None], key: str) -> str:
    """The file's name for a column the format has: one it requires, or one
    the caller has seen present (``col.get(key)``)."""
    name = col[key]
    if name is None:
        raise AssertionError(f"column {key!r} is read but the file has none")
    return name


def _ctx(col: dict[str, str | None], **kw: Any) -> Ctx:
    return Ctx([c for c in dict.fromkeys(col.values()) if c is not None], col, **kw)


def _np() -> Any:
    import numpy as np

    return np


def _messages(*keys: Any) -> Any:
    """Message numbers (from 0) of rows where a message runs while every key
    array keeps its value from the row before."""
    np = _np()
    n = len(keys[0])
    if not n:
        return np.zeros(0, dtype=np.int64), 0
    new = np.zeros(n, dtype=bool)
    new[0] = True
    for k in keys:
        k = np.asarray(k)
        if k.dtype.kind == "f":
            same = (k[1:] == k[:-1]) | (np.isnan(k[1:]) & np.isnan(k[:-1]))
        else:
            same = k[1:] == k[:-1]
        new[1:] |= ~same
    seq = np.cumsum(new) - 1
    return seq.astype(np.int64), int(seq[-1]) + 1


# =============================================================================
# Polymarket's market channel, archived a message per row
# =============================================================================

FMT_BOOK = "polymarket_book_archive"

#: The flat layout (one row per event, each field its own column): the
#: archive.pmxt.dev "v2" hourly files.
_FLAT = {
    "received": (("timestamp_received",), "time", True),
    "created": (("timestamp",), "time", True),
    "event": (("event_type",), "text", True),
    "asset": (("asset_id",), "text", True),
    "bids": (("bids",), "text", False),
    "asks": (("asks",), "text", False),
    "price": (("price",), "number", False),
    "size": (("size",), "number", False),
    "side": (("side",), "text", False),
    "hash": (("transaction_hash",), "text", False),
    "new_tick": (("new_tick_size",), "number", False),
}
#: The JSON layout (the message as the WebSocket sent it, one per row, beside
#: its receive and creation times): the archive's "v1" hourly files.
_JSON = {
    "received": (("timestamp_received",), "time", True),
    "created": (("timestamp_created_at", "timestamp"), "time", False),
    "event": (("update_type", "event_type"), "text", False),
    "data": (("data", "message", "payload"), "text", True),
}


def prepare_book(schema: Any, file: str, market: str | None, venue: str) -> Ctx:
    names = set(schema.names)
    if "asset_id" in names and "event_type" in names:
        return _ctx(_need(schema, file, FMT_BOOK, _FLAT), venue=venue or "polymarket", extra={"flat": True},
                    dictionary=["event_type", "asset_id", "side"])
    if names & {"data", "message", "payload"}:
        return _ctx(_need(schema, file, FMT_BOOK, _JSON), venue=venue or "polymarket", extra={"flat": False})
    raise ArchiveError(f"{file}: neither layout of the {FMT_BOOK} format: column 'asset_id' and 'event_type' "
                       f"(one column per field) or 'data' (the message as JSON) is missing (the file has "
                       f"{', '.join(schema.names) or 'no columns'})")


def _levels_json(value: Any, file: str, what: str) -> list[tuple[float, float]]:
    """A book side's levels from its JSON text: [{"price": "0.5", "size": "10"}, ...] or [["0.5", "10"], ...]."""
    if value is None or value == "":
        return []
    levels = json.loads(value) if isinstance(value, str) else value
    if levels is None:  # written as null: no level, as when the member is missing
        return []
    if not isinstance(levels, list):
        raise ValueError(f"{what} is not a list")
    out = []
    for lv in levels:
        if isinstance(lv, dict):
            out.append((float(lv["price"]), float(lv["size"])))
        elif isinstance(lv, (list, tuple)) and len(lv) >= 2:
            out.append((float(lv[0]), float(lv[1])))
        else:
            raise ValueError(f"{what} holds a level that is neither {{price, size}} nor [price, size]")
    return out


class _Rows:
    """Rows of the three tables built up in Python (the rarer messages)."""

    def __init__(self) -> None:
        self.book: dict[str, list[Any]] = {k: [] for k in ("seq", "market_id", "kind", "side", "price", "size",
                                                           "timestamp", "recorded_at")}
        self.trades: dict[str, list[Any]] = {k: [] for k in ("seq", "market_id", "trade_id", "price", "size",
                                                             "aggressor", "timestamp", "recorded_at")}
        self.events: dict[str, list[Any]] = {k: [] for k in ("seq", "market_id", "kind", "timestamp", "recorded_at",
                                                             "tick_size", "min_size", "payout", "outcome",
                                                             "fee_rate", "fee_exponent")}

    def snapshot(self, seq: int, market: str, bids: list[tuple[float, float]], asks: list[tuple[float, float]],
                 ts: float, recv: float) -> None:
        b = self.book
        levels = [("bid", p, s) for p, s in bids] + [("ask", p, s) for p, s in asks] or [("", _NAN, _NAN)]
        k = len(levels)
        for name, v in (("seq", seq), ("market_id", market), ("kind", "snapshot"), ("timestamp", ts),
                        ("recorded_at", recv)):
            b[name].extend([v] * k)
        sides, prices, sizes = zip(*levels)
        b["side"].extend(sides)
        b["price"].extend(prices)
        b["size"].extend(sizes)

    def delta(self, seq: int, market: str, side: str, p: float, s: float, ts: float, recv: float) -> None:
        b = self.book
        for k, v in (("seq", seq), ("market_id", market), ("kind", "delta"), ("side", side), ("price", p),
                     ("size", s), ("timestamp", ts), ("recorded_at", recv)):
            b[k].append(v)

    def trade(self, seq: int, market: str, trade_id: str, p: float, s: float, aggressor: str, ts: float,
              recv: float) -> None:
        t = self.trades
        for k, v in (("seq", seq), ("market_id", market), ("trade_id", trade_id), ("price", p), ("size", s),
                     ("aggressor", aggressor), ("timestamp", ts), ("recorded_at", recv)):
            t[k].append(v)

    def tick(self, seq: int, market: str, tick: float, ts: float, recv: float) -> None:
        e = self.events
        for k, v in (("seq", seq), ("market_id", market), ("kind", "tick_size"), ("timestamp", ts),
                     ("recorded_at", recv), ("tick_size", tick), ("min_size", _NAN), ("payout", _NAN),
                     ("outcome", ""), ("fee_rate", _NAN), ("fee_exponent", _NAN)):
            e[k].append(v)

    def tables(self, venue: str) -> dict[str, Any]:
        out = {}
        for name, cols in (("book_updates", self.book), ("trades", self.trades), ("market_events", self.events)):
            if cols["seq"]:
                out[name] = table(name, {**cols, "exchange": venue})
        return out


_SIDES = {"BUY": "bid", "SELL": "ask", "buy": "bid", "sell": "ask"}


_TEXTS: dict[tuple[str, ...], Any] = {}


def _texts(*values: str) -> Any:
    """The arrow array of ``values`` (made once for each set of texts)."""
    got = _TEXTS.get(values)
    if got is None:
        got = _TEXTS[values] = _pyarrow().array(list(values), _pyarrow().string())
    return got
_AGGRESSOR = {"BUY": "buy", "SELL": "sell", "buy": "buy", "sell": "sell"}


def convert_book(batch: Any, ctx: Ctx, file: str) -> Made:
    return _convert_flat(batch, ctx, file) if ctx.extra["flat"] else _convert_json(batch, ctx, file)


def _convert_flat(batch: Any, ctx: Ctx, file: str) -> Made:
    pa = _pyarrow()
    np = _np()
    c = ctx.col
    made = Made()
    n = batch.num_rows
    if not n:
        return made
    recv = seconds(batch.column(c["received"]), file, _col(c, "received"))
    ts = seconds(batch.column(c["created"]), file, _col(c, "created"))
    ev, ev_values = codes(batch.column(c["event"]))
    ev_names = ev_values.to_pylist()
    asset, assets = codes(batch.column(c["asset"]))
    # One message per run of rows of one asset, event type and pair of times
    # (the archive writes a message's changes as rows of their own).
    seq, made.messages = _messages(asset, ev, recv, ts)
    code: dict[str, list[int]] = {}
    for i, name in enumerate(ev_names):
        code.setdefault(name, []).append(i)
    kind_of = {"price": "price_change", "size": "price_change", "side": "price_change", "bids": "book",
               "asks": "book", "new_tick": "tick_size_change"}

    def rows_of(kind: str) -> Any:
        want = code.get(kind)
        if not want:
            return np.zeros(0, dtype=np.int64)
        return np.flatnonzero(ev == want[0]) if len(want) == 1 else np.flatnonzero(np.isin(ev, want))

    def column(key: str, kind: str) -> Any:
        if c.get(key) is None:
            raise ArchiveError(f"{file}: column {_FLAT[key][0][0]!r} is missing: the {FMT_BOOK} format reads "
                               f"it for the '{kind}' rows")
        return batch.column(c[key])

    whole: dict[str, Any] = {}  # columns converted whole, once for every kind of row that reads them

    def nums(key: str, idx: Any) -> Any:
        arr = column(key, kind_of[key])
        t = pa.types
        if t.is_decimal(arr.type) or t.is_floating(arr.type) or t.is_integer(arr.type):
            if key not in whole:  # no value can fail: the whole column at once
                whole[key] = numbers(arr, file, _col(c, key))
            return whole[key][idx]
        return numbers(arr.take(pa.array(idx)), file, _col(c, key))

    def side_codes(idx: Any) -> Any:
        """0 for BUY, 1 for SELL, -1 otherwise, per row of idx."""
        if "side" not in whole:
            sides, values = codes(column("side", "price_change"))
            table_ = np.array([{"BUY": 0, "SELL": 1}.get(str(v).upper(), -1) for v in values.to_pylist()] or [-1],
                              dtype=np.int8)
            whole["side"] = table_[sides]
        return whole["side"][idx]

    # book_updates: the price changes' rows and the books' levels, each as
    # (the batch row of each, kind code, side code, price, size), merged in message order.
    parts = []
    idx = rows_of("price_change")
    if len(idx):
        sc = side_codes(idx)
        ok = sc >= 0
        made.skip("a price change whose side is neither BUY nor SELL", int((~ok).sum()))
        keep = idx if ok.all() else idx[ok]
        parts.append((keep, 0, sc if ok.all() else sc[ok], nums("price", keep), nums("size", keep)))
    idx = rows_of("book")
    if len(idx):
        first = int(ctx.extra.get("first_row", 0))
        at, sides, prices, sizes = _book_levels(column("bids", "book").take(pa.array(idx)),
                                                column("asks", "book").take(pa.array(idx)), file, idx + first,
                                                lambda i: assets[int(asset[i - first])].as_py())
        parts.append((idx[at], 1, sides, prices, sizes))
    if parts:
        at = np.concatenate([p[0] for p in parts])
        kind = np.concatenate([np.full(len(p[0]), p[1], dtype=np.int32) for p in parts])
        side = np.concatenate([np.asarray(p[2], dtype=np.int32) for p in parts])
        price = np.concatenate([p[3] for p in parts])
        size = np.concatenate([p[4] for p in parts])
        if len(parts) > 1:
            order = np.argsort(seq[at], kind="stable")
            at, kind, side, price, size = at[order], kind[order], side[order], price[order], size[order]
        made.tables["book_updates"] = table("book_updates", {
            "seq": seq[at], "market_id": coded(asset[at], assets), "exchange": ctx.venue,
            "kind": coded(kind, _texts("delta", "snapshot")), "side": coded(side, _texts("bid", "ask", "")),
            "price": price, "size": size, "timestamp": ts[at], "recorded_at": recv[at]})
    idx = rows_of("last_trade_price")
    if len(idx):
        sc = side_codes(idx)
        trade_id = text(batch.column(c["hash"]).take(pa.array(idx))).fill_null("") if c.get("hash") else ""
        made.tables["trades"] = table("trades", {
            "seq": seq[idx], "market_id": coded(asset[idx], assets), "exchange": ctx.venue, "trade_id": trade_id,
            "price": nums("price", idx), "size": nums("size", idx),
            "aggressor": coded(np.where(sc < 0, 2, sc), _texts("buy", "sell", "")), "timestamp": ts[idx],
            "recorded_at": recv[idx]})
    idx = rows_of("tick_size_change")
    if len(idx):
        rows = _Rows()
        ticks = nums("new_tick", idx)
        names = assets.to_pylist()
        for j, i in enumerate(idx):
            rows.tick(int(seq[i]), names[asset[i]], float(ticks[j]), float(ts[i]), float(recv[i]))
        made.tables.update(rows.tables(ctx.venue))
    known = {"price_change", "last_trade_price", "book", "tick_size_change"}
    for name, codes_of in code.items():
        if name not in known:
            made.skip(f"an event of type {name!r} (not a book, price change, trade or tick size change)",
                      int(np.isin(ev, codes_of).sum()))
    return made


def _book_levels(bids: Any, asks: Any, file: str, rows: Any, market_of: Any) -> tuple[Any, Any, Any, Any]:
    """The levels of books (their ``bids`` and ``asks`` JSON texts) as rows:
    (the book of each, side code 0 bid / 1 ask / 2 none, price, size), each
    book's bids then asks in the order given, an empty book one row without a
    level. ``rows`` and ``market_of`` name a book in an error (a row of the file)."""
    import _zorvane

    np = _np()
    b, a = text(bids), text(asks)
    # Read natively; the books it leaves (a text not in the venue's plain shapes) are read as
    # json.loads and float() read them, and refused naming the first that is wrong.
    got = getattr(_zorvane, "_json_book_levels")(_text_buffers(b), _text_buffers(a))
    at, side, price, size, undecided = (np.asarray(x) for x in got)
    if not len(undecided):
        return at, side, price, size
    picked = _pyarrow().array(undecided)
    b_texts, a_texts = b.take(picked).to_pylist(), a.take(picked).to_pylist()
    more: tuple[list[int], list[int], list[float], list[float]] = ([], [], [], [])
    for j, book in enumerate(undecided.tolist()):
        try:
            levels = (_levels_json(b_texts[j], file, "bids"), _levels_json(a_texts[j], file, "asks"))
        except (ValueError, TypeError, KeyError, OverflowError, RecursionError) as exc:
            i = int(rows[book])
            raise ArchiveError(f"{file}: row {i} (a book of {market_of(i)}): column 'bids'/'asks' is not "
                               f"the venue's levels ({type(exc).__name__}: {exc})") from None
        cells = [(0, p, q) for p, q in levels[0]] + [(1, p, q) for p, q in levels[1]] or [(2, _NAN, _NAN)]
        for sd, p, q in cells:
            more[0].append(book)
            more[1].append(sd)
            more[2].append(p)
            more[3].append(q)
    at = np.concatenate([at, np.asarray(more[0], dtype=np.int64)])
    side = np.concatenate([side, np.asarray(more[1], dtype=np.int32)])
    price = np.concatenate([price, np.asarray(more[2], dtype=np.float64)])
    size = np.concatenate([size, np.asarray(more[3], dtype=np.float64)])
    order = np.argsort(at, kind="stable")  # each book's rows come from one reading, in their order
    return at[order], side[order], price[order], size[order]


def _text_buffers(arr: Any) -> tuple[Any, Any, Any, int, int]:
    """A string array's buffers as the native reader takes them."""
    validity, offsets, data = arr.buffers()
    return (validity if arr.null_count else None, offsets, data, arr.offset, len(arr))


def _num(v: Any) -> float:
    if v is None or v == "":
        return _NAN
    return float(v)


def _convert_json(batch: Any, ctx: Ctx, file: str) -> Made:
    c = ctx.col
    made = Made()
    n = batch.num_rows
    recv = seconds(batch.column(c["received"]), file, _col(c, "received"))
    created = seconds(batch.column(c["created"]), file, _col(c, "created")) if c.get("created") else None
    data = text(batch.column(c["data"])).to_pylist()
    rows = _Rows()
    seq = 0
    loads = json.loads
    for i in range(n):
        raw = data[i]
        if raw is None:
            made.skip("a row without a message")
            continue
        try:
            msg = loads(raw)
        except ValueError:
            made.skip("a row whose message is not JSON")
            continue
        msgs = msg if isinstance(msg, list) else [msg]
        r = float(recv[i])
        for m in msgs:
            if not isinstance(m, dict):
                made.skip("a message that is not a JSON object")
                continue
            kind = m.get("event_type")
            t = _NAN
            if "timestamp" in m:
                try:
                    t = float(m["timestamp"]) / 1e3  # the venue's milliseconds
                except (TypeError, ValueError):
                    t = _NAN
            if t != t and created is not None:
                t = float(created[i])
            try:
                if kind == "book":
                    rows.snapshot(seq, str(m["asset_id"]), _levels_json(m.get("bids", m.get("buys")), file, "bids"),
                                  _levels_json(m.get("asks", m.get("sells")), file, "asks"), t, r)
                elif kind == "price_change":
                    changes = m.get("price_changes")
                    if changes is None:  # the older message: one asset, its "changes"
                        changes = [dict(ch, asset_id=m["asset_id"]) for ch in m.get("changes", [])]
                    for ch in changes:
                        side = _SIDES.get(str(ch.get("side")))
                        if side is None:
                            made.skip("a price change whose side is neither BUY nor SELL")
                            continue
                        rows.delta(seq, str(ch["asset_id"]), side, _num(ch["price"]), _num(ch["size"]), t, r)
                elif kind == "last_trade_price":
                    rows.trade(seq, str(m["asset_id"]), str(m.get("transaction_hash") or ""), _num(m["price"]),
                               _num(m.get("size")), _AGGRESSOR.get(str(m.get("side")), ""), t, r)
                elif kind == "tick_size_change":
                    rows.tick(seq, str(m["asset_id"]), _num(m["new_tick_size"]), t, r)
                else:
                    made.skip(f"an event of type {kind!r} (not a book, price change, trade or tick size change)")
                    continue
            except (KeyError, TypeError, ValueError) as exc:
                raise ArchiveError(f"{file}: row {ctx.extra.get('first_row', 0) + i}: column {c['data']!r} holds a {kind} message the venue "
                                   f"does not send ({type(exc).__name__}: {exc})") from None
            seq += 1
    made.messages = seq
    made.tables = rows.tables(ctx.venue)
    return made


# =============================================================================
# Level-2 snapshots: a row per book, its levels as arrays
# =============================================================================

FMT_SNAPSHOTS = "l2_snapshots"

_SNAP = {
    "received": (("local_timestamp", "timestamp_received", "recorded_at", "ts", "timestamp"), "time", True),
    "created": (("exchange_timestamp",), "time", False),
    "market": (("asset_id", "token_id", "market_id", "ticker", "market"), "text", False),
    "bid_prices": (("bid_prices", "bids_price", "bid_price"), "levels", True),
    "bid_sizes": (("bid_sizes", "bids_size", "bid_size"), "levels", True),
    "ask_prices": (("ask_prices", "asks_price", "ask_price"), "levels", True),
    "ask_sizes": (("ask_sizes", "asks_size", "ask_size"), "levels", True),
}


def prepare_snapshots(schema: Any, file: str, market: str | None, venue: str) -> Ctx:
    col = _need(schema, file, FMT_SNAPSHOTS, _SNAP)
    if col["created"] == col["received"]:
        col["created"] = None
    if col["market"] is None and not market:
        raise ArchiveError(f"{file}: no market column ('asset_id', 'token_id', 'market_id', 'ticker' or 'market'): "
                           "name the file's market (market=..., --market)")
    return _ctx(col, market=market, venue=venue or "polymarket")


def _levels(arr: Any, file: str, column: str) -> tuple[Any, Any]:
    """A levels column as (values, the row of each value)."""
    pa = _pyarrow()
    pc = pa.compute
    arr = arr.combine_chunks() if isinstance(arr, pa.ChunkedArray) else arr
    t = pa.types
    if t.is_dictionary(arr.type):
        arr = arr.dictionary_decode()
    if t.is_string(arr.type) or t.is_large_string(arr.type) or t.is_null(arr.type):
        arr = text(arr)
        arr = pc.utf8_trim(arr, "[] ")
        arr = pc.split_pattern(arr, ",")
        flat = pc.utf8_trim(pc.list_flatten(arr), "\"' ")
        parents = pc.list_parent_indices(arr)
        keep = pc.not_equal(flat, "")
        flat, parents = flat.filter(keep), parents.filter(keep)
    else:
        flat, parents = pc.list_flatten(arr), pc.list_parent_indices(arr)
    return numbers(flat, file, column), parents.to_numpy(zero_copy_only=False)


def convert_snapshots(batch: Any, ctx: Ctx, file: str) -> Made:
    pa = _pyarrow()
    np = _np()
    c = ctx.col
    made = Made()
    n = batch.num_rows
    if not n:
        return made
    recv = seconds(batch.column(c["received"]), file, _col(c, "received"))
    ts = seconds(batch.column(c["created"]), file, _col(c, "created")) if c.get("created") else np.full(n, np.nan)
    market = text(batch.column(c["market"])) if c.get("market") else pa.array([ctx.market] * n, pa.string())
    parts_side, parts_price, parts_size, parts_row = [], [], [], []
    for side, pk, sk in (("bid", "bid_prices", "bid_sizes"), ("ask", "ask_prices", "ask_sizes")):
        p, prow = _levels(batch.column(c[pk]), file, _col(c, pk))
        s, srow = _levels(batch.column(c[sk]), file, _col(c, sk))
        if len(p) != len(s) or not np.array_equal(prow, srow):
            bad = np.flatnonzero(np.bincount(prow, minlength=n) != np.bincount(srow, minlength=n))
            raise ArchiveError(f"{file}: row {ctx.extra.get('first_row', 0) + (int(bad[0]) if len(bad) else 0)}: columns {c[pk]!r} and {c[sk]!r} "
                               "hold different numbers of levels")
        parts_side.append(np.full(len(p), side == "bid"))
        parts_price.append(p)
        parts_size.append(s)
        parts_row.append(prow)
    rows = np.concatenate(parts_row)
    is_bid = np.concatenate(parts_side)
    price = np.concatenate(parts_price)
    size = np.concatenate(parts_size)
    # An emptied book is one row without a level, as the recorder writes one.
    empty = np.flatnonzero(np.bincount(rows, minlength=n) == 0)
    rows = np.concatenate([rows, empty])
    side = np.concatenate([np.where(is_bid, "bid", "ask"), np.full(len(empty), "")])
    price = np.concatenate([price, np.full(len(empty), np.nan)])
    size = np.concatenate([size, np.full(len(empty), np.nan)])
    # Each book in row order, its bids then its asks (a stable sort keeps the levels' order).
    order = np.lexsort((np.where(side == "bid", 0, np.where(side == "ask", 1, 2)), rows))
    rows = rows[order]
    made.messages = n
    made.tables["book_updates"] = table("book_updates", {
        "seq": rows, "market_id": market.take(pa.array(rows)), "exchange": ctx.venue, "kind": "snapshot",
        "side": pa.array(side[order]), "price": price[order], "size": size[order], "timestamp": ts[rows],
        "recorded_at": recv[rows]})
    return made


# =============================================================================
# Trades as the venues' REST APIs list them, and Polymarket's on-chain fills
# =============================================================================

FMT_KALSHI = "kalshi_trades"
FMT_PM_TRADES = "polymarket_trades"
FMT_PM_FILLED = "polymarket_order_filled"

_KALSHI = {
    "id": (("trade_id",), "text", True),
    "ticker": (("ticker",), "text", True),
    "count": (("count", "count_fp"), "number", True),
    "yes_price": (("yes_price", "yes_price_dollars"), "number", True),
    # the taker's direction: taker_outcome_side (yes | no) or taker_book_side (bid | ask, bid being yes) as
    # Kalshi's "Order direction (outcome_side and book_side)" page gives it now, else the deprecated taker_side
    "taker_side": (("taker_outcome_side", "taker_book_side", "taker_side"), "text", True),
    "created": (("created_time",), "time", True),
    "fetched": (("_fetched_at",), "time", False),
}


def prepare_kalshi(schema: Any, file: str, market: str | None, venue: str) -> Ctx:
    col = _need(schema, file, FMT_KALSHI, _KALSHI)
    col["fetched"] = None  # a crawl's time says nothing of the trade
    return _ctx(col, venue=venue or "kalshi")


def convert_kalshi(batch: Any, ctx: Ctx, file: str) -> Made:
    pa = _pyarrow()
    np = _np()
    pc = pa.compute
    c = ctx.col
    made = Made()
    n = batch.num_rows
    t = seconds(batch.column(c["created"]), file, _col(c, "created"))
    price = numbers(batch.column(c["yes_price"]), file, _col(c, "yes_price"))
    if c["yes_price"] == "yes_price":
        # Cents as whole numbers (the fixed-point ``_dollars`` text is dollars already);
        # a file that wrote them otherwise still holds cents when any is above a dollar.
        typ = batch.schema.field("yes_price").type
        if pa.types.is_integer(typ) or np.nanmax(price, initial=0.0) > 1.0:
            price = price / 100.0
    side = pc.utf8_lower(text(batch.column(c["taker_side"])))
    buys = pc.is_in(side, value_set=pa.array(["yes", "bid"]))
    sells = pc.is_in(side, value_set=pa.array(["no", "ask"]))
    aggressor = pc.if_else(buys, "buy", pc.if_else(sells, "sell", "")).fill_null("")
    made.messages = n
    made.tables["trades"] = table("trades", {
        "seq": np.arange(n, dtype=np.int64), "market_id": text(batch.column(c["ticker"])), "exchange": ctx.venue,
        "trade_id": text(batch.column(c["id"])).fill_null(""), "price": price,
        "size": numbers(batch.column(c["count"]), file, _col(c, "count")), "aggressor": aggressor, "timestamp": t,
        "recorded_at": t})
    return made


_PM_TRADES = {
    "asset": (("asset", "asset_id", "token_id"), "text", True),
    "side": (("side",), "text", True),
    "size": (("size",), "number", True),
    "price": (("price",), "number", True),
    "time": (("timestamp",), "time", True),
    "hash": (("transactionHash", "transaction_hash"), "text", False),
}


def prepare_pm_trades(schema: Any, file: str, market: str | None, venue: str) -> Ctx:
    return _ctx(_need(schema, file, FMT_PM_TRADES, _PM_TRADES), venue=venue or "polymarket")


def convert_pm_trades(batch: Any, ctx: Ctx, file: str) -> Made:
    pa = _pyarrow()
    np = _np()
    pc = pa.compute
    c = ctx.col
    made = Made()
    n = batch.num_rows
    t = seconds(batch.column(c["time"]), file, _col(c, "time"))
    side = pc.utf8_lower(text(batch.column(c["side"])))
    aggressor = pc.if_else(pc.is_in(side, pa.array(["buy", "sell"])), side, "").fill_null("")
    trade_id = text(batch.column(c["hash"])).fill_null("") if c.get("hash") else ""
    made.messages = n
    made.tables["trades"] = table("trades", {
        "seq": np.arange(n, dtype=np.int64), "market_id": text(batch.column(c["asset"])), "exchange": ctx.venue,
        "trade_id": trade_id, "price": numbers(batch.column(c["price"]), file, _col(c, "price")),
        "size": numbers(batch.column(c["size"]), file, _col(c, "size")), "aggressor": aggressor, "timestamp": t,
        "recorded_at": t})
    return made


#: Polymarket's exchange contracts: an OrderFilled whose taker is one of them
#: is the taker order's own account of a match whose makers have rows of
#: their own (counting it too would count the trade twice).
EXCHANGE_CONTRACTS = ("0x4bfb41d5b3570defd03c39a9a4d8de6bd8b8982e", "0xc5d563a36ae78145c45a50134d48a1215220f80a")
#: Collateral and outcome tokens have six decimals on chain.
_UNITS = 1e6

_FILLED = {
    "time": (("timestamp",), "time", True),
    "hash": (("transaction_hash", "transactionHash"), "text", False),
    "log_index": (("log_index", "logIndex"), "text", False),
    "taker": (("taker",), "text", False),
    "maker_asset": (("maker_asset_id", "makerAssetId"), "text", True),
    "taker_asset": (("taker_asset_id", "takerAssetId"), "text", True),
    "maker_amount": (("maker_amount_filled", "makerAmountFilled"), "number", True),
    "taker_amount": (("taker_amount_filled", "takerAmountFilled"), "number", True),
}


def prepare_pm_filled(schema: Any, file: str, market: str | None, venue: str) -> Ctx:
    return _ctx(_need(schema, file, FMT_PM_FILLED, _FILLED), venue=venue or "polymarket")


def convert_pm_filled(batch: Any, ctx: Ctx, file: str) -> Made:
    pa = _pyarrow()
    np = _np()
    pc = pa.compute
    c = ctx.col
    made = Made()
    n = batch.num_rows
    if not n:
        return made
    t = seconds(batch.column(c["time"]), file, _col(c, "time"), unit=None)
    maker_asset = text(batch.column(c["maker_asset"]))
    taker_asset = text(batch.column(c["taker_asset"]))
    maker_amt = numbers(batch.column(c["maker_amount"]), file, _col(c, "maker_amount")) / _UNITS
    taker_amt = numbers(batch.column(c["taker_amount"]), file, _col(c, "taker_amount")) / _UNITS
    keep = np.ones(n, dtype=bool)
    if c.get("taker"):
        taker = pc.utf8_lower(text(batch.column(c["taker"])))
        own = np.asarray(pc.is_in(taker, pa.array(list(EXCHANGE_CONTRACTS))).fill_null(False))
        made.skip("an OrderFilled of a taker order against the exchange (its makers' rows hold the trade)",
                  int(own.sum()))
        keep &= ~own
    # The maker pays collateral (asset 0): the maker bought, so the taker sold.
    maker_paid = np.asarray(pc.equal(maker_asset, "0").fill_null(False))
    taker_paid = np.asarray(pc.equal(taker_asset, "0").fill_null(False))
    neither = ~(maker_paid ^ taker_paid)
    made.skip("an OrderFilled that is not tokens for collateral (a merge or split of outcome tokens)",
              int((neither & keep).sum()))
    keep &= ~neither
    tokens = np.where(maker_paid, taker_amt, maker_amt)
    cash = np.where(maker_paid, maker_amt, taker_amt)
    with np.errstate(divide="ignore", invalid="ignore"):
        price = cash / tokens
    idx = np.flatnonzero(keep)
    market = pc.if_else(pa.array(maker_paid), taker_asset, maker_asset).take(pa.array(idx))
    aggressor = np.where(maker_paid, "sell", "buy")[idx]
    if c.get("hash"):
        trade_id = text(batch.column(c["hash"])).fill_null("")
        if c.get("log_index"):
            trade_id = pc.binary_join_element_wise(trade_id, text(batch.column(c["log_index"])).fill_null(""), ":")
        trade_id = trade_id.take(pa.array(idx))
    else:
        trade_id = ""
    made.messages = len(idx)
    made.tables["trades"] = table("trades", {
        "seq": np.arange(len(idx), dtype=np.int64), "market_id": market, "exchange": ctx.venue,
        "trade_id": trade_id, "price": price[idx], "size": tokens[idx], "aggressor": pa.array(aggressor),
        "timestamp": t[idx], "recorded_at": t[idx]})
    return made


# =============================================================================
# Bars: Kalshi's candlesticks
# =============================================================================

FMT_CANDLES = "kalshi_candles"
_GROUPS = ("price", "yes_bid", "yes_ask")
_FIELDS = ("open", "high", "low", "close")


def prepare_candles(schema: Any, file: str, market: str | None, venue: str) -> Ctx:
    pa = _pyarrow()
    col: dict[str, str | None] = {
        "ts": pick(schema, file, FMT_CANDLES, ("end_period_ts", "ts"), "time"),
        "market": pick(schema, file, FMT_CANDLES, ("ticker", "market_ticker", "market_id"), "text", required=False),
        "interval": pick(schema, file, FMT_CANDLES, ("period_interval", "interval_s"), "number", required=False),
        "volume": pick(schema, file, FMT_CANDLES, ("volume", "volume_fp"), "number"),
        "open_interest": pick(schema, file, FMT_CANDLES, ("open_interest", "open_interest_fp"), "number",
                              required=False),
    }
    fields: dict[str, tuple[str, str | None, bool]] = {}  # our column -> (file column, struct field, dollars)
    for g in _GROUPS:
        if g in schema.names and pa.types.is_struct(schema.field(g).type):
            names = [schema.field(g).type.field(i).name for i in range(schema.field(g).type.num_fields)]
            for f in _FIELDS:
                if f"{f}_dollars" in names:
                    fields[f"{g}_{f}"] = (g, f"{f}_dollars", True)
                elif f in names:
                    fields[f"{g}_{f}"] = (g, f, False)
                elif g != "price":
                    raise ArchiveError(f"{file}: column {g!r} has no field {f!r}: the {FMT_CANDLES} format needs "
                                       f"the {g.replace('_', ' ')} open, high, low and close")
            continue
        for f in _FIELDS:
            name = pick(schema, file, FMT_CANDLES, (f"{g}_{f}_dollars", f"{g}_{f}", f"{g}.{f}"), "number",
                        required=g != "price")
            if name is not None:
                fields[f"{g}_{f}"] = (name, None, name.endswith("_dollars"))
    if col["market"] is None and not market:
        raise ArchiveError(f"{file}: no market column ('ticker', 'market_ticker' or 'market_id'): name the file's "
                           "market (market=..., --market)")
    columns = [c for c in dict.fromkeys([*(v for v in col.values() if v), *(v[0] for v in fields.values())])]
    return Ctx(columns, col, market=market, venue=venue or "kalshi", extra={"fields": fields})


def convert_candles(batch: Any, ctx: Ctx, file: str) -> Made:
    pa = _pyarrow()
    np = _np()
    c = ctx.col
    made = Made()
    n = batch.num_rows
    if not n:
        return made
    ts = seconds(batch.column(c["ts"]), file, _col(c, "ts"))
    if c.get("interval"):
        interval = numbers(batch.column(c["interval"]), file, _col(c, "interval"))
        if c["interval"] == "period_interval":
            interval = interval * 60.0  # minutes, as the venue's period_interval
    else:
        gaps = np.diff(np.unique(ts[np.isfinite(ts)]))
        interval = np.full(n, float(np.median(gaps)) if len(gaps) else np.nan)
    market = text(batch.column(c["market"])) if c.get("market") else pa.array([ctx.market] * n, pa.string())
    cols: dict[str, Any] = {"market_id": market, "exchange": ctx.venue, "ts": ts, "interval_s": interval,
                            "volume": numbers(batch.column(c["volume"]), file, _col(c, "volume")),
                            "open_interest": numbers(batch.column(c["open_interest"]), file, _col(c, "open_interest"))
                            if c.get("open_interest") else np.full(n, np.nan)}
    for ours in (f"{g}_{f}" for g in _GROUPS for f in _FIELDS):
        spec = ctx.extra["fields"].get(ours)
        if spec is None:
            cols[ours] = np.full(n, np.nan)
            continue
        column, sub, dollars = spec
        arr = batch.column(column)
        if sub is not None:
            arr = pa.compute.struct_field(arr, sub)
        v = numbers(arr, file, f"{column}.{sub}" if sub else column)
        cols[ours] = v if dollars else v / 100.0  # the venue's cents
    made.messages = n
    made.tables["candles"] = table("candles", cols)
    return made


FORMATS: dict[str, tuple[Any, Any]] = {
    FMT_BOOK: (prepare_book, convert_book),
    FMT_SNAPSHOTS: (prepare_snapshots, convert_snapshots),
    FMT_KALSHI: (prepare_kalshi, convert_kalshi),
    FMT_PM_TRADES: (prepare_pm_trades, convert_pm_trades),
    FMT_PM_FILLED: (prepare_pm_filled, convert_pm_filled),
    FMT_CANDLES: (prepare_candles, convert_candles),
}
