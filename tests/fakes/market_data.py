"""A fake of the public market-data hosts: Kalshi's trade API under /kalshi,
Polymarket's CLOB under /clob and its market-metadata API under /gamma.

Answers come from the mount's configuration (JSON values keyed by token id,
ticker or condition id); an unknown key is answered 404. Sequences and
failures are scripted through the kit.
"""
from fakes.kit import FakeApp, reply

KALSHI_MARKETS = "/kalshi/trade-api/v2/markets/"


class FakeMarketData(FakeApp):
    def reset(self, books=None, kalshi_books=None, trades=None, markets=None, kalshi_markets=None,
              prices=None, rewards=None, clob_markets=None, **_):
        self.books = books or {}
        self.clob_markets = clob_markets or {}
        self.kalshi_books = kalshi_books or {}
        self.trades = trades or {}
        self.markets = markets or {}
        self.kalshi_markets = kalshi_markets or {}
        self.prices = prices or {}
        self.rewards = rewards if rewards is not None else []

    @staticmethod
    def _known(table, key):
        if key in table:
            return reply(200, table[key])
        return reply(404, {"error": "not found"})

    def handle(self, req):
        p = req.params()
        if req.path == "/clob/book":
            return self._known(self.books, p.get("token_id"))
        if req.path.startswith("/clob/clob-markets/"):  # GET /clob-markets/{condition_id}
            return self._known(self.clob_markets, req.path[len("/clob/clob-markets/"):])
        if req.path == "/clob/trades":
            return self._known(self.trades, p.get("asset_id"))
        if req.path == "/clob/prices-history":
            return self._known(self.prices, p.get("market"))
        if req.path == "/clob/sampling-simplified-markets":
            return reply(200, self.rewards)
        if req.path == "/gamma/markets":
            return reply(200, self.markets.get(p.get("condition_id"), []))
        if req.path.startswith(KALSHI_MARKETS):
            rest = req.path[len(KALSHI_MARKETS):]
            if rest.endswith("/orderbook"):
                return self._known(self.kalshi_books, rest[:-len("/orderbook")])
            return self._known(self.kalshi_markets, rest)
        return reply(404, {"error": f"no route {req.path}"})
