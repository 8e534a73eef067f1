"""A loopback fake of Kalshi's trade API (the parts the client uses).

Each request is judged as the venue judges it: the KALSHI-ACCESS-* headers,
the RSA-PSS signature (SHA-256, MGF1-SHA-256, salt of 32 bytes) over
timestamp + method + the path under /trade-api/v2 without its query, one
Content-Type, and the order body's members in order with their JSON types.
A request that fails any check is refused with 401 or 400, like the venue.

Markets (GET /markets/{ticker}) carry their price grid the venue's way
(price_level_structure and price_ranges, "linear_cent" unless a test sets
another) and fractional_trading_enabled (false unless a test sets it). An
order is refused with 400 when its price is not strictly between 0 and 1 or
off its market's grid, or its count is not above 0, has more than two
decimals, or is not whole on a market without fractional trading. A
client_order_id the account already used is refused with 409. Orders are
listed by GET /portfolio/orders (status, ticker and min_ts filters, cursor
pages, newest first) and read one by one by GET /portfolio/orders/{id}; a
partly filled order stays resting with what is left.

Orders go in and out by the V2 routes of kalshi_python_sync 3.34.0
(api/orders_api.py): POST /portfolio/events/orders (create_order_v2) and
DELETE /portfolio/events/orders/{id} (cancel_order_v2, its market_ticker
query routing it: a ticker that is not the order's finds nothing). The
legacy POST /portfolio/orders and DELETE /portfolio/orders/{id} are answered
as routes the venue removed (404 with its deprecated_v1_order_endpoint
error), unless ``legacy_routes`` keeps them (or ``legacy_only``: a venue
without the V2 routes, which answer 404 there).

Direction is told as the "Order direction (outcome_side and book_side)" page
(docs.kalshi.com/getting_started/order_direction) and the SDK's models
(models/order.py, fill.py) give it: every order and fill carries outcome_side
(yes | no) and book_side (bid | ask, bid being yes) with yes_price_dollars and
no_price_dollars; the deprecated action/side (and the stream's purchased_side
and is_yes) are absent unless ``legacy_fields`` adds them back.

Money, once a test funds the account (``fund``): a cash balance (GET
/portfolio/balance, in cents) from which resting orders reserve what they
can still cost (Kalshi nets a market into one position: what an order
closes of the opposite side held costs nothing, what it opens costs its
side's price, a bid's YES limit and an ask's NO price, plus the most fee it
can be charged); an order the free balance cannot cover is refused with 400
insufficient_balance. An order that crosses the fake's book (``set_book``,
YES prices) fills at once against it, level by level at each level's price,
as a taker fill. Fees follow the venue's schedule per order: takers
ceil(0.07 * C * P * (1 - P)) and, on markets charging makers, makers
ceil(0.0175 * C * P * (1 - P)), rounded up to the cent on the order's running
total, so a fill's fee_cost is the rise of that total (``set_fees`` changes
a market's rates from a time on). A market's result goes through the venue's
lifecycle: ``determine`` (status "determined" with the result, resting orders
cancelled, nothing paid), ``dispute`` ("disputed"), ``amend`` ("amended" with
the new result) and ``settle``: its resting orders are cancelled, GET
/markets/{ticker} shows status "finalized" with its result and settlement
value, and each contract held pays its payout into the balance.

The account's private WebSocket channels (fakes/kalshi_ws.py, the venue's
signed handshake and all) are served on a port of their own once the fake
has the account's public key (``stream_url``): each fill the venue makes
(matching, ``hit``, ``fill``) is pushed on "fill" under its fill id as
trade_id (with its fee_cost, or, after ``set_push_fee(False)``, without it
as the channel's documented example shows it), and each order it creates, fills, cancels or settles on
"user_orders" with its new status. ``venue_cancel`` and ``expire`` end an order
at the venue's own hand; ``stream_lose_next`` / ``stream_cut_next`` /
``stream_drop`` lose a message, cut a connection in place of one, or cut
every connection; ``stream_log`` reads the handshakes and commands.

Test-side helpers go through ``Mount.call``: ``fill``, ``add_fills``,
``set_positions``, ``set_market``, ``place_direct`` (an order the account
holds that the client never placed) and ``after_apply`` (a reply, such as a
dropped connection or a 5xx, that the next order creation gets *after* the
venue created the order).
"""
import base64
import datetime
import json
import math
import re
import time
from decimal import Decimal
from fractions import Fraction

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

from fakes.kit import FakeApp, book_sides, reply, take
from fakes.kalshi_ws import FakeKalshiWs

ROOT = "/trade-api/v2"
V2_KEYS = ["ticker", "client_order_id", "side", "count", "price", "time_in_force", "self_trade_prevention_type"]
TIFS = {"fill_or_kill", "good_till_canceled", "immediate_or_cancel"}
# The venue's refusal of an order the balance cannot cover, as it writes it (compact JSON).
INSUFFICIENT_BALANCE = json.dumps({"error": {"code": "insufficient_balance", "message": "insufficient balance"}},
                                  separators=(",", ":"))
STRUCTURES = {
    "linear_cent": [("0.0000", "1.0000", "0.0100")],
    "deci_cent": [("0.0000", "1.0000", "0.0010")],
    "tapered_deci_cent": [("0.0000", "0.1000", "0.0010"), ("0.1000", "0.9000", "0.0100"),
                          ("0.9000", "1.0000", "0.0010")],
}


def on_grid(price, ranges):
    p = Decimal(price)
    return 0 < p < 1 and any(Decimal(a) <= p <= Decimal(b) and (p - Decimal(a)) % Decimal(step) == 0 for a, b, step in ranges)


# What the venue answers on its removed V1 order routes.
REMOVED = {"error": {"code": "deprecated_v1_order_endpoint", "message": "Please switch to the V2 endpoints",
                     "details": "https://docs.kalshi.com/api-reference/orders/create-order-v2"}}
# The "Order direction" page's table: (action, side) -> outcome_side; book_side bid is yes, ask no.
BOOK_SIDE = {"yes": "bid", "no": "ask"}


def outcome_of(side, action):
    return "yes" if (side == "yes") == (action == "buy") else "no"


def iso(ts):
    return datetime.datetime.fromtimestamp(ts, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"


class FakeKalshi(FakeApp):
    def reset(self, key_id="key-id", public_pem="", legacy_only=False, page_size=100, structure="linear_cent",
              create_delay=0.0, legacy_fields=False, legacy_routes=False, **_):
        self.key_id = key_id
        self.create_delay = create_delay  # seconds an order creation's reply waits after the order is made
        self.public = serialization.load_pem_public_key(public_pem.encode()) if public_pem else None
        self.legacy_only = legacy_only
        # the deprecated direction fields: added back (True), or alone as an older venue sent them ("only")
        self.legacy_fields = legacy_fields
        self.legacy_routes = legacy_routes or legacy_only  # the removed /portfolio/orders writes, still served
        self.page_size = page_size
        self.orders = {}  # order_id -> dict
        self.fills = []  # newest first
        self.positions = []
        self.seq = 0
        self.structure = structure
        self.markets = {}  # ticker -> price ranges
        self.fractional = set()  # tickers with fractional trading enabled
        self.after = []
        self.cash = None  # dollars (Fraction) once funded; None: nothing is checked
        self.held = {}  # ticker -> {"yes": contracts, "no": contracts} (Fractions)
        self.books = {}  # ticker -> {"bids": [[price, count], ...] best first, "asks": [...]} (YES, Fractions)
        self.fees = {}  # ticker -> [(from unix time or None, taker rate, maker rate), ...] in time order
        self.results = {}  # ticker -> (result, payout of YES, unix time[, status])
        self.push_fee = True  # whether a pushed fill carries fee_cost (the channel's documented example has none)
        self.settled = []  # (ticker, payout of YES, yes held, no held)
        self.pushed_keys = set()  # every member the private channels sent
        # One WebSocket server per fake, serving test after test.
        self.stream = getattr(self, "stream", None)
        if public_pem:
            if self.stream is None:
                self.stream = FakeKalshiWs(key_id, public_pem)
            else:
                self.stream.forget(key_id, public_pem)
        self.routes = {
            ("POST", "/portfolio/events/orders"): self.create_v2,
            ("POST", "/portfolio/orders"): self.create_legacy,
            ("GET", "/portfolio/fills"): self.list_fills,
            ("GET", "/portfolio/positions"): self.list_positions,
            ("GET", "/portfolio/orders"): self.list_orders,
            ("GET", "/portfolio/balance"): self.balance,
        }

    def removed(self):
        """A removed order route: the error the venue has been seen to send there (its status is not
        documented; 404, as an unknown route)."""
        return reply(404, REMOVED)

    # --- judging ------------------------------------------------------------------------------
    def judge(self, req):
        v = req.verdict
        key, ts, sig = (req.header(h) for h in ("KALSHI-ACCESS-KEY", "KALSHI-ACCESS-TIMESTAMP",
                                                 "KALSHI-ACCESS-SIGNATURE"))
        v["content_types"] = sum(1 for k, _ in req.headers if k.lower() == "content-type")
        v["key_ok"] = key == self.key_id
        v["ts_ok"] = bool(ts and re.fullmatch(r"\d{13}", ts))
        v["sig_len"] = len(sig or "")
        v["signed_path"] = ROOT + req.path
        ok = False
        if self.public is not None and ts and sig:
            try:
                self.public.verify(base64.b64decode(sig, validate=True), (ts + req.method + ROOT + req.path).encode(),
                                   padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32), hashes.SHA256())
                ok = True
            except (InvalidSignature, ValueError):
                ok = False
        v["sig_ok"] = ok
        if req.method == "POST":
            try:
                body = json.loads(req.body)
                v["keys"] = list(body)
                v["body"] = body
            except ValueError:
                v["keys"] = None
        return v

    def refused(self, req):
        v = self.judge(req)
        if not (v["key_ok"] and v["ts_ok"] and v["sig_ok"]):
            return reply(401, {"error": {"code": "authentication_error", "message": "bad signature"}})
        if req.method == "POST" and v["content_types"] != 1:
            return reply(400, {"error": {"code": "bad_request", "message": "duplicate Content-Type"}})
        return None

    def handle(self, req):
        if req.method == "GET" and req.path.startswith("/markets/"):
            # Market data is public at the venue: a signature is judged for the log, not asked for.
            self.judge(req)
            ticker = req.path[len("/markets/"):]
            if ticker.endswith("/orderbook"):
                return self.orderbook(ticker[:-len("/orderbook")])
            return self.market(ticker)
        bad = self.refused(req)
        if bad:
            return bad
        if req.method == "DELETE" and req.path.startswith("/portfolio/orders/"):
            if not self.legacy_routes:
                return self.removed()
            return self.cancel(req, req.path[len("/portfolio/orders/"):])
        if req.method == "DELETE" and req.path.startswith("/portfolio/events/orders/"):
            if self.legacy_only:
                return self.removed()
            oid = req.path[len("/portfolio/events/orders/"):]
            ticker = req.params().get("market_ticker")
            req.verdict["params"] = req.params()
            if ticker and oid in self.orders and self.orders[oid]["ticker"] != ticker:
                return reply(404, {"error": {"code": "not_found", "message": "order not found"}})
            return self.cancel(req, oid, v2=True)
        if req.method == "GET" and req.path.startswith("/portfolio/orders/") and "/" not in req.path[18:]:
            oid = req.path[len("/portfolio/orders/"):]
            if oid not in self.orders:
                return reply(404, {"error": {"code": "not_found", "message": "order not found"}})
            return reply(200, {"order": self.order_entry(oid)})
        return super().handle(req)

    # --- markets ------------------------------------------------------------------------------
    def ranges(self, ticker):
        return self.markets.get(ticker) or STRUCTURES[self.structure]

    def market(self, ticker):
        ranges = self.ranges(ticker)
        structure = next((k for k, v in STRUCTURES.items() if v == ranges), "custom")
        m = {"ticker": ticker, "status": "active", "tick_size": 1, "price_level_structure": structure,
             "price_ranges": [{"start": a, "end": b, "step": c} for a, b, c in ranges],
             "fractional_trading_enabled": ticker in self.fractional, "result": ""}
        if ticker in self.results:
            result, payout, at, *status = self.results[ticker]
            status = status[0] if status else "finalized"
            m.update(status=status, result=result, settlement_value_dollars=f"{float(payout):.4f}")
            if status == "finalized":
                m["settlement_ts"] = iso(at)
        return reply(200, {"market": m})

    def orderbook(self, ticker):
        """The fake's book as the venue lists it: YES bids and NO bids (a YES ask at p is a NO bid at
        1 - p), in cents, lowest first."""
        book = self.books.get(ticker, {"bids": [], "asks": []})
        yes = sorted([[int(p * 100), int(q)] for p, q in book["bids"]])
        no = sorted([[int((1 - p) * 100), int(q)] for p, q in book["asks"]])
        return reply(200, {"orderbook": {"yes": yes, "no": no}})

    # --- orders -------------------------------------------------------------------------------
    def _new_order(self, ticker, count, side="yes", action="buy", price="0.5000", client_order_id=""):
        self.seq += 1
        oid = f"ord-{self.seq}"
        self.orders[oid] = {"ticker": ticker, "count": count, "open": True, "side": side, "action": action,
                            "price": price, "client_order_id": client_order_id, "filled": 0.0,
                            "created": time.time(), "status": "resting"}
        return oid

    def rejects(self, ticker, price, count, client_order_id):
        """The venue's own checks of a new order; a refusal reply or None."""
        if client_order_id and any(o["client_order_id"] == client_order_id for o in self.orders.values()):
            return reply(409, {"error": {"code": "order_already_exists", "message": "duplicate client_order_id"}})
        if price is not None and not on_grid(price, self.ranges(ticker)):
            return reply(400, {"error": {"code": "invalid_price", "message": "price is not a valid price level"}})
        n = Decimal(count)
        if n <= 0 or n.as_tuple().exponent < -2 or (n != n.to_integral_value() and ticker not in self.fractional):
            return reply(400, {"error": {"code": "invalid_count", "message": "count is not a valid contract count"}})
        return None

    def applied(self, out):
        return self.after.pop(0) if self.after else out

    def create_v2(self, req):
        if self.legacy_only:
            return reply(404, {"error": {"code": "not_found", "message": "not found"}})
        body = req.verdict["body"]
        if req.verdict["keys"] != V2_KEYS or not all(isinstance(body[k], str) for k in V2_KEYS):
            return reply(400, {"error": {"code": "invalid_parameters"}})
        if body["side"] not in ("bid", "ask") or body["time_in_force"] not in TIFS or \
                not re.fullmatch(r"\d+(\.\d{1,2})?", body["count"]) or not re.fullmatch(r"0\.\d{4}", body["price"]):
            return reply(400, {"error": {"code": "invalid_parameters"}})
        bad = self.rejects(body["ticker"], body["price"], body["count"], body["client_order_id"])
        if bad:
            return bad
        bid = body["side"] == "bid"
        if not self.covers(body["ticker"], bid, Fraction(body["count"]), Fraction(body["price"])):
            return reply(400, body=INSUFFICIENT_BALANCE, headers=[("Content-Type", "application/json")])
        oid = self._new_order(body["ticker"], float(body["count"]), "yes", "buy" if bid else "sell",
                              body["price"], body["client_order_id"])
        self.orders[oid].update(v2=body)
        self.match(oid)
        if body["time_in_force"] != "good_till_canceled" and self.orders[oid]["open"]:
            self.orders[oid].update(open=False, status="canceled")
        self.push_order(oid)
        o = self.orders[oid]
        return self.applied(reply(201, {"order_id": oid, "client_order_id": body["client_order_id"],
                                        "fill_count": f"{o['filled']:.2f}",
                                        "remaining_count": f"{o['count'] - o['filled'] if o['open'] else 0:.2f}"},
                                  delay=self.create_delay))

    def create_legacy(self, req):
        if not self.legacy_routes:
            return self.removed()
        body = req.verdict["body"]
        keys = req.verdict["keys"]
        # a whole count as an integer, or any count as its fixed-point text
        if keys is None or keys[:5] not in (["ticker", "action", "side", c, "time_in_force"]
                                            for c in ("count", "count_fp")) or \
                not (isinstance(body.get("count"), int) and not isinstance(body.get("count"), bool)
                     or isinstance(body.get("count_fp"), str) and re.fullmatch(r"\d+(\.\d{1,2})?", body["count_fp"])):
            return reply(400, {"error": {"code": "invalid_parameters"}})
        count = str(body["count"]) if "count" in body else body["count_fp"]
        side = body["side"]
        price = body.get(f"{side}_price_dollars")
        if price is not None and side == "no":
            yes_price = str(Decimal(1) - Decimal(price))
        else:
            yes_price = price
        bad = self.rejects(body["ticker"], yes_price, count, body.get("client_order_id", ""))
        if bad:
            return bad
        oid = self._new_order(body["ticker"], float(count), side, body["action"], price or "0.5000",
                              body.get("client_order_id", ""))
        self.orders[oid].update(legacy=body)
        self.push_order(oid)
        return self.applied(reply(201, {"order": {"order_id": oid, "status": "resting", "ticker": body["ticker"]}}))

    def cancel(self, req, oid, v2=False):
        refused = self.refused_reply([oid])
        if refused:
            return refused
        o = self.orders.get(oid)
        if o and o["open"] and self.refusal(oid) == "named":
            # The reply says what became of it: still resting (legacy), nothing taken off (V2).
            if v2:
                return reply(200, {"order_id": oid, "client_order_id": o["client_order_id"], "reduced_by": "0.00",
                                   "ts_ms": int(time.time() * 1000)})
            return reply(200, {"order": {"order_id": oid, "status": "resting"}, "reduced_by": 0})
        if not o or not o["open"]:
            return reply(404, {"error": {"code": "not_found", "message": "order not found"}})
        left = o["count"] - o["filled"]
        o["open"] = False
        o["status"] = "canceled"
        self.push_order(oid)
        if v2:
            # CancelOrderV2Response: what the cancel took off, no order object.
            return reply(200, {"order_id": oid, "client_order_id": o["client_order_id"], "reduced_by": f"{left:.2f}",
                               "ts_ms": int(time.time() * 1000)})
        return reply(200, {"order": {"order_id": oid, "status": "canceled"}, "reduced_by": 1})

    def order_entry(self, oid):
        o = self.orders[oid]
        left = max(o["count"] - o["filled"], 0) if o["open"] else 0
        price = Decimal(o["price"])
        yes, no = (price, 1 - price) if o["side"] == "yes" else (1 - price, price)
        entry = {"order_id": oid, "client_order_id": o["client_order_id"], "ticker": o["ticker"],
                 **self.direction(o["side"], o["action"]), "type": "limit", "status": o["status"],
                 "yes_price_dollars": f"{yes:.4f}", "no_price_dollars": f"{no:.4f}",
                 "initial_count_fp": f"{o['count']:.2f}", "fill_count_fp": f"{o['filled']:.2f}",
                 "remaining_count_fp": f"{left:.2f}", "created_time": iso(o["created"])}
        if "listed_created" in o:
            entry.pop("created_time")
            if o["listed_created"] is not None:
                entry["created_time"] = iso(o["listed_created"])
        return entry

    def list_created(self, oid, when):
        """The order's listings give `when` (unix seconds) as its creation time; None: give none."""
        self.orders[oid]["listed_created"] = when

    def list_orders(self, req):
        p = req.params()
        req.verdict["params"] = p
        rows = [oid for oid, o in sorted(self.orders.items(), key=lambda kv: -kv[1]["created"])
                if (not p.get("status") or o["status"] == p["status"])
                and (not p.get("ticker") or o["ticker"] == p["ticker"])
                and (not p.get("min_ts") or o["created"] >= int(p["min_ts"]))]
        start = int(p.get("cursor") or 0)
        page = rows[start:start + self.page_size]
        nxt = start + len(page)
        return reply(200, {"orders": [self.order_entry(oid) for oid in page],
                           "cursor": str(nxt) if nxt < len(rows) else ""})

    # --- fills and positions --------------------------------------------------------------------
    def list_fills(self, req):
        p = req.params()
        start = int(p.get("cursor") or 0)
        page = self.fills[start:start + self.page_size]
        nxt = start + len(page)
        return reply(200, {"fills": page, "cursor": str(nxt) if nxt < len(self.fills) else ""})

    def list_positions(self, req):
        return reply(200, {"market_positions": self.positions, "event_positions": []})

    def balance(self, req):
        cents = 0 if self.cash is None else int(self.cash * 100)
        return reply(200, {"balance": cents, "portfolio_value": cents, "updated_ts": int(time.time())})

    # --- money -----------------------------------------------------------------------------------
    def rates(self, ticker, at=None):
        """(taker rate, maker rate) of the market at unix time ``at`` (now when None)."""
        at = time.time() if at is None else at
        out = (Fraction(7, 100), Fraction(0))
        for start, taker, maker in self.fees.get(ticker, []):
            if start is None or start <= at:
                out = (taker, maker)
        return out

    @staticmethod
    def cents_up(dollars):
        return Fraction(math.ceil(dollars * 100), 100)

    def holding(self, ticker):
        return self.held.setdefault(ticker, {"yes": Fraction(0), "no": Fraction(0)})

    def cost(self, ticker, bid, count, price, free):
        """The most an order of ``count`` YES contracts at ``price`` can still cost. What it closes of the
        opposite side held (``free``: what earlier orders leave of it) costs nothing; what it opens costs
        its side's price, a bid's YES price and an ask's NO price 1 - price, and the most taker fee (p(1 -
        p) is largest at 0.5; a bid fills at its price or lower, an ask at its price or higher)."""
        opening = max(count - max(free, 0), 0)
        edge = min(price, Fraction(1, 2)) if bid else max(price, Fraction(1, 2))
        fee = self.cents_up(self.rates(ticker)[0] * opening * edge * (1 - edge))
        return opening * (price if bid else 1 - price) + fee

    def covers(self, ticker, bid, count, price):
        if self.cash is None:
            return True
        # Asks close the YES held first, bids the NO held: what each order leaves of them, per market.
        reserved, asked, bidden = Fraction(0), {}, {}
        for o in self.orders.values():
            if o["open"] and "v2" in o:
                t, buys = o["ticker"], o["action"] == "buy"
                left = Fraction(str(o["count"])) - Fraction(str(o["filled"]))
                taken = bidden if buys else asked
                free = self.holding(t)["no" if buys else "yes"] - taken.get(t, 0)
                reserved += self.cost(t, buys, left, Fraction(o["price"]), free)
                taken[t] = taken.get(t, 0) + left
        taken = bidden if bid else asked
        free = self.holding(ticker)["no" if bid else "yes"] - taken.get(ticker, 0)
        return self.cost(ticker, bid, count, price, free) <= self.cash - reserved

    def match(self, oid):
        """Fills a new order against the fake's book as a taker, level by level."""
        o = self.orders[oid]
        book = self.books.get(o["ticker"], {"bids": [], "asks": []})
        for price, count in take(book, o["action"] == "buy", Fraction(o["price"]), Fraction(str(o["count"]))):
            self.trade(oid, count, price, taker=True)

    def trade(self, oid, count, price, taker, at=None):
        """One fill of our order: its fee (the rise of the order's total rounded up to the cent), the
        contracts and the cash; returns the fill as GET /portfolio/fills lists it."""
        o = self.orders[oid]
        taker_rate, maker_rate = self.rates(o["ticker"])
        rate = taker_rate if taker else maker_rate
        o["fee_raw"] = o.get("fee_raw", Fraction(0)) + rate * count * price * (1 - price)
        total = self.cents_up(o["fee_raw"])
        fee = total - o.get("fee_total", Fraction(0))
        o["fee_total"] = total
        o["filled"] += float(count)
        if o["filled"] >= o["count"] - 1e-9:
            o.update(open=False, status="executed")
        h = self.holding(o["ticker"])
        bid = o["action"] == "buy"
        # YES bought first closes NO held (sold at 1 - p), YES sold first closes YES held.
        close = min(count, h["no"] if bid else h["yes"])
        if bid:
            h["no"] -= close
            h["yes"] += count - close
            flow = close * (1 - price) - (count - close) * price
        else:
            h["yes"] -= close
            h["no"] += count - close
            flow = close * price - (count - close) * (1 - price)
        if self.cash is not None:
            self.cash += flow - fee
        self.seq += 1
        f = {"fill_id": f"fill-{self.seq}", "trade_id": f"fill-{self.seq}", "order_id": oid,
             "ticker": o["ticker"], "market_ticker": o["ticker"], **self.direction("yes", o["action"]),
             "count_fp": f"{float(count):.2f}", "yes_price_dollars": f"{float(price):.4f}",
             "no_price_dollars": f"{float(1 - price):.4f}", "fee_cost": f"{float(fee):.4f}", "is_taker": taker,
             "created_time": iso(time.time() if at is None else at)}
        self.fills.insert(0, f)
        self.push_fill(f, at)
        self.push_order(oid)
        return f

    def direction(self, side, action):
        """A fill's or order's direction fields: outcome_side and book_side, and the deprecated (action,
        side) only when ``legacy_fields`` adds them back (alone when it is "only")."""
        outcome = outcome_of(side, action)
        out = {} if self.legacy_fields == "only" else {"outcome_side": outcome, "book_side": BOOK_SIDE[outcome]}
        if self.legacy_fields:
            out.update(side=side, action=action)
        return out

    # --- the private channels ------------------------------------------------------------------
    def push_fill(self, f, at=None):
        """A fill as the "fill" channel tells it: its id as trade_id, the YES price only, the time in
        whole seconds."""
        if self.stream is None:
            return 0
        msg = {"order_id": f["order_id"], "market_ticker": f["ticker"], "is_taker": f["is_taker"],
               **{k: f[k] for k in ("outcome_side", "book_side") if k in f},
               "yes_price_dollars": f["yes_price_dollars"],
               "count_fp": f["count_fp"], "fee_cost": f["fee_cost"], "ts": int(time.time() if at is None else at),
               "client_order_id": self.orders.get(f["order_id"], {}).get("client_order_id", "")}
        # what a test's own fill carries beyond that (the older integer price, the deprecated direction)
        msg.update({k: f[k] for k in ("yes_price", "side", "action") if k in f})
        if self.legacy_fields and "outcome_side" in f:
            msg["purchased_side"] = f["outcome_side"]
        if not self.push_fee:
            del msg["fee_cost"]
        self.pushed_keys.update(msg)
        if "fill_id" in f:
            msg = {"trade_id": f["fill_id"], **msg}
        return self.stream.push("fill", msg)

    def push_order(self, oid):
        """The order as the "user_orders" channel tells it, with its status now."""
        if self.stream is None:
            return 0
        o = self.orders[oid]
        msg = dict(self.order_entry(oid), last_update_time=iso(time.time()))
        if self.legacy_fields:
            msg["is_yes"] = outcome_of(o["side"], o["action"]) == "yes"
        if o.get("expires") is not None:
            msg["expiration_time"] = iso(o["expires"])
        self.pushed_keys.update(msg)
        return self.stream.push("user_orders", msg)

    def stream_url(self):
        return self.stream.url

    def stream_lose_next(self, channel):
        self.stream.lose_next(channel)

    def stream_cut_next(self, channel):
        self.stream.cut_next(channel)

    def stream_drop(self):
        self.stream.drop()

    def stream_log(self):
        return self.stream.log()

    def stream_delta(self, ticker, side, price, change, ts_ms=None):
        """A change of the book the stream's orderbook channel shows (not the one orders match)."""
        return self.stream.delta(ticker, side, price, change, ts_ms=ts_ms)

    def stream_lifecycle(self, ticker, event_type, **fields):
        """A market_lifecycle_v2 message on the stream ("determined", "settled", ...)."""
        return self.stream.lifecycle(ticker, event_type, **fields)

    def stream_subscribers(self, channel):
        return self.stream.private_subscribers(channel)

    def venue_cancel(self, oid):
        """The venue cancels the order on its own (a market paused, a guard)."""
        self.orders[oid].update(open=False, status="canceled")
        self.push_order(oid)

    def expire(self, oid):
        """The order's expiration time passes: the venue cancels what is left of it."""
        o = self.orders[oid]
        o.update(open=False, status="canceled", expires=time.time())
        self.push_order(oid)

    # --- control (test side) -------------------------------------------------------------------
    def fill(self, oid, count, price=0.55, fill_id=None, side="yes", action="buy", at=None):
        """A fill of the order at YES price ``price``, its direction given in the deprecated (action,
        side) terms and told as the venue tells it now (outcome_side, book_side)."""
        o = self.orders[oid]
        self.seq += 1
        o["filled"] += count
        if o["filled"] >= o["count"]:
            o["open"] = False
            o["status"] = "executed"
        f = {"order_id": oid, "ticker": o["ticker"], **self.direction(side, action),
             "count_fp": f"{count:.2f}", "yes_price_dollars": f"{price:.4f}", "no_price_dollars": f"{1 - price:.4f}",
             "fee_cost": "0.0100", "is_taker": True, "created_time": iso(time.time() if at is None else at)}
        if fill_id is not False:
            f["fill_id"] = f["trade_id"] = fill_id or f"fill-{self.seq}"
        self.fills.insert(0, f)
        self.push_fill(f, at)
        self.push_order(oid)
        return f.get("fill_id")

    def hit(self, oid, count, price=None, at=None):
        """Someone trades against our resting order: a maker fill at its price (or ``price``), charged
        and settled as the venue does. Returns the fill."""
        o = self.orders[oid]
        return self.trade(oid, Fraction(str(count)), Fraction(str(price if price is not None else o["price"])),
                          taker=False, at=at)

    def deprecated_sent(self):
        """The deprecated direction members the fake sent anywhere (listed fills and orders, pushes)."""
        sent = set(self.pushed_keys)
        for f in self.fills:
            sent.update(f)
        for oid in self.orders:
            sent.update(self.order_entry(oid))
        return sorted(sent & {"action", "side", "purchased_side", "is_yes", "taker_side"})

    def orders_listed(self):
        """Every order as GET /portfolio/orders lists it, newest first."""
        return [self.order_entry(oid) for oid, _ in sorted(self.orders.items(), key=lambda kv: -kv[1]["created"])]

    def fills_listed(self):
        """Every fill as GET /portfolio/fills lists it, oldest first."""
        return list(reversed(self.fills))

    def add_fills(self, fills):
        self.fills[:0] = fills

    def set_positions(self, positions):
        self.positions = positions

    def set_market(self, ticker, structure=None, ranges=None, fractional=False):
        self.markets[ticker] = STRUCTURES[structure] if structure else [tuple(r) for r in ranges]
        (self.fractional.add if fractional else self.fractional.discard)(ticker)

    def place_direct(self, ticker, side="yes", action="buy", price="0.4000", count=5):
        oid = self._new_order(ticker, count, side, action, price)
        self.push_order(oid)
        return oid

    def after_apply(self, scripted):
        self.after.append(scripted)

    def fund(self, dollars):
        """The account's cash (a decimal text or number): money is checked from now on."""
        self.cash = Fraction(str(dollars))

    def account(self):
        """The balance, contracts held, fees and settlements as floats, for the test to compare."""
        return {"cash": None if self.cash is None else float(self.cash),
                "held": {t: {k: float(v) for k, v in h.items()} for t, h in self.held.items() if any(h.values())},
                "fees": [[f["fill_id"], float(f["fee_cost"])] for f in reversed(self.fills)],
                "settled": [[t, float(p), float(y), float(n)] for t, p, y, n in self.settled]}

    def set_book(self, ticker, bids, asks):
        """The YES book orders cross: (price, count) pairs as texts or numbers."""
        self.books[ticker] = book_sides(bids, asks)

    def set_fees(self, ticker, taker="0.07", maker="0", at=None):
        """The market's fee rates from unix time ``at`` on (now when None); maker "0.0175" on markets
        that charge makers."""
        start = time.time() if at is None else at
        entries = [e for e in self.fees.get(ticker, []) if e[0] is None or e[0] < start]
        self.fees[ticker] = entries + [(start, Fraction(str(taker)), Fraction(str(maker)))]

    def set_push_fee(self, on):
        """Whether pushed fills carry fee_cost; off, they take the fill channel's documented example shape."""
        self.push_fee = bool(on)

    def determine(self, ticker, result, at=None):
        """The market's result is known ("yes", "no"): GET /markets shows status "determined" with it; nothing
        is paid until ``settle``."""
        payout = {"yes": Fraction(1), "no": Fraction(0)}[result]
        self.results[ticker] = (result, payout, time.time() if at is None else at, "determined")
        for oid, o in self.orders.items():
            if o["ticker"] == ticker and o["open"]:
                o.update(open=False, status="canceled")
                self.push_order(oid)

    def dispute(self, ticker):
        """The determined result is challenged: status "disputed", the result as it was."""
        self.results[ticker] = (*self.results[ticker][:3], "disputed")

    def amend(self, ticker, result, at=None):
        """The result re-determined after a dispute: status "amended" with the new result."""
        payout = {"yes": Fraction(1), "no": Fraction(0)}[result]
        self.results[ticker] = (result, payout, time.time() if at is None else at, "amended")

    def settle(self, ticker, result, at=None):
        """The market settles: "yes" or "no" (or a YES payout as a decimal text). Its resting orders are
        cancelled and each contract held pays its side's payout into the balance."""
        payout = {"yes": Fraction(1), "no": Fraction(0)}.get(result)
        if payout is None:
            payout, result = Fraction(str(result)), "scalar"
        self.results[ticker] = (result, payout, time.time() if at is None else at)
        for oid, o in self.orders.items():
            if o["ticker"] == ticker and o["open"]:
                o.update(open=False, status="canceled")
                self.push_order(oid)
        h = self.held.pop(ticker, {"yes": Fraction(0), "no": Fraction(0)})
        if any(h.values()):
            self.settled.append((ticker, payout, h["yes"], h["no"]))
            if self.cash is not None:
                self.cash += h["yes"] * payout + h["no"] * (1 - payout)
        self.books.pop(ticker, None)

    def order_state(self, oid):
        return self.orders.get(oid)
