"""A fake Polymarket CLOB and data API that checks requests as the venue does.

Authenticated requests: the five L2 headers (underscore names), the HMAC
recomputed over timestamp + method + path (without query) + body with the
base64-decoded secret. Orders: the body's member order and JSON types for the
venue's order version, the EIP-712 signature recovered with eth-account, the
salt below 2^53. The venue names its order version on GET /version (py-clob-client-v2
1.2.1 client.py asks it before building an order); a body of another version is
answered the venue's way: HTTP 400 {"error":"order_version_mismatch"}. Version 1
orders sign the market's base fee (GET /fee-rate) as feeRateBps; version 3 orders
are the version-2 struct signed for the version-3 exchange (config.py
``exchange_v3``, domain version "3").

Accounts (``reset(deposit_wallet=(wallet, owner))``): a new API user trades
through a deposit wallet (https://docs.polymarket.com/trading/deposit-wallets):
its orders are signature type 3 (POLY_1271), maker and signer the wallet, and any
other type is refused with the venue's "maker address not allowed, please use the
deposit wallet flow". A type-3 signature is checked as the wallet's ERC-1271
isValidSignature does for the SDK's envelope (py-clob-client-v2 1.2.1
exchange_order_builder_v2.py): the exchange's domain separator and the order's
struct hash it carries must be the order's, and the owner's key must have signed
the nested TypedDataSign typed data (recomputed here with eth-account). The API
key belongs to the owner: POLY_ADDRESS is the owner's address.

Each market (a token here) has its condition id (``condition_of``): GET
/markets-by-token/{token} gives it, GET /clob-markets/{condition} the market's
parameters with its fee curve "fd" {"r", "e", "to"} once a rate is set
(https://docs.polymarket.com/api-reference/markets/get-clob-market-info).

An order's id is its hash (its EIP-712 digest), as at the venue; the same
signed order sent again is refused as "Duplicated". Each market's rules are
served (GET /book, /tick-size, /neg-risk) and enforced on POST /order: the
tick size, the minimum size (limit orders) and $1 minimum (market buys), the
decimals of sizes and amounts, and GTD expiries. Orders are looked up by id
(GET /data/order/{id}) and listed page by page (GET /data/orders).
Trades are listed (GET /data/trades) newest first, the latest made first.

Money, once a test funds the account (``fund``): a collateral balance from
which open buys reserve their limit times their remaining size plus the most
fee that remainder can cost; an order the free balance (or, for a sell, the
shares held) cannot cover is refused with the venue's documented 400 "not
enough balance / allowance". An order that crosses the fake's book
(``set_book``) fills at once against it, level by level at each level's
price, as a taker trade on GET /data/trades. Takers pay the venue's fee on
fee-enabled markets (``set_fee_rate``, from a time on): shares * feeRate *
(p * (1 - p)) ** exponent, floored to 0.00001 USDC, reported as the trade's
fee_rate_bps; makers pay nothing. The fee is taken in collateral here (the
venue takes a buy's in shares). A market resolves (``resolve``): its open
orders are cancelled and each share held pays its payout into the balance;
``resolve`` and ``change_tick_size`` give the market channel's
market_resolved / tick_size_change message for the test to stream.

Heartbeats (POST /heartbeats, L2-signed {"heartbeat_id": id or null}): the
first starts the account's heartbeat session; each answer carries a new id
the next must name (a stale one is refused 400 with the current id); when
none comes within the window (the venue's 10 s; ``heartbeat_window``
shortens it), a real timer cancels every open order and ends the session.
``heartbeats`` tells the session and its firings.

Test-side helpers (``fill``, ``apply_then``, ``set_rules``, ...) are called
through ``Mount.call``.
"""
import base64
import hashlib
import hmac
import json
import math
import threading
import time
from fractions import Fraction

from eth_account import Account
from eth_account.messages import _hash_eip191_message, encode_typed_data

from fakes import ctf_orders
from fakes.kit import FakeApp, book_sides, crossed, reply, take
from fakes.polymarket_user import HubUserChannel, channel_order, channel_trade_of
from fakes.ws_stream import CustomFeature

DOMAIN_NAME = "Polymarket CTF Exchange"
CHAIN_ID = 137
EXCHANGES = {  # (version, neg_risk) -> verifying contract
    (1, False): "0x4bFb41d5B3570DeFd03C39a9A4D8dE6Bd8B8982E",
    (1, True): "0xC5d563A36AE78145C45a50134d48A1215220f80a",
    (2, False): "0xE111180000d2663C0091e4f400237545B87B996B",
    (2, True): "0xe2222d279d744050d28e00520010520000310F59",
}
ORDER_TYPES = {
    1: [("salt", "uint256"), ("maker", "address"), ("signer", "address"), ("taker", "address"),
        ("tokenId", "uint256"), ("makerAmount", "uint256"), ("takerAmount", "uint256"),
        ("expiration", "uint256"), ("nonce", "uint256"), ("feeRateBps", "uint256"), ("side", "uint8"),
        ("signatureType", "uint8")],
    2: [("salt", "uint256"), ("maker", "address"), ("signer", "address"), ("tokenId", "uint256"),
        ("makerAmount", "uint256"), ("takerAmount", "uint256"), ("side", "uint8"), ("signatureType", "uint8"),
        ("timestamp", "uint256"), ("metadata", "bytes32"), ("builder", "bytes32")],
}
# The wire body of each version: member -> JSON type, in order.
BODY_MEMBERS = {
    1: [("salt", int), ("maker", str), ("signer", str), ("taker", str), ("tokenId", str), ("makerAmount", str),
        ("takerAmount", str), ("expiration", str), ("nonce", str), ("feeRateBps", str), ("side", str),
        ("signatureType", int), ("signature", str)],
    2: [("salt", int), ("maker", str), ("signer", str), ("tokenId", str), ("makerAmount", str),
        ("takerAmount", str), ("side", str), ("expiration", str), ("signatureType", int), ("timestamp", str),
        ("metadata", str), ("builder", str), ("signature", str)],
}
TOP_MEMBERS = {1: ["order", "owner", "orderType", "postOnly"],
               2: ["order", "owner", "orderType", "deferExec", "postOnly"]}
OUR_ADDRESS = "0x" + "00" * 20  # the funder address the fake shows for the account's orders
OTHER_ADDRESS = "0x" + "99" * 20  # another account's
L2_HEADERS = ["POLY_API_KEY", "POLY_SIGNATURE", "POLY_TIMESTAMP", "POLY_PASSPHRASE", "POLY_ADDRESS"]


EXCHANGES[(3, False)] = EXCHANGES[(3, True)] = "0xe3333700cA9d93003F00f0F71f8515005F6c00Aa"  # one V3 exchange
ORDER_TYPES[3] = ORDER_TYPES[2]
BODY_MEMBERS[3] = BODY_MEMBERS[2]
TOP_MEMBERS[3] = TOP_MEMBERS[2]
POLY_1271 = 3
DEPOSIT_FLOW_REFUSAL = "maker address not allowed, please use the deposit wallet flow"


def condition_of(token):
    """The condition id of the fake's market of ``token`` (each token its own market)."""
    return "0x" + hashlib.sha256(str(token).encode()).hexdigest()


def domain(version, neg_risk):
    return {"name": DOMAIN_NAME, "version": str(version), "chainId": CHAIN_ID,
            "verifyingContract": EXCHANGES[(version, neg_risk)]}


def wallet_signer(version, neg_risk, order):
    """The address whose key signed a deposit wallet's (type 3) order, as the wallet checks it, or
    "invalid: ...": the envelope is inner signature (65) || exchange domain separator (32) || order struct
    hash (32) || the order's type string || its length (2 bytes); the inner signature signs the EIP-712
    TypedDataSign(Order contents, name "DepositWallet", version "1", chainId, verifyingContract the wallet,
    salt 0) under the exchange's domain."""
    try:
        raw = bytes.fromhex(order["signature"][2:])
    except ValueError:
        return "invalid: signature is not hex"
    if len(raw) < 65 + 64 + 2:
        return "invalid: signature too short for a deposit wallet's"
    n = int.from_bytes(raw[-2:], "big")
    inner, app, contents, type_string = raw[:65], raw[65:97], raw[97:129], raw[129:-2]
    if len(type_string) != n:
        return "invalid: contents type length"
    typed = ctf_orders.typed_order(ORDER_TYPES[version], domain(version, neg_risk), order)
    encoded = encode_typed_data(full_message=typed)
    if app != bytes(encoded.header) or contents != bytes(encoded.body):
        return "invalid: not this order's domain or struct hash"
    expected_type = "Order(" + ",".join(f"{t} {n}" for n, t in ORDER_TYPES[version]) + ")"
    if type_string.decode("utf-8", "replace") != expected_type:
        return "invalid: contents type"
    nested = {
        "types": {"EIP712Domain": ctf_orders.DOMAIN_TYPES,
                  "TypedDataSign": [{"name": "contents", "type": "Order"}, {"name": "name", "type": "string"},
                                    {"name": "version", "type": "string"}, {"name": "chainId", "type": "uint256"},
                                    {"name": "verifyingContract", "type": "address"},
                                    {"name": "salt", "type": "bytes32"}],
                  "Order": typed["types"]["Order"]},
        "primaryType": "TypedDataSign",
        "domain": typed["domain"],
        "message": {"contents": typed["message"], "name": "DepositWallet", "version": "1", "chainId": CHAIN_ID,
                    "verifyingContract": order["signer"], "salt": bytes(32)},
    }
    try:
        return Account.recover_message(encode_typed_data(full_message=nested), signature=inner).lower()
    except Exception as exc:
        return f"invalid: {exc}"


def order_hash(version, neg_risk, order):
    """The venue's id of a wire order: its EIP-712 digest as 0x-hex."""
    msg = ctf_orders.typed_order(ORDER_TYPES[version], domain(version, neg_risk), order)
    return "0x" + bytes(_hash_eip191_message(encode_typed_data(full_message=msg))).hex()


def micro(text):
    return Fraction(int(text), 10 ** 6)


def tick_size_change_message(token, old, new, ms):
    """The market channel's announcement of a tick size change (ticks as decimal texts, ``ms`` its time)."""
    return json.dumps({"event_type": "tick_size_change", "asset_id": str(token), "market": condition_of(token),
                       "old_tick_size": old, "new_tick_size": new, "timestamp": str(ms)})


def market_resolved_message(winner, tokens, ms):
    """The market channel's announcement that the market of ``tokens`` (YES first) resolved to ``winner``:
    an optional event, which the stream sends only to a subscription that asked for those."""
    tokens = [str(t) for t in tokens]
    return CustomFeature(json.dumps({"event_type": "market_resolved", "id": "1", "market": condition_of(tokens[0]),
                                     "assets_ids": tokens, "winning_asset_id": str(winner),
                                     "winning_outcome": "Yes" if str(winner) == tokens[0] else "No",
                                     "timestamp": str(ms)}))


def refusal(text):
    """A 400 with the venue's error body, written as the venue writes it (compact JSON)."""
    return reply(400, body=json.dumps({"error": text}, separators=(",", ":")),
                 headers=[("Content-Type", "application/json")])


def _decimal(value):
    """A Fraction as the venue writes amounts: a plain decimal text."""
    text = f"{float(value):.6f}".rstrip("0").rstrip(".")
    return text or "0"


def l2_signature(secret, timestamp, method, path, body):
    try:
        key = base64.b64decode(secret, validate=True)
    except ValueError:
        key = base64.urlsafe_b64decode(secret + "=" * (-len(secret) % 4))
    mac = hmac.new(key, f"{timestamp}{method}{path}{body}".encode(), hashlib.sha256).digest()
    return base64.urlsafe_b64encode(mac).decode()


class FakePolymarket(FakeApp):
    def reset(self, api_key="key", secret="c2VjcmV0LXNlY3JldC1zZWNyZXQ=", passphrase="pass", version=2,
              neg_risk_tokens=(), tick_size="0.01", min_order_size="5", page_size=100, missing_order="404",
              heartbeat_window=10.0, user_channel=True, deposit_wallet=None, **_):
        if getattr(self, "hb_timer", None) is not None:
            self.hb_timer.cancel()
        self.hb_timer = None
        self.fill_reads_failing = 0  # the next trade list reads answered 500
        self.order_reads_failing = 0  # the next order reads (GET /data/order/{id}, /data/orders) answered 500
        self.hb_window = heartbeat_window
        # The account's user channel (/ws/user): each test's fake pushes to the clients that subscribed to it.
        self.user = HubUserChannel(lambda: {"apiKey": self.api_key, "secret": self.secret,
                                            "passphrase": self.passphrase})
        self.user.on = bool(user_channel)
        self.made_at = {}
        self.hb_id = None  # the id the next heartbeat must name; None: no session
        self.hb_count = 0
        self.hb_fired = []  # the order ids each lapse cancelled
        self.api_key, self.secret, self.passphrase = api_key, secret, passphrase
        self.version = version
        # (wallet, owner) of a new API user's deposit wallet, lower case; None: an existing user's account
        self.deposit_wallet = tuple(a.lower() for a in deposit_wallet) if deposit_wallet else None
        self.neg_risk_tokens = {str(t) for t in neg_risk_tokens}
        self.default_rules = {"tick_size": tick_size, "min_order_size": min_order_size}
        self.rules = {}  # token -> {"tick_size": text, "min_order_size": text}
        self.page_size = page_size
        self.missing_order = missing_order  # how GET /data/order answers an unknown id: "404" or "null"
        self.after_apply = []  # replies sent instead of the answer, after the order is placed
        self.orders = {}  # id -> order record
        self.trades = []
        self.positions = []
        self.scoring = {}
        self.balances = {}
        self.counter = 0
        self.cash = None  # the collateral balance (Fraction) once funded; None: nothing is checked
        self.holdings = {}  # token -> shares held (Fraction)
        self.books = {}  # token -> {"bids": [[price, size], ...] best first, "asks": [...]} (Fractions)
        self.fee_rates = {}  # token -> [(from unix time or None, rate, exponent), ...] in time order
        self.charged = []  # (trade id, fee) of every fee charged
        self.settled = []  # (token, payout, shares) of every resolution paid
        self.paid = {}  # trade id -> [(token, bought, shares, price, fee), ...] as the balance moved for it
        self.rate_pushed = set()  # trades whose push carries the taker's fee_rate_bps (the documented one has none)
        self.routes = {
            ("POST", "/order"): self.post_order,
            ("DELETE", "/order"): self.cancel_order,
            ("DELETE", "/cancel-all"): self.cancel_all,
            ("GET", "/data/trades"): self.get_trades,
            ("GET", "/order-scoring"): self.order_scoring,
            ("GET", "/balance-allowance"): self.balance_allowance,
            ("GET", "/positions"): self.get_positions,
            ("GET", "/data/orders"): self.get_orders,
            ("GET", "/book"): self.get_book,
            ("GET", "/tick-size"): self.get_tick_size,
            ("GET", "/neg-risk"): self.get_neg_risk,
            ("POST", "/heartbeats"): self.heartbeat,
            ("GET", "/version"): self.get_version,
            ("GET", "/fee-rate"): self.get_fee_rate,
        }

    def websocket(self, path, handler):
        self.user.serve(path, handler)

    def push_trade(self, trade):
        # When the venue made the trade known (a bench measures from here, stream or not).
        self.made_at[trade["id"]] = time.monotonic()
        self.user.push(channel_trade_of(trade, self.api_key, with_rate=trade["id"] in self.rate_pushed))

    def trade_times(self):
        """Trade id -> time.monotonic() (this machine's clock, every process's) when each trade was made known."""
        return dict(self.made_at)

    def push_event(self, event):
        """Sends one event (a dict) as it is on the user channel; how many connections read it."""
        return self.user.push(event)

    def push_order(self, o, what, status=None):
        self.user.push(channel_order(o, what, self.api_key, status))

    def handle(self, req):
        if req.method == "GET" and req.path.startswith("/data/order") and self.order_reads_failing > 0:
            self.order_reads_failing -= 1
            return reply(500, {"error": "internal error"})
        if req.method == "GET" and req.path.startswith("/data/order/"):
            return self.get_order(req, req.path[len("/data/order/"):])
        if req.method == "GET" and req.path.startswith("/markets-by-token/"):
            return self.market_by_token(req.path[len("/markets-by-token/"):])
        if req.method == "GET" and req.path.startswith("/clob-markets/"):
            return self.clob_market(req.path[len("/clob-markets/"):])
        return super().handle(req)

    # ---- checks

    def check_auth(self, req):
        """Recomputes the L2 headers; records what it found in the verdict."""
        names = [k for k, _ in req.headers if k.upper().startswith("POLY")]
        v = req.verdict
        v["l2_names"] = names
        ts = req.header("POLY_TIMESTAMP")
        body = req.body.decode("utf-8")
        expected = l2_signature(self.secret, ts, req.method, req.path, body) if ts else None
        v["hmac_ok"] = ts is not None and hmac.compare_digest(req.header("POLY_SIGNATURE") or "", expected)
        v["key_ok"] = req.header("POLY_API_KEY") == self.api_key and req.header("POLY_PASSPHRASE") == self.passphrase
        v["fresh"] = ts is not None and ts.isdigit() and abs(int(ts) - time.time()) < 30
        v["address"] = req.header("POLY_ADDRESS")
        return v["hmac_ok"] and v["key_ok"] and v["fresh"] and names[:4] == L2_HEADERS[:4]

    def judge(self, req):
        if req.path in ("/book", "/tick-size", "/neg-risk", "/version", "/fee-rate") or \
                req.path.startswith(("/markets-by-token/", "/clob-markets/")):
            return
        if req.path in ("/positions",):
            req.verdict["l2_names"] = [k for k, _ in req.headers if k.upper().startswith("POLY")]
            return
        self.check_auth(req)
        if req.method == "POST" and req.path == "/order":
            self.check_order(req)

    def check_order(self, req):
        """Judges an order body; returns (version, problems)."""
        v = req.verdict
        body = ctf_orders.read_order_body(req)
        if body is None:
            v["problems"] = ["body is not JSON"]
            return None, v["problems"]
        pairs, top, order_pairs, order = body
        version = 1 if "timestamp" not in order else self.version if self.version != 1 else 2
        v["version"] = version
        problems = ctf_orders.shape_problems(pairs, order_pairs, order, TOP_MEMBERS[version], BODY_MEMBERS[version])
        if problems:
            v["problems"] = problems
            return version, problems
        problems += ctf_orders.amount_problems(order)
        if version == 1 and order["feeRateBps"] != str(self.base_fee(order["tokenId"])):
            problems.append("feeRateBps")
        if version != 1:
            if order["expiration"] != "0" or not order["timestamp"].isdigit():
                problems.append("expiration/timestamp")
            if order["metadata"] != "0x" + "0" * 64 or order["builder"] != "0x" + "0" * 64:
                problems.append("metadata/builder")
            if "deferExec" in top and top["deferExec"] is not False:
                problems.append("deferExec")
        if top.get("owner") != self.api_key:
            problems.append("owner")
        if top.get("orderType") not in ("GTC", "GTD", "FOK", "FAK"):
            problems.append("orderType")
        if not isinstance(top.get("postOnly"), bool):
            problems.append("postOnly")
        if not problems:
            neg = order["tokenId"] in self.neg_risk_tokens
            v["neg_risk"] = neg
            v["order_hash"] = order_hash(version, neg, order)
            if order["signatureType"] == POLY_1271:
                wallet, owner = self.deposit_wallet or (None, None)
                signer = wallet_signer(version, neg, order)
                v["signer"] = signer
                if wallet is None or order["maker"].lower() != wallet or order["signer"].lower() != wallet:
                    problems.append("maker/signer not the account's deposit wallet")
                elif signer != owner or owner != (req.header("POLY_ADDRESS") or "").lower():
                    problems.append("invalid signature")
            else:
                signer = ctf_orders.recover_signer(ORDER_TYPES[version], domain(version, neg), order)
                v["signer"] = signer
                if signer != order["signer"].lower() or signer != (req.header("POLY_ADDRESS") or "").lower():
                    problems.append("invalid signature")
        v["problems"] = problems
        v["order"] = order
        v["top"] = {k: val for k, val in top.items() if k != "order"}
        return version, problems

    # ---- CLOB routes

    def market_rules(self, token):
        r = {**self.default_rules, **self.rules.get(token, {})}
        return Fraction(r["tick_size"]), Fraction(r["min_order_size"])

    def rule_problem(self, oid, order, top):
        """The venue's refusal text for an order that breaks its market's rules, or None."""
        buy = order["side"] == "BUY"
        maker, taker = int(order["makerAmount"]), int(order["takerAmount"])
        tokens, collateral = (taker, maker) if buy else (maker, taker)
        if tokens == 0:
            return "invalid order: no size"
        price = Fraction(collateral, tokens)
        tick, minimum = self.market_rules(order["tokenId"])
        if price < tick or price > 1 - tick or (price / tick).denominator != 1:
            return f"order {oid} is invalid. Price ({float(price)}) breaks minimum tick size rule: {float(tick)}"
        if top["orderType"] in ("FOK", "FAK"):
            if maker % 10 ** 4 or taker % 100:
                kind = "market buy orders" if buy else "sell orders"
                return (f"invalid amounts, the {kind} maker amount supports a max accuracy of 2 decimals, "
                        "taker amount a max of 4 decimals")
            if buy and collateral < 10 ** 6:
                return f"invalid amount for a marketable BUY order (${collateral / 1e6}), min size: $1"
            return None
        if tokens % 10 ** 4:
            return f"order {oid} is invalid. Size ({tokens / 1e6}) has more than 2 decimals"
        if micro(tokens) < minimum:
            return f"order {oid} is invalid. Size ({tokens / 1e6}) lower than the minimum: {float(minimum)}"
        if top["orderType"] == "GTD" and int(order["expiration"]) < time.time() + 60:
            return "invalid expiration"
        return None

    def post_order(self, req):
        if not self.check_auth(req):
            return reply(401, {"error": "Unauthorized/Invalid api key"})
        version, problems = self.check_order(req)
        if version is not None and version != self.version:
            return reply(400, {"error": "order_version_mismatch"})
        if self.deposit_wallet and req.verdict.get("order", {}).get("signatureType") != POLY_1271:
            return refusal(DEPOSIT_FLOW_REFUSAL)
        if problems:
            return reply(400, {"error": "invalid order payload: " + "; ".join(problems)})
        order = req.verdict["order"]
        top = req.verdict["top"]
        oid = req.verdict["order_hash"]
        if oid in self.orders:
            return reply(400, {"error": f"order {oid} is invalid. Duplicated."})
        problem = self.rule_problem(oid, order, top)
        if problem:
            return reply(400, {"error": problem})
        buy = order["side"] == "BUY"
        tokens = int(order["takerAmount"] if buy else order["makerAmount"]) / 1e6
        collateral = int(order["makerAmount"] if buy else order["takerAmount"]) / 1e6
        shares = micro(order["takerAmount"] if buy else order["makerAmount"])
        limit = micro(order["makerAmount"] if buy else order["takerAmount"]) / shares
        token = order["tokenId"]
        if self.cash is not None and not self.covers(token, buy, shares, limit):
            return refusal("not enough balance / allowance")
        if top.get("postOnly") and crossed(self.book(token), buy, limit) > 0:
            return refusal("invalid post-only order: order crosses book")
        # A market order meets the fake's book when a test gave one; without one it is only placed.
        if top["orderType"] == "FOK" and token in self.books and crossed(self.book(token), buy, limit) < shares:
            return refusal("order couldn't be fully filled. FOK orders are fully filled or killed.")
        self.orders[oid] = {"id": oid, "token": order["tokenId"], "side": order["side"], "size": tokens,
                            "price": collateral / tokens if tokens else 0.0, "open": True, "version": version,
                            "filled": 0.0, "order_type": top["orderType"], "created_at": int(time.time()),
                            "limit": limit}
        self.push_order(self.orders[oid], "PLACEMENT")
        matched = self.match(oid)
        if top["orderType"] in ("FOK", "FAK") and token in self.books:
            if self.orders[oid]["open"]:
                self.push_order(self.orders[oid], "CANCELLATION")
            self.orders[oid]["open"] = False
        if self.after_apply:
            return self.after_apply.pop(0)
        return reply(200, {"success": True, "orderID": oid, "status": "matched" if matched else "live",
                           "errorMsg": ""})

    def cancel_order(self, req):
        if not self.check_auth(req):
            return reply(401, {"error": "Unauthorized/Invalid api key"})
        oid = req.json().get("orderID")
        refused = self.refused_reply([oid])
        if refused:
            return refused
        if self.refusal(oid) == "named":
            return reply(200, {"canceled": [], "not_canceled": {oid: "order cannot be canceled right now"}})
        o = self.orders.get(oid)
        if o and o["open"]:
            o["open"] = False
            o["cancelled"] = True
            self.push_order(o, "CANCELLATION")
            return reply(200, {"canceled": [oid], "not_canceled": {}})
        return reply(200, {"canceled": [], "not_canceled": {oid: "order can't be found - already canceled or matched"}})

    def cancel_all(self, req):
        if not self.check_auth(req):
            return reply(401, {"error": "Unauthorized/Invalid api key"})
        ids = [i for i, o in self.orders.items() if o["open"]]
        refused = self.refused_reply(ids)
        if refused:
            return refused
        named = {i: "order cannot be canceled right now" for i in ids if self.refusal(i) == "named"}
        ids = [i for i in ids if i not in named]
        for i in ids:
            self.orders[i]["open"] = False
            self.orders[i]["cancelled"] = True
            self.push_order(self.orders[i], "CANCELLATION")
        return reply(200, {"canceled": ids, "not_canceled": named})

    # ---- heartbeats

    def heartbeat(self, req):
        if not self.check_auth(req):
            return reply(401, {"error": "Unauthorized/Invalid api key"})
        try:
            sent = req.json().get("heartbeat_id")
        except (ValueError, AttributeError):
            return reply(400, {"error": "Invalid request body"})
        req.verdict["heartbeat_id"] = sent
        if self.hb_id is not None and sent != self.hb_id:
            return reply(400, {"error": "Invalid Heartbeat ID", "heartbeat_id": self.hb_id})
        self.hb_count += 1
        self.hb_id = f"hb-{self.hb_count}"
        if self.hb_timer is not None:
            self.hb_timer.cancel()
        self.hb_timer = threading.Timer(self.hb_window, self.lapse, args=(self.hb_id,))
        self.hb_timer.daemon = True
        self.hb_timer.start()
        return reply(200, {"heartbeat_id": self.hb_id})

    def lapse(self, hb_id):
        with self.lock:
            if self.hb_id != hb_id:  # a later heartbeat came
                return
            ids = [i for i, o in self.orders.items() if o["open"]]
            for i in ids:
                self.orders[i]["open"] = False
                self.orders[i]["cancelled"] = True
                self.push_order(self.orders[i], "CANCELLATION")
            self.hb_id, self.hb_timer = None, None
            self.hb_fired.append(ids)

    def heartbeats(self):
        return {"id": self.hb_id, "count": self.hb_count, "fired": list(self.hb_fired)}

    def get_trades(self, req):
        if not self.check_auth(req):
            return reply(401, {"error": "Unauthorized/Invalid api key"})
        if self.fill_reads_failing > 0:
            self.fill_reads_failing -= 1
            return reply(500, {"error": "internal error"})
        after = req.params().get("after")
        # Newest first, as the venue lists them.
        trades = [t for t in reversed(self.trades)
                  if after is None or float(t.get("match_time", 0)) > float(after)]
        return reply(200, {"data": trades, "next_cursor": "LTE="})

    def venue_order(self, o):
        """An order as GET /data/order and /data/orders show it."""
        if o["open"]:
            status = "LIVE"
        elif o["filled"] >= o["size"] - 1e-9:
            status = "MATCHED"
        else:
            status = "CANCELED"
        return {"id": o["id"], "status": status, "owner": self.api_key, "maker_address": self.our_address(),
                "market": condition_of(o["token"]), "asset_id": o["token"], "side": o["side"],
                "original_size": repr(o["size"]), "size_matched": repr(o["filled"]), "price": repr(o["price"]),
                "outcome": "Yes", "expiration": "0", "order_type": o["order_type"], "associate_trades": [],
                **({"created_at": o["created_at"]} if o["created_at"] is not None else {})}

    def list_created(self, oid, when):
        """The order's listings give `when` (unix seconds) as its creation time; None: give none."""
        self.orders[oid]["created_at"] = None if when is None else int(when)

    def get_order(self, req, oid):
        if not self.check_auth(req):
            return reply(401, {"error": "Unauthorized/Invalid api key"})
        o = self.orders.get(oid)
        if o is None:
            return reply(404, {"error": "order not found"}) if self.missing_order == "404" else reply(200, body="null")
        return reply(200, self.venue_order(o))

    def get_orders(self, req):
        if not self.check_auth(req):
            return reply(401, {"error": "Unauthorized/Invalid api key"})
        p = req.params()
        rows = [self.venue_order(o) for o in self.orders.values() if o["open"]
                and p.get("asset_id", o["token"]) == o["token"] and p.get("id", o["id"]) == o["id"]]
        cursor = p.get("next_cursor", "MA==")
        start = int(base64.b64decode(cursor).decode())
        page = rows[start:start + self.page_size]
        end = start + len(page)
        nxt = "LTE=" if end >= len(rows) else base64.b64encode(str(end).encode()).decode()
        return reply(200, {"limit": self.page_size, "count": len(page), "next_cursor": nxt, "data": page})

    def get_book(self, req):
        token = req.params().get("token_id", "")
        r = {**self.default_rules, **self.rules.get(token, {})}
        return reply(200, {"market": condition_of(token), "asset_id": token, "timestamp": str(int(time.time() * 1000)),
                           "hash": "0x" + "22" * 20, "bids": [], "asks": [], "min_order_size": r["min_order_size"],
                           "tick_size": r["tick_size"], "neg_risk": token in self.neg_risk_tokens,
                           "last_trade_price": "0.5"})

    def get_tick_size(self, req):
        token = req.params().get("token_id", "")
        return reply(200, {"minimum_tick_size": float(self.market_rules(token)[0])})

    def get_neg_risk(self, req):
        return reply(200, {"neg_risk": req.params().get("token_id", "") in self.neg_risk_tokens})

    def our_address(self):
        """The address the venue shows as the account's orders' maker: its deposit wallet, if it has one."""
        return self.deposit_wallet[0] if self.deposit_wallet else OUR_ADDRESS

    def get_version(self, req):
        return reply(200, {"version": self.version})

    def base_fee(self, token):
        """The market's base fee in basis points, as GET /fee-rate gives it."""
        rate, _ = self.fee_rate(token)
        return int(rate * 10 ** 4)

    def get_fee_rate(self, req):
        return reply(200, {"base_fee": self.base_fee(req.params().get("token_id", ""))})

    def market_by_token(self, token):
        return reply(200, {"condition_id": condition_of(token), "primary_token_id": token,
                           "secondary_token_id": ""})

    def clob_market(self, condition):
        tokens = [t for t in {*self.fee_rates, *self.rules, *self.neg_risk_tokens} if condition_of(t) == condition]
        token = tokens[0] if tokens else None
        tick, minimum = self.market_rules(token or "")
        out = {"gst": None, "r": {}, "t": [{"t": token, "o": "Yes"}] if token else [], "mos": float(minimum),
               "mts": float(tick), "mbf": 0, "tbf": self.base_fee(token) if token else 0, "rfqe": False,
               "ibce": False, "oas": 0}
        if token and token in self.fee_rates:
            rate, exponent = self.fee_rate(token)
            out["fd"] = {"r": float(rate), "e": exponent, "to": True}
        return reply(200, out)

    def order_scoring(self, req):
        if not self.check_auth(req):
            return reply(401, {"error": "Unauthorized/Invalid api key"})
        oid = req.params().get("order_id")
        return reply(200, {"scoring": bool(self.scoring.get(oid, False))})

    def balance_allowance(self, req):
        if not self.check_auth(req):
            return reply(401, {"error": "Unauthorized/Invalid api key"})
        p = req.params()
        req.verdict["signature_type"] = p.get("signature_type")
        if self.deposit_wallet and p.get("signature_type") != str(POLY_1271):
            # The funds are the deposit wallet's: another signature type names the owner's own address.
            return reply(200, {"balance": "0", "allowance": "0"})
        key = p.get("token_id", "COLLATERAL")
        funded = self.cash if key == "COLLATERAL" else self.holdings.get(key)
        default = (0, 0) if self.cash is None or funded is None else (int(funded * 10**6),) * 2
        bal, allow = self.balances.get(key, default)
        return reply(200, {"balance": str(bal), "allowance": str(allow)})

    # ---- data API

    def get_positions(self, req):
        req.verdict["l2_names"] = [k for k, _ in req.headers if k.upper().startswith("POLY")]
        user = req.params().get("user", "")
        return reply(200, [p for p in self.positions if p.get("proxyWallet", user) == user])

    # ---- money

    def fee_rate(self, token, at=None):
        """(rate, exponent) of the token's market at unix time ``at`` (now when None)."""
        at = time.time() if at is None else at
        rate, exponent = Fraction(0), 1
        for start, r, e in self.fee_rates.get(token, []):
            if start is None or start <= at:
                rate, exponent = r, e
        return rate, exponent

    def taker_fee(self, token, shares, price):
        rate, exponent = self.fee_rate(token)
        raw = shares * rate * (price * (1 - price)) ** exponent
        return Fraction(math.floor(raw * 10**5), 10**5)

    def most_fee(self, token, shares, limit):
        # A buy fills at its limit or better; p(1 - p) is largest at 0.5.
        return self.taker_fee(token, shares, min(limit, Fraction(1, 2)))

    def reserved(self):
        """(collateral held by open buys, {token: shares held by open sells})."""
        cash, shares = Fraction(0), {}
        for o in self.orders.values():
            if not o["open"] or "limit" not in o:
                continue
            left = Fraction(str(o["size"])) - Fraction(str(o["filled"]))
            if o["side"] == "BUY":
                cash += o["limit"] * left + self.most_fee(o["token"], left, o["limit"])
            else:
                shares[o["token"]] = shares.get(o["token"], 0) + left
        return cash, shares

    def covers(self, token, buy, shares, limit):
        cash, held = self.reserved()
        if buy:
            return limit * shares + self.most_fee(token, shares, limit) <= self.cash - cash
        return shares <= self.holdings.get(token, 0) - held.get(token, 0)

    def book(self, token):
        return self.books.get(token, {"bids": [], "asks": []})

    def match(self, oid):
        """Fills the new order against the fake's book as a taker; whether it filled whole."""
        o = self.orders[oid]
        left = Fraction(str(o["size"]))
        for price, shares in take(self.book(o["token"]), o["side"] == "BUY", o["limit"], left):
            left -= shares
            self.taker_trade(o, shares, price)
        return left == 0

    def taker_trade(self, o, shares, price):
        """One match of our order as the taker: recorded, charged and settled in the balance."""
        fee = self.taker_fee(o["token"], shares, price)
        rate, _ = self.fee_rate(o["token"])
        buy = o["side"] == "BUY"
        o["filled"] += float(shares)
        o["open"] = o["open"] and o["filled"] < o["size"] - 1e-9
        self.counter += 1
        tid = f"trade-{self.counter}"
        self.trades.append({
            "id": tid, "taker_order_id": o["id"], "market": condition_of(o["token"]), "asset_id": o["token"],
            "side": o["side"], "size": _decimal(shares), "fee_rate_bps": _decimal(rate * 10**4),
            "price": _decimal(price), "status": "MATCHED", "match_time": str(int(time.time())),
            "outcome": "Yes", "owner": self.api_key, "trader_side": "TAKER",
            "maker_orders": [{"order_id": f"0xbook{self.counter}", "owner": "someone-else",
                              "maker_address": OTHER_ADDRESS, "matched_amount": _decimal(shares),
                              "fee_rate_bps": "0", "price": _decimal(price), "asset_id": o["token"],
                              "outcome": "Yes"}]})
        self.pay(tid, o, shares, price, fee)
        self.push_trade(self.trades[-1])

    def pay(self, tid, o, shares, price, fee):
        """The account pays for what it bought and is paid for what it sold, less the fee."""
        buy = o["side"] == "BUY"
        self.charged.append((tid, fee))
        self.paid.setdefault(tid, []).append((o["token"], buy, shares, price, fee))
        if self.cash is not None:
            self.cash += (-price * shares if buy else price * shares) - fee
        self.holdings[o["token"]] = self.holdings.get(o["token"], 0) + (shares if buy else -shares)

    # ---- test-side helpers

    def fund(self, amount):
        """The account's collateral balance (a decimal text or number): money is checked from now on."""
        self.cash = Fraction(str(amount))

    def account(self):
        """The balance, holdings and fees as floats, for the test to compare."""
        return {"cash": None if self.cash is None else float(self.cash),
                "holdings": {t: float(v) for t, v in self.holdings.items() if v},
                "fees": [[tid, float(fee)] for tid, fee in self.charged],
                "settled": [[t, float(p), float(n)] for t, p, n in self.settled]}

    def set_book(self, token, bids, asks):
        """The book orders cross: (price, size) pairs as texts or numbers."""
        self.books[str(token)] = book_sides(bids, asks)

    def set_fee_rate(self, token, rate, exponent=1, at=None):
        """The market charges takers ``rate`` (a fraction, e.g. "0.03") from unix time ``at`` on (now when None)."""
        start = time.time() if at is None else at
        entries = [e for e in self.fee_rates.get(str(token), []) if e[0] is None or e[0] < start]
        self.fee_rates[str(token)] = entries + [(start, Fraction(str(rate)), exponent)]

    def change_tick_size(self, token, tick_size, ms):
        """The market's tick size changes now; returns the market channel's message for it."""
        old = {**self.default_rules, **self.rules.get(str(token), {})}["tick_size"]
        self.set_rules(token, tick_size=tick_size)
        return tick_size_change_message(token, old, tick_size, ms)

    def resolve(self, winner, tokens, ms):
        """The market of ``tokens`` resolves to ``winner``: its open orders are cancelled, each share held
        pays 1 (the winner's) or 0 into the balance. Returns the market channel's message for it."""
        tokens = [str(t) for t in tokens]
        for o in self.orders.values():
            if o["open"] and o["token"] in tokens:
                o["open"] = False
                o["cancelled"] = True
                self.push_order(o, "CANCELLATION")
        for t in tokens:
            shares = self.holdings.pop(t, Fraction(0))
            payout = Fraction(int(t == str(winner)))
            if shares:
                self.settled.append((t, payout, shares))
                if self.cash is not None:
                    self.cash += shares * payout
            self.books.pop(t, None)
        return market_resolved_message(winner, tokens, ms)

    def fill(self, order_id, size, *, trade_id=None, maker=False, match_time=None, outcome="Yes", push=True,
             complement=None, push_rate=False, levels=None):
        """Records a trade that fills `size` of one of our orders: as the taker, or (``maker``) as a resting
        order someone else's order took (see fill_makers). ``push_rate``: the push carries fee_rate_bps.
        ``levels``: the taker walked the book, matching other accounts' orders ((price, size) or (price, size,
        token) each, `size` their sum): one maker entry each at its own price (a maker on the complementary
        token states its token's price p, 1 - p for ours); the top level gives the first level's price, the
        account pays each level's price and the fee on the size-weighted price."""
        if maker:
            return self.fill_makers([(order_id, size)], trade_id=trade_id, match_time=match_time, outcome=outcome,
                                    push=push, complement=complement)
        o = self.orders[order_id]
        o["filled"] += size
        o["open"] = o["open"] and o["filled"] < o["size"] - 1e-9
        self.counter += 1
        tid = trade_id if trade_id is not None else f"trade-{self.counter}"
        t = match_time if match_time is not None else str(int(time.time()))
        rate, _ = self.fee_rate(o["token"])
        shares, price = Fraction(str(size)), Fraction(str(o["price"]))
        makers, paid, top = [], Fraction(0), price
        for n, level in enumerate(levels or []):
            level_price, level_size = Fraction(str(level[0])), Fraction(str(level[1]))
            token = str(level[2]) if len(level) > 2 else o["token"]
            mine = level_price if token == o["token"] else 1 - level_price
            makers.append({"order_id": f"0xlevel{self.counter}-{n}", "owner": "someone-else",
                           "maker_address": OTHER_ADDRESS, "matched_amount": _decimal(level_size),
                           "fee_rate_bps": "0", "price": _decimal(level_price), "asset_id": token,
                           "outcome": outcome if token == o["token"] else ("No" if outcome == "Yes" else "Yes")})
            top = mine if n == 0 else top
            paid += mine * level_size
        if makers:
            price = paid / shares
        trade = {"id": tid, "taker_order_id": order_id, "market": condition_of(o["token"]), "asset_id": o["token"],
                 "side": o["side"], "size": str(size), "fee_rate_bps": _decimal(rate * 10**4),
                 "price": _decimal(top) if makers else str(o["price"]), "status": "MATCHED", "match_time": t,
                 "last_update": t, "outcome": outcome, "bucket_index": 0, "owner": self.api_key,
                 "maker_address": self.our_address(), "transaction_hash": "", "trader_side": "TAKER",
                 "maker_orders": makers}
        self.trades.append(trade)
        if push_rate:
            self.rate_pushed.add(tid)
        self.pay(tid, o, shares, price, self.taker_fee(o["token"], shares, price))
        if push:
            self.push_trade(trade)
        return trade

    def fill_makers(self, fills, *, trade_id=None, match_time=None, outcome="Yes", push=True, complement=None,
                    others=True):
        """One trade in which someone else's order took resting orders of ours, each of `fills` ((order id,
        size), ...) for its size at its own price; makers pay no fee. Listed as GET /data/trades shows a
        maker's trade: the top level is the taker's (its order, token, side, price, size, fee rate), each
        maker order has its entry (order_id, owner, maker_address, matched_amount, fee_rate_bps, price,
        asset_id, outcome: no side). On the makers' own token the taker took the other side at the first
        maker's price; with ``complement`` (the market's other token) the taker traded that token on the same
        side at 1 - p, the venue minting a pair for two buys or merging one for two sells. ``others``: an
        entry of another account's order comes first."""
        self.counter += 1
        tid = trade_id if trade_id is not None else f"trade-{self.counter}"
        t = match_time if match_time is not None else str(int(time.time()))
        first = self.orders[fills[0][0]]
        price0 = Fraction(str(first["price"]))
        if complement is None:
            token, side, price = first["token"], "SELL" if first["side"] == "BUY" else "BUY", price0
            taker_outcome = outcome
        else:
            token, side, price = str(complement), first["side"], 1 - price0
            taker_outcome = "No" if outcome == "Yes" else "Yes"
        entries = []
        if others:
            entries.append({"order_id": f"0xsomeone-else{self.counter}", "owner": "someone-else",
                            "maker_address": OTHER_ADDRESS, "matched_amount": "1", "fee_rate_bps": "0",
                            "price": _decimal(price0), "asset_id": first["token"], "outcome": outcome})
        for oid, size in fills:
            o = self.orders[oid]
            o["filled"] += size
            o["open"] = o["open"] and o["filled"] < o["size"] - 1e-9
            entries.append({"order_id": oid, "owner": self.api_key, "maker_address": self.our_address(),
                            "matched_amount": _decimal(Fraction(str(size))), "fee_rate_bps": "0",
                            "price": _decimal(Fraction(str(o["price"]))), "asset_id": o["token"],
                            "outcome": outcome})
            self.pay(tid, o, Fraction(str(size)), Fraction(str(o["price"])), Fraction(0))
        total = sum(Fraction(e["matched_amount"]) for e in entries)
        rate, _ = self.fee_rate(token)
        trade = {"id": tid, "taker_order_id": f"0xtaker{self.counter}", "market": condition_of(token),
                 "asset_id": token,
                 "side": side, "size": _decimal(total), "fee_rate_bps": _decimal(rate * 10**4),
                 "price": _decimal(price), "status": "MATCHED", "match_time": t, "last_update": t,
                 "outcome": taker_outcome, "bucket_index": 0, "owner": "someone-else",
                 "maker_address": OTHER_ADDRESS, "transaction_hash": "", "trader_side": "MAKER",
                 "maker_orders": entries}
        self.trades.append(trade)
        if push:
            self.push_trade(trade)
        return trade

    def add_trade(self, trade, push=True):
        self.trades.append(trade)
        if push:
            self.push_trade(trade)

    def fail_fill_reads(self, n):
        """The next ``n`` trade list reads (GET /data/trades) fail with a 500."""
        self.fill_reads_failing = n

    def fail_trade(self, trade_id):
        """The trade failed on chain: listed FAILED from now on, its FAILED status pushed, and the balance and
        holdings as if it never happened (its fee refunded)."""
        for t in self.trades:
            if t.get("id") == trade_id:
                undo = self.paid.pop(trade_id, []) if t.get("status") != "FAILED" else []
                if undo:
                    self.charged = [c for c in self.charged if c[0] != trade_id]
                for token, buy, shares, price, fee in undo:
                    if self.cash is not None:
                        self.cash -= (-price * shares if buy else price * shares) - fee
                    self.holdings[token] = self.holdings.get(token, 0) - (shares if buy else -shares)
                t["status"] = "FAILED"
                self.push_trade(t)
                return t
        raise KeyError(trade_id)

    def confirm_trade(self, trade_id):
        """The trade reached finality on chain: listed CONFIRMED from now on, and that status pushed."""
        for t in self.trades:
            if t.get("id") == trade_id:
                t["status"] = "CONFIRMED"
                self.push_trade(t)
                return t
        raise KeyError(trade_id)

    def venue_cancel(self, order_id):
        """The venue cancels one of our orders on its own (a self-trade guard, a market halt): closed, and its
        CANCELLATION pushed."""
        o = self.orders[order_id]
        o["open"] = False
        o["cancelled"] = True
        self.push_order(o, "CANCELLATION")

    def drop_user_channel(self):
        """Every user channel connection is cut without a close frame."""
        self.user.drop()

    def hold_user_subscriptions(self, on=True):
        """On: the user channel answers new subscriptions but sends them nothing until turned off."""
        self.user.hold(on)

    def user_channel(self):
        """The user channel's connections: subscribed now, subscriptions asked, refused."""
        return {"subscribed": self.user.subscribed(), "subscriptions": self.user.subscriptions,
                "refused": self.user.refused}

    def apply_then(self, answer):
        """The next order that passes is placed, then answered with `answer` (a reply())."""
        self.after_apply.append(answer)

    def set_version(self, version):
        """The venue moves to another order version (GET /version names it)."""
        self.version = version

    def set_rules(self, token, **rules):
        """A market's own tick_size / min_order_size (texts), as its book shows them."""
        self.rules.setdefault(str(token), {}).update(rules)

    def set_positions(self, positions):
        self.positions = positions

    def set_scoring(self, order_id, value):
        self.scoring[order_id] = value

    def set_balance(self, key, balance, allowance):
        self.balances[key] = (balance, allowance)

    def fail_order_reads(self, n):
        """The next ``n`` order reads (GET /data/order/{id} and /data/orders) fail with a 500."""
        self.order_reads_failing = n

    def order_ids(self):
        """The ids of every order the account placed, oldest first."""
        return list(self.orders)

    def order_state(self, order_id):
        o = self.orders.get(order_id)
        return None if o is None else {k: str(v) if isinstance(v, Fraction) else v for k, v in o.items()}
