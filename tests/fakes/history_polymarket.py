"""A fake of Polymarket's public history: the Gamma API's ``/gamma/markets``
(by ``condition_ids`` or ``clob_token_ids``), the data API's
``/data/trades`` (newest first; ``limit`` and ``offset`` capped as
published, answering 400 past the cap; maker rows beside the taker ones
unless ``takerOnly`` is true, as the reference says) and the CLOB's
``/clob/prices-history``, in the published shapes.

Configuration: ``markets`` [gamma record], ``trades`` {condition id: [row]}
(each with "role": "taker" or "maker", dropped from the answer),
``prices`` {token: [{"t", "p"}]}, ``max_limit``, ``max_offset``;
``page_cap``: the most rows a page of ``/trades`` holds whatever ``limit``
asks (a server's own cap: a short page that is not the end).
"""
from fakes.kit import FakeApp, reply


class FakePolymarketHistory(FakeApp):
    def reset(self, markets=None, trades=None, prices=None, max_limit=500, max_offset=10000, page_cap=None, **_):
        self.markets = markets or []
        self.trades = {k: sorted(v, key=lambda r: r["timestamp"], reverse=True) for k, v in (trades or {}).items()}
        self.prices = prices or {}
        self.max_limit, self.max_offset, self.page_cap = max_limit, max_offset, page_cap

    def handle(self, req):
        p = req.params()
        if req.path == "/gamma/markets":
            conds = p.get("condition_ids", "").split(",")
            toks = p.get("clob_token_ids", "").split(",")
            return reply(200, [m for m in self.markets if m["conditionId"] in conds
                               or any(t in m["clobTokenIds"] for t in toks if t)])
        if req.path == "/data/trades":
            limit, offset = int(p.get("limit", 100)), int(p.get("offset", 0))
            if not 0 <= limit <= self.max_limit or not 0 <= offset <= self.max_offset:
                return reply(400, {"error": "limit or offset out of range"})
            rows = self.trades.get(p.get("market"), [])
            if p.get("takerOnly", "true") == "true":
                rows = [r for r in rows if r["role"] == "taker"]
            page = rows[offset:offset + min(limit, self.page_cap or limit)]
            return reply(200, [{k: v for k, v in r.items() if k != "role"} for r in page])
        if req.path == "/clob/prices-history":
            lo, hi = float(p.get("startTs", 0)), float(p.get("endTs", 1e12))
            return reply(200, {"history": [pt for pt in self.prices.get(p.get("market"), []) if lo <= pt["t"] <= hi]})
        return reply(404, {"error": f"no route {req.path}"})
