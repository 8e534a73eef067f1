"""A fake of Kalshi's public market data for history imports: markets (live
and historical), events, series, the historical cutoff, trades (live and
historical, cursor pages newest first) and candlesticks (live and historical),
in the shapes Kalshi's API reference publishes (the historical ones carry
only the fixed-point forms, and historical trades no taker side).

Configuration (JSON): ``markets`` / ``hist_markets`` {ticker: record},
``events`` {event: record}, ``series`` {series: record}, ``cutoff``,
``trades`` / ``hist_trades`` [trade] (any order), ``candles`` /
``hist_candles`` {ticker: {minutes: [bar]}}; ``page`` caps a page's trades,
``overlap`` repeats that many trades of a page at the start of the next,
``repeat_last_cursor`` hands back the cursor it was given on a listing's
last page instead of an empty one; ``repeat_cursor`` {page number: times}
hands back, when asked for that page (1: the first, unasked cursor), the
cursor it was given instead of the next one, that many times, then carries
on (-1: for ever). 429s and 5xx are scripted through the kit.
"""
import base64
import datetime as dt

from fakes.kit import FakeApp, reply

BASE = "/trade-api/v2"


def _t(trade):
    # a trade the venue sent without its time sorts first (and is listed, for the client to judge)
    text = trade.get("created_time") or "1970-01-01T00:00:00Z"
    return dt.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


class FakeKalshiHistory(FakeApp):
    def reset(self, markets=None, hist_markets=None, events=None, series=None, cutoff=None, trades=None,
              hist_trades=None, candles=None, hist_candles=None, page=1000, overlap=0, repeat_last_cursor=False,
              repeat_cursor=None, **_):
        self.markets, self.hist_markets = markets or {}, hist_markets or {}
        self.events, self.series, self.cutoff = events or {}, series or {}, cutoff or {}
        self.trades = sorted(trades or [], key=lambda tr: (_t(tr), tr["trade_id"]), reverse=True)
        self.hist_trades = sorted(hist_trades or [], key=lambda tr: (_t(tr), tr["trade_id"]),
                                  reverse=True)
        self.candles, self.hist_candles = candles or {}, hist_candles or {}
        self.page, self.overlap, self.repeat_last_cursor = page, overlap, repeat_last_cursor
        self.repeat_cursor = {int(k): v for k, v in (repeat_cursor or {}).items()}

    def handle(self, req):
        if not req.path.startswith(BASE):
            return reply(404, {"error": "not found"})
        path, p = req.path[len(BASE):], req.params()
        parts = path.strip("/").split("/")
        if path == "/historical/cutoff":
            return reply(200, self.cutoff)
        if path == "/markets/trades":
            return self._trades(self.trades, p)
        if path == "/historical/trades":
            return self._trades(self.hist_trades, p)
        if parts[:1] == ["markets"] and len(parts) == 2:
            return self._known({"market": self.markets.get(parts[1])})
        if parts[:2] == ["historical", "markets"] and len(parts) == 3:
            return self._known({"market": self.hist_markets.get(parts[2])})
        if parts[:1] == ["events"] and len(parts) == 2:
            return self._known({"event": self.events.get(parts[1])})
        if parts[:1] == ["series"] and len(parts) == 2:
            return self._known({"series": self.series.get(parts[1])})
        if parts[:1] == ["series"] and len(parts) == 5 and parts[2] == "markets" and parts[4] == "candlesticks":
            return self._candles(self.candles, parts[3], p)
        if parts[:2] == ["historical", "markets"] and len(parts) == 4 and parts[3] == "candlesticks":
            return self._candles(self.hist_candles, parts[2], p)
        return reply(404, {"error": f"no route {path}"})

    @staticmethod
    def _known(body):
        if next(iter(body.values())) is None:
            return reply(404, {"error": {"code": "not_found", "message": "not found"}})
        return reply(200, body)

    def _trades(self, rows, p):
        ticker = p.get("ticker")
        lo, hi = p.get("min_ts"), p.get("max_ts")
        picked = [tr for tr in rows if (not ticker or tr["ticker"] == ticker)
                  # the bounds taken inclusive: a caller cannot tell from the reference
                  and (lo is None or _t(tr) >= float(lo))
                  and (hi is None or _t(tr) <= float(hi))]
        start = int(base64.b64decode(p["cursor"]).decode()) if p.get("cursor") else 0
        limit = min(int(p.get("limit", 100)), self.page)
        page = picked[start:start + limit]
        nxt = start + limit - self.overlap
        cursor = base64.b64encode(str(nxt).encode()).decode() if start + limit < len(picked) else ""
        if not cursor and self.repeat_last_cursor and p.get("cursor"):
            cursor = p["cursor"]
        number = start // max(1, limit - self.overlap) + 1 if limit > self.overlap else 1
        left = self.repeat_cursor.get(number, 0)
        if left and p.get("cursor") and cursor:
            # a hiccup: the cursor it was given, as if this page had no next one yet
            cursor = p["cursor"]
            self.repeat_cursor[number] = left - 1 if left > 0 else left
        return reply(200, {"trades": page, "cursor": cursor})

    def _candles(self, table, ticker, p):
        if ticker not in table:
            return reply(404, {"error": {"code": "not_found", "message": "market not found"}})
        lo, hi = int(p["start_ts"]), int(p["end_ts"])
        bars = [b for b in table[ticker].get(str(p["period_interval"]), []) if lo <= b["end_period_ts"] <= hi]
        return reply(200, {"ticker": ticker, "candlesticks": bars})
