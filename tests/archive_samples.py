"""Small files in each archive format zorvane.data.archives reads, written
from the formats' published schemas (column names, types and the venues'
message shapes as their documentation gives them).

    python tests/archive_samples.py OUTDIR     # writes every sample into OUTDIR

Each writer returns the path it wrote and takes the rows it writes, so a test
can write a case of its own in the same shape.
"""

from __future__ import annotations

import datetime as dt
import decimal
import json
import sys
from pathlib import Path

import pyarrow as pa
import pyarrow.parquet as pq

# The ids of the venues' documentation examples.
TOKEN = "65818619657568813474341868652308942079804919287380422192892211131408793125422"
OTHER = "71321045679252212594626385532706912750332728571942532289631379312455583992563"
CONDITION = "0xbd31dc8a20211944f6b70f31557f1001557b59905b7738480ca09bd4532f84af"
T0 = 1_750_428_146.0  # 2025-06-20T14:02:26Z


def _ms(t: float) -> dt.datetime:
    return dt.datetime.fromtimestamp(t, dt.timezone.utc)


def book_messages(t0: float = T0) -> list[tuple[float, float, dict]]:
    """(receive time, venue time, message) of a short stream of the market
    channel: a book, price changes, a trade and a tick size change, in the
    shapes the market channel's documentation gives."""
    return [
        (t0 + 0.010, t0, {"event_type": "book", "asset_id": TOKEN, "market": CONDITION,
                          "bids": [{"price": ".48", "size": "30"}, {"price": ".49", "size": "20"},
                                   {"price": ".50", "size": "15"}],
                          "asks": [{"price": ".52", "size": "25"}, {"price": ".53", "size": "60"},
                                   {"price": ".54", "size": "10"}],
                          "timestamp": str(int(t0 * 1000)), "hash": "0x0"}),
        (t0 + 1.020, t0 + 1.0, {"market": CONDITION, "event_type": "price_change",
                                "timestamp": str(int((t0 + 1.0) * 1000)),
                                "price_changes": [
                                    {"asset_id": TOKEN, "price": "0.5", "size": "200", "side": "BUY",
                                     "hash": "56621a121a47ed9333273e21c83b660cff37ae50", "best_bid": "0.5",
                                     "best_ask": "0.52"},
                                    {"asset_id": TOKEN, "price": "0.53", "size": "0", "side": "SELL",
                                     "hash": "1895759e4df7a796bf4f1c5a5950b748306923e2", "best_bid": "0.5",
                                     "best_ask": "0.52"}]}),
        (t0 + 2.030, t0 + 2.0, {"asset_id": TOKEN, "event_type": "last_trade_price", "fee_rate_bps": "0",
                                "market": CONDITION, "price": "0.52", "side": "BUY", "size": "219.217767",
                                "timestamp": str(int((t0 + 2.0) * 1000)),
                                "transaction_hash": "0xeeefffd3b0e7bbd5a9d3e46f2d83c2b4aeb3c8a3"}),
        (t0 + 3.040, t0 + 3.0, {"event_type": "tick_size_change", "asset_id": TOKEN, "market": CONDITION,
                                "old_tick_size": "0.01", "new_tick_size": "0.001",
                                "timestamp": str(int((t0 + 3.0) * 1000))}),
    ]


def write_book_flat(path: Path, messages: list[tuple[float, float, dict]] | None = None,
                    row_group_size: int | None = None) -> Path:
    """The one-column-per-field hourly layout: 16 columns, a row per event
    (a price change's changes a row each), times as timestamp[ms, UTC],
    market as fixed_size_binary[66], prices decimal(9,4), sizes decimal(18,6)."""
    rows: dict[str, list] = {k: [] for k in ("timestamp_received", "timestamp", "market", "event_type", "asset_id",
                                             "bids", "asks", "price", "size", "side", "best_bid", "best_ask",
                                             "fee_rate_bps", "transaction_hash", "old_tick_size", "new_tick_size")}

    def dec(v: str | None, places: int) -> decimal.Decimal | None:
        return None if v is None else decimal.Decimal(v).quantize(decimal.Decimal(1).scaleb(-places))

    def add(recv: float, ts: float, m: dict, asset: str, **fields) -> None:
        base = dict.fromkeys(rows)
        base.update(timestamp_received=_ms(recv), timestamp=_ms(ts), market=m["market"].encode(),
                    event_type=m["event_type"], asset_id=asset)
        base.update(fields)
        for k in rows:
            rows[k].append(base[k])

    for recv, ts, m in messages if messages is not None else book_messages():
        kind = m["event_type"]
        if kind == "book":
            add(recv, ts, m, m["asset_id"], bids=json.dumps([[lv["price"], lv["size"]] for lv in m["bids"]]),
                asks=json.dumps([[lv["price"], lv["size"]] for lv in m["asks"]]))
        elif kind == "price_change":
            for ch in m["price_changes"]:
                add(recv, ts, m, ch["asset_id"], price=dec(ch["price"], 4), size=dec(ch["size"], 6),
                    side=ch["side"], best_bid=dec(ch["best_bid"], 4), best_ask=dec(ch["best_ask"], 4))
        elif kind == "last_trade_price":
            add(recv, ts, m, m["asset_id"], price=dec(m["price"], 4), size=dec(m["size"], 6), side=m["side"],
                fee_rate_bps=int(m["fee_rate_bps"]), transaction_hash=m.get("transaction_hash"))
        elif kind == "tick_size_change":
            add(recv, ts, m, m["asset_id"], old_tick_size=dec(m["old_tick_size"], 4),
                new_tick_size=dec(m["new_tick_size"], 4))
    schema = pa.schema([("timestamp_received", pa.timestamp("ms", tz="UTC")), ("timestamp", pa.timestamp("ms", tz="UTC")),
                        ("market", pa.binary(66)), ("event_type", pa.string()), ("asset_id", pa.string()),
                        ("bids", pa.string()), ("asks", pa.string()), ("price", pa.decimal128(9, 4)),
                        ("size", pa.decimal128(18, 6)), ("side", pa.string()), ("best_bid", pa.decimal128(9, 4)),
                        ("best_ask", pa.decimal128(9, 4)), ("fee_rate_bps", pa.uint16()),
                        ("transaction_hash", pa.string()), ("old_tick_size", pa.decimal128(9, 4)),
                        ("new_tick_size", pa.decimal128(9, 4))])
    pq.write_table(pa.Table.from_pydict(rows, schema=schema), path, row_group_size=row_group_size)
    return path


def write_book_json(path: Path, messages: list[tuple[float, float, dict]] | None = None) -> Path:
    """The earlier layout: the message as JSON text beside its receive and creation times."""
    msgs = messages if messages is not None else book_messages()
    table = pa.table({"timestamp_received": pa.array([_ms(r) for r, _, _ in msgs], pa.timestamp("ms", tz="UTC")),
                      "timestamp_created_at": pa.array([_ms(t) for _, t, _ in msgs], pa.timestamp("ms", tz="UTC")),
                      "market_id": [m["market"] for _, _, m in msgs],
                      "update_type": [m["event_type"] for _, _, m in msgs],
                      "data": [json.dumps(m) for _, _, m in msgs]})
    pq.write_table(table, path)
    return path


def snapshot_rows(t0: float = T0) -> list[dict]:
    """Three 1-second books of one token: exchange and local times in
    milliseconds, levels as comma-separated text (asks lowest first, bids
    highest first); the last book's asks are empty."""
    return [
        {"exchange_timestamp": int(t0 * 1000), "local_timestamp": int(t0 * 1000) + 15,
         "ask_prices": "0.52,0.53", "ask_sizes": "25,60", "bid_prices": "0.5,0.49", "bid_sizes": "15,20"},
        {"exchange_timestamp": int(t0 * 1000) + 1000, "local_timestamp": int(t0 * 1000) + 1012,
         "ask_prices": "0.52", "ask_sizes": "5", "bid_prices": "0.51,0.5", "bid_sizes": "7,15"},
        {"exchange_timestamp": int(t0 * 1000) + 2000, "local_timestamp": int(t0 * 1000) + 2011,
         "ask_prices": "", "ask_sizes": "", "bid_prices": "0.51", "bid_sizes": "9"},
    ]


def write_snapshots_csv(path: Path, rows: list[dict] | None = None) -> Path:
    import csv
    import gzip

    rows = rows if rows is not None else snapshot_rows()
    opener = gzip.open if str(path).endswith(".gz") else open
    with opener(path, "wt", newline="") as f:
        w = csv.DictWriter(f, fieldnames=["exchange_timestamp", "local_timestamp", "ask_prices", "ask_sizes",
                                          "bid_prices", "bid_sizes"])
        w.writeheader()
        w.writerows(rows)
    return path


def write_snapshots_parquet(path: Path, rows: list[dict] | None = None, market: str = TOKEN) -> Path:
    """The same books as lists of numbers, with the token in ``asset_id``."""
    rows = rows if rows is not None else snapshot_rows()

    def nums(text: str) -> list[float]:
        return [float(x) for x in text.split(",") if x]

    table = pa.table({"ts": [r["local_timestamp"] for r in rows], "asset_id": [market] * len(rows),
                      "bid_prices": [nums(r["bid_prices"]) for r in rows],
                      "bid_sizes": [nums(r["bid_sizes"]) for r in rows],
                      "ask_prices": [nums(r["ask_prices"]) for r in rows],
                      "ask_sizes": [nums(r["ask_sizes"]) for r in rows]})
    pq.write_table(table, path)
    return path


def kalshi_trade_rows() -> list[dict]:
    """Trades as Kalshi's GET /markets/trades lists them (cents and the fixed-point dollars)."""
    return [
        {"trade_id": "d91bc706-ee49-470d-82d8-11418bda6fed", "ticker": "HIGHNY-23NOV13-T51", "count": 10,
         "count_fp": "10.00", "yes_price": 56, "no_price": 44, "yes_price_dollars": "0.5600",
         "no_price_dollars": "0.4400", "taker_side": "yes", "created_time": "2023-11-07T05:31:56Z"},
        {"trade_id": "a3c2b1d0-1111-4c4c-9d9d-000000000002", "ticker": "HIGHNY-23NOV13-T51", "count": 3,
         "count_fp": "3.00", "yes_price": 55, "no_price": 45, "yes_price_dollars": "0.5500",
         "no_price_dollars": "0.4500", "taker_side": "no", "created_time": "2023-11-07T05:32:10.5Z"},
    ]


def write_kalshi_trades(path: Path, rows: list[dict] | None = None, dollars: bool = False,
                        direction: str = "taker_side") -> Path:
    """``direction``: the column the taker's direction is in: the older ``taker_side``, or as the API lists it
    now ``taker_outcome_side`` (yes | no) or ``taker_book_side`` (bid | ask)."""
    rows = rows if rows is not None else kalshi_trade_rows()
    keep = ["trade_id", "ticker", "created_time"] + \
        (["count_fp", "yes_price_dollars", "no_price_dollars"] if dollars else ["count", "yes_price", "no_price"])
    words = {"taker_side": {"yes": "yes", "no": "no"}, "taker_outcome_side": {"yes": "yes", "no": "no"},
             "taker_book_side": {"yes": "bid", "no": "ask"}}[direction]
    pq.write_table(pa.Table.from_pylist([{**{k: r[k] for k in keep}, direction: words[r["taker_side"]]}
                                         for r in rows]), path)
    return path


def polymarket_trade_rows() -> list[dict]:
    """Trades as the data API's GET /trades lists them."""
    return [
        {"proxyWallet": "0x6af75d4e4aaf700450efbac3708cce1665810ff1", "side": "BUY", "asset": TOKEN,
         "conditionId": CONDITION, "size": 12.5, "price": 0.52, "timestamp": int(T0) + 5, "title": "Sample",
         "slug": "sample", "icon": "", "eventSlug": "sample", "outcome": "Yes", "outcomeIndex": 0, "name": "",
         "pseudonym": "", "bio": "", "profileImage": "", "profileImageOptimized": "",
         "transactionHash": "0x1a2b"},
        {"proxyWallet": "0x6af75d4e4aaf700450efbac3708cce1665810ff1", "side": "SELL", "asset": TOKEN,
         "conditionId": CONDITION, "size": 4.0, "price": 0.5, "timestamp": int(T0) + 9, "title": "Sample",
         "slug": "sample", "icon": "", "eventSlug": "sample", "outcome": "Yes", "outcomeIndex": 0, "name": "",
         "pseudonym": "", "bio": "", "profileImage": "", "profileImageOptimized": "",
         "transactionHash": "0x3c4d"},
    ]


def write_polymarket_trades(path: Path, rows: list[dict] | None = None) -> Path:
    pq.write_table(pa.Table.from_pylist(rows if rows is not None else polymarket_trade_rows()), path)
    return path


EXCHANGE = "0x4bfb41d5b3570defd03c39a9a4d8de6bd8b8982e"


def order_filled_rows() -> list[dict]:
    """OrderFilled events: a maker selling 100 tokens for 52 USDC, a maker
    buying 10 tokens for 4.9 USDC, and the taker order's own event against
    the exchange (amounts in 1e-6 units)."""
    base = {"datetime": "", "block_number": 60_000_000, "contract": "CTF Exchange", "order_hash": "0x00",
            "maker_fee": 0, "taker_fee": 0, "protocol_fee": 0}
    return [
        {**base, "timestamp": int(T0), "transaction_hash": "0xaa", "log_index": 3, "maker": "0x01", "taker": "0x02",
         "maker_asset_id": TOKEN, "taker_asset_id": "0", "maker_amount_filled": 100_000_000,
         "taker_amount_filled": 52_000_000},
        {**base, "timestamp": int(T0) + 2, "transaction_hash": "0xbb", "log_index": 7, "maker": "0x03",
         "taker": "0x04", "maker_asset_id": "0", "taker_asset_id": TOKEN, "maker_amount_filled": 4_900_000,
         "taker_amount_filled": 10_000_000},
        {**base, "timestamp": int(T0) + 2, "transaction_hash": "0xbb", "log_index": 8, "maker": "0x04",
         "taker": EXCHANGE, "maker_asset_id": TOKEN, "taker_asset_id": "0", "maker_amount_filled": 10_000_000,
         "taker_amount_filled": 4_900_000},
    ]


def write_order_filled(path: Path, rows: list[dict] | None = None) -> Path:
    pq.write_table(pa.Table.from_pylist(rows if rows is not None else order_filled_rows()), path)
    return path


def kalshi_candle_rows(t0: int = 1_699_335_060) -> list[dict]:
    """One-minute candlesticks as Kalshi's candlesticks endpoint nests them
    (cents; the second bar had no trade, so its price has no open or close)."""
    return [
        {"end_period_ts": t0, "period_interval": 1, "volume": 13, "open_interest": 120,
         "price": {"open": 55, "high": 56, "low": 55, "close": 56, "mean": 55, "previous": 54},
         "yes_bid": {"open": 54, "high": 55, "low": 53, "close": 55},
         "yes_ask": {"open": 57, "high": 57, "low": 56, "close": 56}},
        {"end_period_ts": t0 + 60, "period_interval": 1, "volume": 0, "open_interest": 120,
         "price": {"open": None, "high": None, "low": None, "close": None, "mean": None, "previous": 56},
         "yes_bid": {"open": 55, "high": 55, "low": 52, "close": 53},
         "yes_ask": {"open": 56, "high": 58, "low": 56, "close": 58}},
    ]


def write_kalshi_candles(path: Path, rows: list[dict] | None = None, ticker: str = "HIGHNY-23NOV13-T51") -> Path:
    rows = rows if rows is not None else kalshi_candle_rows()
    pq.write_table(pa.Table.from_pylist([{"ticker": ticker, **r} for r in rows]), path)
    return path


def write_all(out: Path) -> dict[str, Path]:
    out.mkdir(parents=True, exist_ok=True)
    return {
        "book_flat": write_book_flat(out / "polymarket_orderbook_2025-06-20T14.parquet"),
        "book_json": write_book_json(out / "polymarket_orderbook_v1_2025-06-20T14.parquet"),
        "snapshots_csv": write_snapshots_csv(out / "books_2025-06-20.csv.gz"),
        "snapshots_parquet": write_snapshots_parquet(out / "snapshots.parquet"),
        "kalshi": write_kalshi_trades(out / "HIGHNY-23NOV13-T51_trades.parquet"),
        "polymarket_trades": write_polymarket_trades(out / "data_api_trades.parquet"),
        "order_filled": write_order_filled(out / "orderfilled.parquet"),
        "kalshi_candles": write_kalshi_candles(out / "HIGHNY-23NOV13-T51_candles.parquet"),
    }


if __name__ == "__main__":
    for name, p in write_all(Path(sys.argv[1] if len(sys.argv) > 1 else "archive-samples")).items():
        print(name, p)
