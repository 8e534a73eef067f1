"""A synthetic two-market Polymarket stream on 127.0.0.1, to try the whole
research loop offline: serve, record, backtest, report.

    python -m zorvane.demo             # all four here: records 6 s once, then backtests and reports
    python -m zorvane.demo --serve     # only serves, until Ctrl-C (record from it yourself)

The server speaks the Polymarket market channel as the venue sends it and as
the `polymarket_book` feed reads it: a connection subscribes with
{"assets_ids": [...], "type": "market"}, gets a "book" message (the whole
book), then "price_change" messages (a level's new size, 0 removing it, with
the best bid and ask after it) and "last_trade_price" trades (price, size,
the taker's side), each with its "timestamp" in milliseconds. Each market is
a random walk of its own, a few messages a second. The same address answers
the CLOB's `GET /book?token_id=...` (the book with the market's tick_size and
min_order_size) and `GET /clob-markets/{condition_id}` (the market's info: no fee
details, these markets charge no fee), where the recorder asks each market's
order rules and fee rate. The feed
and the recorder reach it through ZORVANE_ENDPOINTS=polymarket_ws=<the
printed address>,polymarket_clob=<the same>; nothing leaves the machine. The
dataset (`market-data/`) is recorded on first use and kept.

Needs websockets and pyarrow (pip install websockets pyarrow pandas).
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import random
import threading
import time
from pathlib import Path
from typing import Any

import zorvane as z

#: The two markets' token ids (made up, shaped like the venue's).
TOKENS = ("48331043336612883890938759509493159234755048973500640148014422747788308965732",
          "71321045679252212594626385532706912750332728571942532289631379312455583992563")
DATA = Path("market-data")


#: The markets' order rules, as the CLOB's book gives them.
TICK_SIZE, MIN_ORDER_SIZE = "0.01", "5"


class Market:
    """One token's book: whole books, level changes and trades at the touch."""

    def __init__(self, token: str, seed: int) -> None:
        self.token, self.rng = token, random.Random(seed)
        #: Called with (token, taker side "BUY"/"SELL", price, size) at each print.
        self.listeners: list[Any] = []
        self.mid = 0.35 + 0.3 * self.rng.random()
        self.book: dict[str, dict[float, float]] = {}
        self.fresh_book()

    def fresh_book(self) -> None:
        tick = 0.01
        mid = round(self.mid / tick) * tick
        self.book = {side: {round(mid + sign * tick * (k + 1), 2): float(self.rng.randint(20, 200)) for k in range(5)}
                     for side, sign in (("BUY", -1), ("SELL", 1))}

    def best(self, side: str) -> float | None:
        levels = list(self.book[side])  # a snapshot: a venue beside the stream reads it from another thread
        return (max(levels) if side == "BUY" else min(levels)) if levels else None

    def stamp(self) -> dict[str, str]:
        return {"market": self.condition_id, "timestamp": str(int(time.time() * 1000))}

    def book_message(self) -> dict[str, Any]:
        def levels(side: str) -> list[dict[str, str]]:
            return [{"price": f"{p:.2f}", "size": f"{s:g}"} for p, s in sorted(self.book[side].items())]

        return {"event_type": "book", "asset_id": self.token, **self.stamp(), "bids": levels("BUY"),
                "asks": levels("SELL"), "hash": f"{self.rng.getrandbits(64):016x}"}

    def rest_book(self) -> dict[str, Any]:
        """The CLOB's answer to GET /book: the book and the market's order rules."""
        message = self.book_message()
        return {"market": message["market"], "asset_id": self.token, "timestamp": message["timestamp"],
                "hash": message["hash"], "bids": message["bids"], "asks": message["asks"],
                "min_order_size": MIN_ORDER_SIZE, "tick_size": TICK_SIZE, "neg_risk": False}

    @property
    def condition_id(self) -> str:
        """The market (condition) id the venue's messages name."""
        return "0x" + self.token[:40]

    def market_info(self) -> dict[str, Any]:
        """The CLOB's answer to GET /clob-markets/{condition_id}: the market's
        tokens, minimum size (mos), tick size (mts) and base fees; no fee
        details (fd): a market without trading fees, as most are."""
        return {"gst": None, "r": {}, "t": [{"t": self.token, "o": "Yes"}], "mos": float(MIN_ORDER_SIZE),
                "mts": float(TICK_SIZE), "mbf": 0, "tbf": 0, "rfqe": False, "itode": False, "ibce": False}

    def change(self, side: str, price: float, size: float) -> dict[str, Any]:
        if size > 0:
            self.book[side][price] = size
        else:
            self.book[side].pop(price, None)
        bid, ask = self.best("BUY"), self.best("SELL")
        return {"event_type": "price_change", **self.stamp(), "price_changes": [{
            "asset_id": self.token, "price": f"{price:.2f}", "size": f"{size:g}", "side": side,
            "hash": f"{self.rng.getrandbits(64):016x}", "best_bid": f"{bid or 0:.2f}", "best_ask": f"{ask or 0:.2f}"}]}

    def next_messages(self) -> list[dict[str, Any]]:
        rng = self.rng
        if not self.book["BUY"] or not self.book["SELL"] or rng.random() < 0.02:
            self.mid = min(0.9, max(0.1, self.mid + rng.choice((-0.01, 0.01))))
            self.fresh_book()
            return [self.book_message()]
        if rng.random() < 0.3:  # a taker at the touch: the print, then the level it leaves
            taker = rng.choice(("BUY", "SELL"))
            side = "SELL" if taker == "BUY" else "BUY"
            price = self.best(side)
            assert price is not None
            size = float(rng.randint(1, 40))
            trade = {"event_type": "last_trade_price", "asset_id": self.token, **self.stamp(),
                     "price": f"{price:.2f}", "size": f"{size:g}", "side": taker, "fee_rate_bps": "0"}
            for listener in self.listeners:  # a venue beside the stream fills what rests at the print
                listener(self.token, taker, price, size)
            return [trade, self.change(side, price, max(self.book[side][price] - size, 0.0))]
        side = rng.choice(("BUY", "SELL"))  # someone adds or withdraws at a level near the touch
        best = self.best(side)
        assert best is not None
        price = round(best + rng.choice((0, 1, 2)) * (-0.01 if side == "BUY" else 0.01), 2)
        if not 0.01 <= price <= 0.99:
            return []
        size = max(0.0, self.book[side].get(price, 0.0) + rng.choice((-20.0, -10.0, 10.0, 25.0)))
        if size == 0.0 and len(self.book[side]) == 1:
            return []  # keep both sides standing
        return [self.change(side, price, size)]


class Stream:
    """The WebSocket server, on its own thread: each subscription gets its
    tokens' books, then their changes and trades, `rate` messages a second."""

    def __init__(self, rate: float = 8.0, port: int = 0) -> None:
        self.rate, self.port = rate, port
        self.markets = {t: Market(t, seed=k) for k, t in enumerate(TOKENS)}
        self.books_served = 0
        self.ready = threading.Event()
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_until_complete, args=(self.main(),), daemon=True)
        self.thread.start()
        if not self.ready.wait(10):
            raise RuntimeError("the stream did not start")

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    async def main(self) -> None:
        from websockets.asyncio.server import serve

        self.stopping = asyncio.Event()
        async with serve(self.connection, "127.0.0.1", self.port, process_request=self.http) as server:
            self.port = server.sockets[0].getsockname()[1]
            self.ready.set()
            await self.stopping.wait()

    def http(self, connection: Any, request: Any) -> Any:
        """A plain GET /book?token_id=... or /clob-markets/{condition_id} (no
        WebSocket upgrade) gets the CLOB's answer; anything else goes on to the
        WebSocket handshake."""
        from urllib.parse import parse_qs, urlsplit

        url = urlsplit(request.path)
        path = url.path.rstrip("/")
        if path.startswith("/clob-markets/"):
            info = market_info(self.markets, path[len("/clob-markets/"):])
            response = connection.respond(200 if info else 404, json.dumps(info or {"error": "market not found"}))
        elif path == "/book":
            token = parse_qs(url.query).get("token_id", [""])[0]
            if token not in self.markets:
                return connection.respond(404, json.dumps({"error": "No orderbook exists for the requested token id"}))
            self.books_served += 1
            response = connection.respond(200, json.dumps(self.markets[token].rest_book()))
        else:
            return None
        response.headers["Content-Type"] = "application/json"
        return response

    async def connection(self, ws: Any) -> None:
        from websockets.exceptions import ConnectionClosed

        try:
            request = json.loads(await ws.recv())
            tokens = [t for t in request.get("assets_ids", []) if t in self.markets]
            for t in tokens:
                await ws.send(json.dumps(self.markets[t].book_message()))
            while tokens:
                await asyncio.sleep(random.expovariate(self.rate))
                for m in self.markets[random.choice(tokens)].next_messages():
                    await ws.send(json.dumps(m))
        except (ConnectionClosed, ValueError, AttributeError):
            return  # the recorder left, or sent something that is no subscription

    def stop(self) -> None:
        self.loop.call_soon_threadsafe(self.stopping.set)
        self.thread.join(10)


class Quoter(z.Strategy):
    """Quotes 5 a tick inside the touch of each market from its first book and
    again every 2 s, and sells what it holds a tick above. ``refusals`` keeps
    the reason of each quote the engine or the venue refused."""

    def __init__(self) -> None:
        self.books: dict[str, Any] = {}
        self.refusals: list[str] = []

    def on_start(self) -> None:
        self.set_timer("quote", 2.0)

    def on_book(self, market_id: str, book: Any) -> None:
        first = market_id not in self.books
        self.books[market_id] = book
        if first:  # in the market from its first book, not from the first timer
            self.quote_market(market_id, book)

    def on_timer(self, name: str) -> None:
        for market, book in self.books.items():
            self.quote_market(market, book)

    def quote_market(self, market: str, book: Any) -> None:
        bid, ask = book.best_bid(), book.best_ask()
        if bid is None or ask is None:
            return
        self.engine.cancel_market(market)
        held = sum(p.size for p in self.engine.positions_for_market(market))
        if ask[0] - bid[0] > 0.015 and held < 20:
            self.quote(market, z.OrderSide.Buy, round(bid[0] + 0.01, 2))
        if held >= 5:
            self.quote(market, z.OrderSide.Sell, round(max(ask[0] - 0.01, bid[0] + 0.01), 2))

    def quote(self, market: str, side: Any, price: float) -> None:
        self.engine.submit_order(z.OrderRequest(market, z.Side.Yes, side, 5.0, price, post_only=True))

    def on_order(self, event: z.OrderEvent) -> None:
        # A risk limit, the venue's rules or the cash (live, a post-only quote the book moved
        # through): sit this one out. Kept, not printed: how many there are depends on timing.
        if event.kind == "refused":
            self.refusals.append(event.reason)


def market_info(markets: dict[str, Market], condition_id: str) -> dict[str, Any] | None:
    """GET /clob-markets/{condition_id} of the demo's markets (None: no such market)."""
    return next((m.market_info() for m in markets.values() if m.condition_id == condition_id), None)


def endpoints(url: str) -> str:
    """ZORVANE_ENDPOINTS for this server: the stream, and the CLOB's book the
    recorder asks each market's order rules from."""
    return f"polymarket_ws={url},polymarket_clob={url}"


def record(stream: Stream, seconds: float) -> None:
    os.environ["ZORVANE_ENDPOINTS"] = endpoints(stream.url)  # read when the feeds start
    stats = z.record(str(DATA), [("polymarket_book", t) for t in TOKENS], duration=seconds, commit_every=1.0)
    rows = stats["committed_rows"]
    print(f"recorded: {stats['committed_messages']} messages of {len(TOKENS)} markets into {DATA}/: "
          f"{rows.get('book_updates', 0)} book rows, {rows.get('trades', 0)} trade rows, "
          f"{rows.get('market_events', 0)} rules rows (order rules of {stream.books_served} markets from "
          f"{stream.url}/book)")


def short(token: str) -> str:
    return f"{token[:6]}…{token[-4:]}"


def backtest_and_report() -> None:
    # Polymarket's rules and fees (the dataset names its venue), the default risk limits on the
    # replayed clock, and an account of 100 USD.
    result = z.backtest(Quoter(), str(DATA), seed=7, fill_model="queue", db_path="backtest.db", cash=100.0)
    seen = result.strategy.books if isinstance(result.strategy, Quoter) else {}
    print(f"backtest: {result.events} events of {len(seen)} markets, {len(result.fills)} fills, "
          f"P&L {result.total_pnl():.4f}, cash {result.final_cash:.4f}")
    summary = result.report().summary(result.run_id)
    print(f"report: total P&L {summary['total_pnl']:.4f}, fills {summary['fills']}, fees {summary['fees']:.4f}, "
          f"settlement {summary['settlement_pnl']:.4f}, cash {summary['cash']:.4f}")
    for row in result.pnl_by_market().itertuples():
        print(f"  {short(str(row.market_id))}: {row.fills} fills, P&L {row.total:.4f}")
    if result.unresolved:
        print(f"  unresolved at the end (marked at the last mid): {', '.join(map(short, result.unresolved))}")
    result.engine.close()


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--serve", action="store_true", help="only serve the stream, until Ctrl-C")
    parser.add_argument("--port", type=int, default=0, help="the port to serve on (default: any free one)")
    parser.add_argument("--seconds", type=float, default=6.0, help="how long to record on first use")
    args = parser.parse_args()
    stream = Stream(port=args.port)
    try:
        print(f"serving {len(TOKENS)} markets on {stream.url}: {', '.join(TOKENS)}")
        if args.serve:
            print(f"record from it: ZORVANE_ENDPOINTS={endpoints(stream.url)} zorvane record {DATA}/ "
                  + " ".join(f"--feed polymarket_book:{t}" for t in TOKENS) + " --duration 60")
            while True:
                time.sleep(3600)
        if not (DATA / "book_updates").is_dir():
            record(stream, args.seconds)
        else:
            print(f"recorded: {DATA}/ is already there")
    except KeyboardInterrupt:
        return
    finally:
        stream.stop()
    backtest_and_report()


if __name__ == "__main__":
    main()
