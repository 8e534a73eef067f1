"""Errors by kind: each library error raises a class of its own that still
derives from the built-in exception its kind always raised, with the message
unchanged."""
import gc
import pickle

import pytest

import _zorvane as z
import zorvane
from fakes.kit import hub, reply

L, Y, BUY = z.Side.Long, z.Side.Yes, z.OrderSide.Buy

# class, the built-in exceptions existing handlers catch it by
HIERARCHY = [
    (zorvane.RiskError, (ValueError,)),
    (zorvane.ConfigError, (ValueError,)),
    (zorvane.VenueError, (RuntimeError,)),
    (zorvane.OrderError, (RuntimeError,)),
    (zorvane.OrderOutcomeUnknownError, (RuntimeError, zorvane.VenueError, zorvane.OrderError)),
    (zorvane.MarketNotFoundError, (KeyError, LookupError, zorvane.VenueError, RuntimeError)),
    (zorvane.AuthError, (PermissionError, OSError, zorvane.VenueError, RuntimeError)),
    (zorvane.InternalError, (RuntimeError,)),
]


@pytest.mark.parametrize("cls,bases", HIERARCHY, ids=lambda v: getattr(v, "__name__", ""))
def test_each_kind_is_its_builtin_too(cls, bases):
    assert issubclass(cls, zorvane.ZorvaneError) and issubclass(cls, bases)
    assert (cls.__module__, cls.__qualname__) == ("zorvane", cls.__name__)
    assert getattr(z, "_" + cls.__name__) is cls and cls.__doc__
    assert not issubclass(cls, z.PanicException) if hasattr(z, "PanicException") else True
    # names the public package exports, so pickling finds them
    e = pickle.loads(pickle.dumps(cls("text")))
    assert type(e) is cls and e.args == ("text",)


def test_private_classes_stay_out_of_all():
    assert not [n for n in z.__all__ if n.startswith("_")]
    assert set(zorvane.errors.__all__) <= set(zorvane.__all__)


def paper(**risk):
    return z.Engine(risk_config=z.RiskConfig(dedup_window_ms=0, **risk))


def refused_by_risk():
    paper(max_order_size=1.0).submit_order(z.OrderRequest("m", Y, BUY, 5.0, 0.5))


def kill_switch():
    e = paper()
    e.activate_kill_switch("halt")
    e.submit_order(z.OrderRequest("m", Y, BUY, 1.0, 0.5))


def paper_cancel_unknown():
    paper().cancel("no-such-order")


@pytest.mark.parametrize("call,cls,builtin,message", [
    (refused_by_risk, zorvane.RiskError, ValueError, "risk violation: invalid size: 5 (must be > 0 and <= 1)"),
    (kill_switch, zorvane.RiskError, ValueError, "risk violation: kill switch active: halt"),
    (paper_cancel_unknown, zorvane.OrderError, RuntimeError, "order error: order not found: no-such-order"),
])
def test_engine_errors_by_kind(call, cls, builtin, message):
    with pytest.raises(builtin) as info:
        call()
    assert type(info.value) is cls
    if message is not None:
        assert str(info.value) == message


def test_argument_errors_stay_builtin():
    # a bad argument value to a computation is the caller's ValueError, not a library error kind
    with pytest.raises(ValueError) as info:
        z.Quote(0.6, 0.4, 1.0)
    assert type(info.value) is ValueError


def feed(feed_type, **kw):
    z.Engine().start_feed("f", feed_type, **kw)


# Every refused setting: a ConfigError, still caught as ValueError, its text unchanged.
REFUSED_SETTINGS = [
    ("exchange type", lambda: z.Engine(exchange_type="nope"), "unknown exchange type: nope (valid exchange types: "),
    ("added exchange type", lambda: z.Engine().add_exchange("nope"), "unknown exchange type: nope"),
    ("exchange added twice", lambda: z.Engine().add_exchange("paper"), "paper exchange already registered"),
    ("fill model", lambda: z.Engine(exchange_type="book_sim", fill_model="nope"), 'unknown fill_model: "nope"'),
    ("paper fee rate", lambda: z.Engine(paper_fee_rate=-1.0), "validation error: maker_fee_rate must be non-negative"),
    ("partial fill ratio", lambda: z.Engine(paper_partial_fill_ratio=0.0), "paper_partial_fill_ratio must be in"),
    ("missing credential", lambda: z.Engine(exchange_type="hyperliquid"), "hyperliquid requires private_key"),
    ("feed type", lambda: feed("nope"), "unknown feed type: nope (valid feed types: "),
    ("config_json key", lambda: feed("manifold", config_json='{"bogus": 1}'), "manifold feed: unknown config_json key"),
    ("config_json text", lambda: feed("manifold", config_json="{"), "invalid config_json for manifold feed"),
    ("feed without its settings", lambda: feed("manifold"), "manifold feed requires config_json parameter"),
    ("risk limit", lambda: z.RiskConfig(max_order_size=-1), "max_order_size must be positive and finite"),
    ("risk rate", lambda: z.RiskConfig(rate_limit_burst=0), "rate_limit_burst must be positive"),
    ("risk price band", lambda: z.RiskConfig(price_min=0.9, price_max=0.1), "price_min (0.9) must be less than"),
    ("collector markets", lambda: z.Collector(z.CollectorConfig(market_ids=[], db_path=":memory:")).start(),
     "market_ids must not be empty"),
    ("collector exchange", lambda: z.CollectorConfig(["m"], exchange="nope"),
     "exchange must be one of polymarket, kalshi, not 'nope'"),
    ("collector exchange by case", lambda: z.CollectorConfig(["m"], exchange="Kalshi"),
     "exchange must be one of polymarket, kalshi, not 'Kalshi'"),
    ("collector exchange assigned", lambda: setattr(z.CollectorConfig(["m"]), "exchange", "binance"),
     "exchange must be one of polymarket, kalshi, not 'binance'"),
    ("collector exchange restored", lambda: z._restore("CollectorConfig", {
        **z._fields(z.CollectorConfig(["m"])), "exchange": ""}), "exchange must be one of polymarket, kalshi"),
    ("parquet collector exchange", lambda: zorvane.ParquetCollector(["m"], "unused-dir", exchange="nope"),
     "exchange must be one of polymarket, kalshi, not 'nope'"),
]


def test_collector_exchanges_come_from_one_table():
    assert z._collector_exchanges() == ["polymarket", "kalshi"]
    for name in z._collector_exchanges():
        cfg = z.CollectorConfig(["m"], exchange=name)
        assert cfg.exchange == name
    assert z.CollectorConfig(["m"]).exchange == z._collector_exchanges()[0]
    cfg = z.CollectorConfig(["m"], exchange="kalshi")
    with pytest.raises(zorvane.ConfigError):
        cfg.exchange = "nope"
    assert cfg.exchange == "kalshi"  # a refused assignment changes nothing


@pytest.mark.parametrize("call,start", [c[1:] for c in REFUSED_SETTINGS], ids=[c[0] for c in REFUSED_SETTINGS])
def test_refused_settings_are_config_errors(call, start):
    with pytest.raises(zorvane.ConfigError) as info:
        call()
    assert isinstance(info.value, ValueError)  # existing handlers still catch it
    assert str(info.value).startswith(start), str(info.value)


# --- a live venue (the loopback Alpaca fake) ------------------------------------------

KEY, SECRET = "AKTESTKEY", "alpaca-secret-123"
RISK = z.RiskConfig(max_position_per_market=1e6, max_portfolio_notional=1e12, max_order_size=1e6,
                    dedup_window_ms=0, price_min=1e-9, price_max=1e9)


@pytest.fixture
def alpaca():
    gc.collect()  # an earlier test's engine cancels its orders when collected
    m = hub().mount("alpaca", "fakes.alpaca:FakeAlpaca", key_id=KEY, secret=SECRET)
    m.reset()
    return m


def alpaca_engine(fake):
    return z.Engine(risk_config=RISK, exchange_type="alpaca", exchange_key=KEY, exchange_secret=SECRET,
                    api_url=fake.url)


def test_venue_refusal_is_a_venue_error(alpaca):
    e = alpaca_engine(alpaca)
    alpaca.script("POST", "/v2/orders", reply(502, body="bad gateway"))
    with pytest.raises(RuntimeError) as info:
        e.submit_order(z.OrderRequest("AAPL", L, BUY, 10.0, 187.5))
    assert type(info.value) is zorvane.VenueError
    assert str(info.value).startswith("exchange error: ")


def test_unknown_outcome_has_its_own_class(alpaca):
    e = alpaca_engine(alpaca)
    alpaca.call("apply_then", reply(503))
    alpaca.script("GET", "/v2/orders:by_client_order_id", reply(500, body="busy"))
    with pytest.raises(zorvane.VenueError) as info:
        e.submit_order(z.OrderRequest("AAPL", L, BUY, 10.0, 187.5))
    assert type(info.value) is zorvane.OrderOutcomeUnknownError
    assert isinstance(info.value, zorvane.OrderError) and isinstance(info.value, RuntimeError)
    assert "order outcome unknown" in str(info.value)
    # the order is held open, not treated as a rejection
    assert len(e.open_orders()) == 1


def test_quotes_failure_keeps_its_kind_and_order_ids():
    e = paper(max_order_size=1.0)
    with pytest.raises(zorvane.RiskError) as info:
        e.submit_quotes("m", [z.Quote(0.4, 0.6, 5.0)], Y)
    assert info.value.order_ids == []


# --- every live venue refusing credentials or not knowing the market ------------------

# venue -> the path its order placement posts to, on its fake
ORDER_PATHS = {"alpaca": "/v2/orders", "coinbase": "/orders", "ibkr": "/iserver/account/{acct}/orders",
               "kalshi": "/portfolio/events/orders", "polymarket": "/order", "hyperliquid": "/exchange",
               "limitless": "/orders", "robinhood": "/crypto/trading/orders/"}
REFUSALS = [(401, zorvane.AuthError, PermissionError), (403, zorvane.AuthError, PermissionError),
            (404, zorvane.MarketNotFoundError, KeyError)]


@pytest.mark.parametrize("status,cls,builtin", REFUSALS, ids=[str(r[0]) for r in REFUSALS])
@pytest.mark.parametrize("name", sorted(ORDER_PATHS))
def test_venue_refusals_by_kind(name, status, cls, builtin):
    import test_bulk_cancels as bc
    import test_ibkr
    gc.collect()
    venue = bc.VENUES[name]
    fake = venue.mount()
    e = venue.engine(fake)
    path = ORDER_PATHS[name].format(acct=test_ibkr.ACCT)
    if name == "hyperliquid" and status == 404:
        pytest.skip("hyperliquid posts every order to one endpoint, whatever the market")
    # (kalshi: a 404 of its event orders endpoint sends the order to the older one)
    for p in [path] + (["/portfolio/orders"] if name == "kalshi" else []):
        fake.script("POST", p, *[reply(status, {"error": "refused"}) for _ in range(8)])
    with pytest.raises(cls) as info:
        e.submit_order(venue.order())
    err = info.value
    # still what existing handlers catch: the venue error it always was, and the builtin of its kind
    assert isinstance(err, zorvane.VenueError) and isinstance(err, RuntimeError) and isinstance(err, builtin)
    assert str(err).startswith("exchange error: ") and str(status) in str(err)  # the text is unchanged
    assert not isinstance(err, zorvane.OrderOutcomeUnknownError)
    assert e.open_orders() == []  # a refusal, not an unknown outcome
