"""A market's venue terms as a run knows them: a backtest warns once of each
market whose terms it does not know and lists them in the result (it then
assumes the venue's defaults), and a strategy reads the terms in force
(tick, minimum size, fee model, resolved) to round to the venue's grid."""
import logging
import math

import pytest

import zorvane as z

pd = pytest.importorskip("pandas")

T = 1_767_225_600.0
BUY = z.OrderSide.Buy


def frame(markets=("m",), seconds=30):
    rows = [(T + i, m, "snapshot", side, p, 50.0) for i in range(seconds) for m in markets
            for side, p in (("bid", 0.45), ("ask", 0.55))]
    return pd.DataFrame(rows, columns=["ts", "market", "kind", "side", "price", "size"])


class Once(z.Strategy):
    """One resting buy of 2 at 0.455 per market (off a 0.01 tick, under a minimum of 5); keeps its events."""

    def __init__(self):
        self.events = []

    def on_book(self, market_id, book):
        if not any(e.market_id == market_id for e in self.events):
            self.engine.submit_order(z.OrderRequest(market_id, z.Side.Yes, BUY, 2.0, 0.455))

    def on_order(self, event):
        self.events.append(event)


PM_RULES = {"tick_size": 0.01, "min_size": 5.0}
CASES = {
    # venue, market_rules, fees, what the warning says (None: no warning), order accepted
    "polymarket, nothing known": ("polymarket", None, None,
                                  ["order rules are not known", "not checked against a tick size or minimum size",
                                   "fee rate is not known", "default rate 0.05"], True),
    "polymarket, rules without a rate": ("polymarket", PM_RULES, None, ["fee rate is not known"], False),
    "polymarket, rules and a rate": ("polymarket", {**PM_RULES, "fee_rate": 0.0}, None, None, False),
    "polymarket, rules and fees given": ("polymarket", PM_RULES, "polymarket", None, False),
    "kalshi, nothing known": ("kalshi", None, None, ["venue-wide checks", "default rate 0.07"], True),
    "no venue": (None, None, None, None, True),
}


@pytest.mark.parametrize("venue, rules, fees, said, accepted", CASES.values(), ids=CASES.keys())
def test_unknown_terms_are_warned_once_and_listed(caplog, venue, rules, fees, said, accepted):
    s = Once()
    with caplog.at_level(logging.WARNING, logger="zorvane.backtest"):
        result = z.backtest(s, frame(("m", "n")), venue=venue, fees=fees,
                            market_rules=None if rules is None else {"m": rules, "n": {**PM_RULES, "fee_rate": 0.0}})
    warned = [r.getMessage() for r in caplog.records if "result.unknown_terms" in r.getMessage()]
    n_known = rules is not None or venue is None  # n has its terms whenever m's are given
    if said is None:
        assert warned == [] and result.unknown_terms == ([] if n_known else ["m", "n"])
    else:
        expected = ["m"] if n_known else ["m", "n"]
        assert result.unknown_terms == expected
        assert len(warned) == len(expected)  # once per market, however many events
        assert all(part in warned[0] for part in said) and "market m on " + venue in warned[0]
    m_events = [e.kind for e in s.events if e.market_id == "m"]
    assert m_events[0] == ("accepted" if accepted else "refused")


class FirstTerms(z.Strategy):
    """The terms of each market as first read."""

    def __init__(self):
        self.terms = {}

    def on_book(self, market_id, book):
        self.terms.setdefault(market_id, self.market_terms(market_id))


# venue, market m's rules, fees, engine settings -> m's (rules_known, fee_known)
PARTS = {
    "polymarket, nothing known": ("polymarket", None, None, {}, (False, False)),
    "polymarket, rules without a rate": ("polymarket", PM_RULES, None, {}, (True, False)),
    "polymarket, a rate without rules": ("polymarket", {"fee_rate": 0.01}, None, {}, (False, True)),
    "polymarket, rules and a rate": ("polymarket", {**PM_RULES, "fee_rate": 0.0}, None, {}, (True, True)),
    "polymarket, rules and fees given": ("polymarket", PM_RULES, "polymarket", {}, (True, True)),
    "polymarket, the engine's flat rates": ("polymarket", PM_RULES, None, {"paper_fee_rate": 0.0}, (True, True)),
    "kalshi, nothing known": ("kalshi", None, None, {}, (False, False)),
}


@pytest.mark.parametrize("venue, rules, fees, settings, parts", PARTS.values(), ids=PARTS.keys())
def test_known_is_every_part_known_as_unknown_terms_says(venue, rules, fees, settings, parts):
    s = FirstTerms()
    result = z.backtest(s, frame(("m",)), venue=venue, fees=fees, market_rules=None if rules is None else {"m": rules},
                        **settings)
    t = s.terms["m"]
    assert (t.rules_known, t.fee_known) == parts
    assert t.known == all(parts) == ("m" not in result.unknown_terms)


def test_terms_made_by_hand_keep_known_whole():
    args = ("m", "kalshi", "kalshi", True, 0.01, 1.0, False, (), None, False, T)
    assert (z.MarketTerms(*args).known, z.MarketTerms(*args).rules_known) == (True, True)
    t = z.MarketTerms(*args, fee_known=False)
    assert (t.known, t.rules_known, t.fee_known) == (False, True, False)


class Reader(z.Strategy):
    """Reads the terms in force at each book; quotes a bid rounded to the grid."""

    def __init__(self):
        self.seen = {}
        self.prices = []

    def on_book(self, market_id, book):
        terms = self.market_terms(market_id)
        self.seen[round(self.now - T)] = terms
        if not terms.resolved:
            price = terms.round_price(0.4567, "buy")
            self.prices.append(price)
            self.engine.submit_order(z.OrderRequest(market_id, z.Side.Yes, BUY, 5.0, price))


def test_a_strategy_reads_the_terms_in_force_and_rounds_to_the_grid():
    s = Reader()
    rules = [{"tick_size": 0.01, "min_size": 5.0, "fee_rate": 0.03}, {"tick_size": 0.001, "time": T + 10}]
    result = z.backtest(s, frame(seconds=30), venue="polymarket", market_rules={"m": rules},
                        resolutions={"m": (T + 20.5, 0.0)})
    early, late, after = s.seen[5], s.seen[15], s.seen[25]
    assert (early.venue, early.exchange, early.known, early.tick_size, early.min_size) == (
        "polymarket", "book_sim", True, 0.01, 5.0)
    assert early.fee_model is not None and (early.fee_model["kind"], early.fee_model["taker"]) == ("curve", 0.03)
    assert late.tick_size == 0.001 and not late.resolved
    assert after.resolved and after.time == T + 25
    # every order was on the grid in force: none refused before the resolution
    assert set(s.prices) == {0.45, 0.456} and result.refused == {}
    assert result.unknown_terms == []


def test_terms_not_known_read_as_not_known():
    seen = []

    class Look(z.Strategy):
        def on_book(self, market_id, book):
            seen.append(self.market_terms(market_id))
            self.stop()

    z.backtest(Look(), frame(), venue="polymarket")
    (t,) = seen
    assert (t.known, t.tick_size, t.min_size, t.price_ranges, t.resolved) == (False, None, None, (), False)
    assert t.fee_model is not None and t.fee_model["taker"] == 0.05  # the venue's default, as charged
    assert t.round_price(0.4567, "buy") == 0.4567  # no grid known: as given


GRID = [(0.0, 0.1, 0.001), (0.1, 0.9, 0.01), (0.9, 1.0, 0.001)]  # Kalshi's tapered deci-cent grid


@pytest.mark.parametrize("price, side, expected", [
    (0.4567, "buy", 0.45), (0.4567, "sell", 0.46), (0.45, "sell", 0.45), (0.0567, "buy", 0.056),
    (0.9567, "sell", 0.957), (0.07 + 1e-12, "sell", 0.07),  # float noise is on the grid
])
def test_round_price_follows_the_grid_piece_by_piece(price, side, expected):
    t = z.MarketTerms("m", "kalshi", "kalshi", True, 0.001, 1.0, False, tuple(GRID), None, False, T)
    assert t.round_price(price, side) == expected


@pytest.mark.parametrize("args, error", [((0.5, "bid"), "side must be 'buy' or 'sell'"),
                                         ((math.nan, "buy"), "price must be a finite number")])
def test_round_price_refuses_bad_arguments(args, error):
    t = z.MarketTerms("m", "paper", None, False, None, None, None, (), None, False, T)
    with pytest.raises(ValueError, match=error):
        t.round_price(*args)


def test_market_terms_needs_a_running_engine():
    with pytest.raises(RuntimeError, match="while the strategy runs"):
        z.Strategy().market_terms("m")


KALSHI_KEY_ID = "0d6f1e0c-terms-key"
TICKER = "KXTERMS-26DEC16-T50"


@pytest.fixture
def kalshi_engine():
    """A live engine on the loopback Kalshi fake (a tapered grid for TICKER) and the fake."""
    pytest.importorskip("cryptography")
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import rsa

    from fakes.kit import hub

    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption()).decode()
    public = key.public_key().public_bytes(serialization.Encoding.PEM,
                                           serialization.PublicFormat.SubjectPublicKeyInfo).decode()
    ks = hub().mount("kalshi", "fakes.kalshi:FakeKalshi", key_id=KALSHI_KEY_ID, public_pem=public)
    ks.reset(key_id=KALSHI_KEY_ID, public_pem=public)
    ks.call("set_market", TICKER, structure="tapered_deci_cent")
    e = z.Engine(exchange_type="kalshi", api_url=ks.url, exchange_key=KALSHI_KEY_ID, password=pem,
                 risk_config=z.RiskConfig(dedup_window_ms=0))
    try:
        yield e, ks
    finally:
        e.close()


def test_live_kalshi_terms_and_a_settled_market_closed_before_sending(kalshi_engine):
    e, ks = kalshi_engine
    s = z.Strategy()
    s.engine = e
    terms = s.market_terms(TICKER)
    # The market's grid as the venue gives it: tenths of a cent below 0.10 and above 0.90, cents between.
    assert (terms.exchange, terms.venue, terms.known, terms.tick_size, terms.min_size, terms.fractional) == (
        "kalshi", "kalshi", True, 0.001, 1.0, False)
    assert terms.round_price(0.4567, "buy") == 0.45 and terms.round_price(0.0567, "sell") == 0.057
    assert terms.fee_model is not None and terms.fee_model["taker"] == 0.07 and not terms.resolved
    # Settled (the venue reported it): the next order is refused with the venue's text, never sent.
    e._settle_market(TICKER, 1.0, T)
    sent = len(ks.requests("POST"))
    with pytest.raises(z.VenueError) as got:
        e.submit_order(z.OrderRequest(TICKER, z.Side.Yes, BUY, 1.0, 0.45))
    # refused by the venue's rule before sending: no HTTP answer to quote
    assert str(got.value) == (f'exchange error: kalshi order refused before sending: market {TICKER} has resolved, '
                              'and the venue takes no new orders in a resolved market')
    assert len(ks.requests("POST")) == sent and s.market_terms(TICKER).resolved


class Taker(z.Strategy):
    """One buy of 10 at the ask (0.55): a taker fill; keeps its fills."""

    def __init__(self):
        self.fills = []

    def on_book(self, market_id, book):
        if not self.fills and not self.engine.open_orders():
            self.engine.submit_order(z.OrderRequest(market_id, z.Side.Yes, BUY, 10.0, 0.55, post_only=False))

    def on_fill(self, fill):
        self.fills.append(fill)


# A Polymarket market's fee curve is its published rate and exponent ("fd" {"r", "e"}:
# https://docs.polymarket.com/api-reference/markets/get-clob-market-info): fee = shares * rate *
# (p * (1 - p)) ** exponent, floored to 0.00001, the live client's formula (one table, sim/fees.hpp).
@pytest.mark.parametrize("rules, fee", [
    ({"fee_rate": 0.25, "fee_exponent": 2}, 0.15314),  # 10 * 0.25 * 0.2475^2 = 0.153140625
    ({"fee_rate": 0.25, "fee_exponent": 1}, 0.61875),  # 10 * 0.25 * 0.2475
    ({"fee_rate": 0.25}, 0.61875),                     # no exponent given: the venue schedule's (1)
])
def test_a_markets_fee_exponent_is_charged_in_a_backtest(rules, fee):
    s = Taker()
    z.backtest(s, frame(), venue="polymarket", market_rules={"m": {**PM_RULES, **rules}})
    [f] = s.fills
    assert (f.size, f.price, f.is_maker) == (10.0, 0.55, False)
    assert f.fee == pytest.approx(fee, abs=1e-12)


@pytest.mark.parametrize("exponent", [-1, float("nan"), "2"])
def test_a_fee_exponent_that_is_not_a_number_of_at_least_0_is_refused(exponent):
    with pytest.raises(ValueError, match=r"market_rules\['m'\]\[0\]\['fee_exponent'\] must be a finite number"):
        z.backtest(Taker(), frame(), venue="polymarket",
                   market_rules={"m": {"fee_rate": 0.1, "fee_exponent": exponent}})
