"""Chaos on the venues' private streams: run after run (seeded) a venue fake
fills the account's resting order while its stream is cut at a random point,
a push goes missing (the venue says it again, or the REST reconciliation
finds it) and, on Polymarket, a trade booked as a fill later FAILS. At the
end of every run no fill is lost or doubled, and the engine's position, fills
and cash flow equal the venue fake's own ledger for that market.

The runs share one engine and one venue fake (a reconnection waits a second
before it dials again, so each run cannot have its own): each run trades its
own market, and the ledger is compared market by market and for the account's
cash as it moved during the run."""
import math
import os
import random
import sqlite3
import time
from fractions import Fraction

import pytest

import _zorvane as z
from fakes.kit import hub
from helpers import until
from test_polymarket import ADDRESS, API_KEY, KEY, PASSPHRASE, SECRET, WALLET, req

BUY = z.OrderSide.Buy
RATE = "0.03"
FUNDS = "100000"
BASE_TOKEN = 71321045679252212594626385532706912750332728571942532289631379312455583992563


def pm_fee(shares, price, exponent=1):
    """Polymarket's taker fee: shares x rate x (p(1 - p))^exponent, floored to 0.00001 USDC (the market's
    exponent its published fee curve's "fd.e")."""
    p = Fraction(price)
    raw = Fraction(shares) * Fraction(RATE) * (p * (1 - p)) ** exponent
    return Fraction(raw.numerator * 10**5 // raw.denominator, 10**5)


def booked(db):
    """The journal: {fill id: (market, order side, price, size, fee)} and the ids reversed; every fill id once."""
    con = sqlite3.connect(db)
    try:
        rows = con.execute("SELECT fill_id, market_id, side, price, size, fee FROM fills").fetchall()
        reversed_ids = [r[0] for r in con.execute("SELECT fill_id FROM fill_reversals")]
    finally:
        con.close()
    ids = [r[0] for r in rows]
    assert len(ids) == len(set(ids)), "a fill journalled twice"
    assert len(reversed_ids) == len(set(reversed_ids)), "a fill reversed twice"
    return {r[0]: r[1:] for r in rows}, set(reversed_ids)


@pytest.fixture
def pm():
    m = hub().mount("polymarket", "fakes.polymarket:FakePolymarket", aliases=["polymarket_data"],
                    api_key=API_KEY, secret=SECRET, passphrase=PASSPHRASE)
    m.reset(api_key=API_KEY, secret=SECRET, passphrase=PASSPHRASE, version=2)
    m.call("fund", FUNDS)
    return m


def test_a_failure_missed_on_the_stream_reverses_the_fill_when_the_reconciliation_lists_it(pm, tmp_path):
    """Booked from the push, then the channel drops and the trade FAILS while it
    is down: the reconnection's listing shows the trade FAILED, and the fill is
    booked back once, however often the listing shows it."""
    db = str(tmp_path / "live.db")
    e = z.Engine(exchange_type="polymarket", clob_url=pm.url, exchange_key=API_KEY, exchange_secret=SECRET,
                 exchange_passphrase=PASSPHRASE, private_key=KEY, db_path=db)
    token = str(BASE_TOKEN)
    pm.call("set_fee_rate", token, RATE)
    until(lambda: (e._venue_stream() or {}).get("streaming"), "the user channel")
    e.poll_fills()
    oid = e.submit_order(req(size=10.0, price=0.4, token=token, post_only=True))
    kept = pm.call("fill", oid, 6.0, match_time=f"{time.time():.6f}")
    lost = pm.call("fill", oid, 4.0, match_time=f"{time.time():.6f}")
    until(lambda: sum(p.size for p in e.positions()) == 10.0, "both fills", step=e._take_pushed)
    pm.call("drop_user_channel")
    pm.call("fail_trade", lost["id"])  # pushed to no one

    def drain():
        e._take_pushed()
        e.poll_fills()

    until(lambda: e._venue_stream()["reconnects"] >= 1 and sum(p.size for p in e.positions()) == 6.0,
          "the reversal", step=drain)
    for _ in range(3):
        e._venue_pushed()  # nothing left over
        drain()
    [pos] = e.positions()
    assert pos.size == 6.0 == pm.call("account")["holdings"][token]
    assert e._venue_stream()["failed_trades"] == [lost["id"]]
    journal, undone = booked(db)
    assert undone == {lost["id"]} and set(journal) == {kept["id"], lost["id"]}
    # the venue refunded the failed trade's price and fee: what is left is the kept trade's
    assert pm.call("account")["cash"] == pytest.approx(float(Fraction(FUNDS) - Fraction("0.4") * 6
                                                            - pm_fee(6, "0.4")), abs=1e-9)


# The suite's runs; PM_CHAOS_RUNS asks for more (a measurement).
PM_RUNS = int(os.environ.get("PM_CHAOS_RUNS", "50"))


def executions(trade, exponent=1):
    """Our executions in a trade as the venue's ledger has them: (order id, price, size, fee) each, the
    taker's paying the venue's fee, each maker entry of ours nothing."""
    if trade.get("trader_side") == "TAKER":
        return [(trade["taker_order_id"], Fraction(trade["price"]), Fraction(trade["size"]),
                 pm_fee(trade["size"], trade["price"], exponent))]
    return [(m["order_id"], Fraction(m["price"]), Fraction(m["matched_amount"]), Fraction(0))
            for m in trade["maker_orders"] if m["owner"] == API_KEY]


def journal_of(db, token):
    """The journal's fills of one market, (order id, price, size, fee) each, and the reversed ones."""
    con = sqlite3.connect(db)
    try:
        rows = con.execute("SELECT fill_id, order_id, price, size, fee FROM fills WHERE market_id = ?",
                           (token,)).fetchall()
        # the table of reversals is made with the first one
        reversals = con.execute("SELECT 1 FROM sqlite_master WHERE name = 'fill_reversals'").fetchone()
        undone = {r[0] for r in con.execute("SELECT fill_id FROM fill_reversals")} if reversals else set()
    finally:
        con.close()
    ids = [r[0] for r in rows]
    assert len(ids) == len(set(ids)), "a fill journalled twice"

    def row(r):
        return (r[1], Fraction(str(r[2])).limit_denominator(10**6), Fraction(str(r[3])).limit_denominator(10**6),
                Fraction(str(r[4])).limit_denominator(10**6))

    return sorted(row(r) for r in rows if r[0] not in undone), sorted(row(r) for r in rows if r[0] in undone)


# An existing user's account (EOA) on markets whose fee curve has the exponent 1, and a new API user's
# deposit wallet (signature type 3: https://docs.polymarket.com/trading/deposit-wallets) on markets whose
# curve has the exponent 2 (the published "fd.e").
@pytest.mark.parametrize("account,exponent", [("eoa", 1), ("deposit-wallet", 2)])
def test_polymarket_fills_survive_a_dropped_stream_missed_pushes_and_failed_trades(pm, tmp_path, account, exponent):
    """Two resting buys per market; the venue's trades, as it documents them, take one of them as maker
    (its entry without a side), both in one trade, or one as a taker (the channel's trade without its fee
    rate: listed). The journal ends equal to the venue's ledger execution by execution."""
    db = str(tmp_path / "live.db")
    wallet = {}
    if account == "deposit-wallet":
        pm.reset(api_key=API_KEY, secret=SECRET, passphrase=PASSPHRASE, version=2, deposit_wallet=(WALLET, ADDRESS))
        pm.call("fund", FUNDS)
        wallet = {"funder": WALLET, "signature_type": 3}
    e = z.Engine(exchange_type="polymarket", clob_url=pm.url, exchange_key=API_KEY, exchange_secret=SECRET,
                 exchange_passphrase=PASSPHRASE, private_key=KEY, db_path=db, **wallet,
                 risk_config=z.RiskConfig(dedup_window_ms=0, rate_limit_sustained=10**9, rate_limit_burst=10**9,
                                          max_position_per_market=10**6))

    def streaming():
        # the client subscribed and the venue has taken the subscription (the channel has no answer to it: a
        # push the venue sends before then reaches no one, and waits for the next reconciliation)
        return (e._venue_stream() or {}).get("streaming") and pm.call("user_channel")["subscribed"] >= 1

    def drain():
        e._take_pushed()
        e.poll_fills()

    until(streaming, "the user channel")
    e.poll_fills()
    told = {"drops": 0, "missed": 0, "failed": 0, "maker": 0, "makers": 0, "taker": 0}
    for run in range(PM_RUNS):
        rng = random.Random(1000 + run)
        token = str(BASE_TOKEN + run)
        pm.call("set_fee_rate", token, RATE, exponent)
        cash_before = Fraction(str(pm.call("account")["cash"]))
        price = rng.choice(["0.31", "0.45", "0.5", "0.62"])
        below = str(Fraction(price) - Fraction(1, 100))
        a = e.submit_order(req(size=30.0, price=float(price), token=token, post_only=True))
        b = e.submit_order(req(size=30.0, price=float(Fraction(below)), token=token, post_only=True))
        sizes = [rng.randint(1, 4) for _ in range(rng.randint(3, 6))]
        drop_at = rng.randrange(len(sizes))
        missed = rng.randrange(len(sizes)) if rng.random() < 0.5 else None
        failing = rng.randrange(len(sizes)) if rng.random() < 0.4 else None
        trades = []
        for i, size in enumerate(sizes):
            if i == drop_at:
                pm.call("drop_user_channel")
                told["drops"] += 1
            when = f"{time.time():.6f}"
            kind = rng.choice(["maker", "makers", "taker"])
            told[kind] += 1
            if kind == "maker":
                trade = pm.call("fill", rng.choice([a, b]), float(size), maker=True, match_time=when,
                                push=i != missed)
            elif kind == "makers":
                trade = pm.call("fill_makers", [[a, float(size)], [b, float(rng.randint(1, 3))]],
                                match_time=when, push=i != missed)
            else:
                trade = pm.call("fill", rng.choice([a, b]), float(size), match_time=when, push=i != missed)
            trades.append(trade)
            if rng.random() < 0.3:
                drain()  # the engine takes what has come so far: some fills arrive before the drop is noticed
        if missed is not None:
            told["missed"] += 1
            if rng.random() < 0.5:
                # the venue says it again once the channel is back
                until(streaming, "the user channel back", step=drain)
                pm.call("push_trade", trades[missed])
        if failing is not None:
            told["failed"] += 1
            if rng.random() < 0.5:
                # booked first, then it fails
                n = len(executions(trades[failing], exponent))
                until(lambda: sum(1 for x in journal_of(db, token)[0]
                                  if x in executions(trades[failing], exponent)) >= n,
                      "the fill to fail", step=drain)
            pm.call("fail_trade", trades[failing]["id"])

        kept = sorted(x for i, t in enumerate(trades) if i != failing for x in executions(t, exponent))
        held = Fraction(pm.call("account")["holdings"].get(token, 0.0)).limit_denominator(10**6)

        def position():
            return sum(p.size for p in e.positions() if p.market_id == token)

        until(lambda: position() == float(held) == float(sum(x[2] for x in kept)), f"run {run}'s position",
              step=drain)
        time.sleep(0.02)
        drain()  # nothing more comes: a late double would show below
        ours, undone = journal_of(db, token)
        assert ours == kept, f"run {run}: fills lost, doubled or booked otherwise than the venue made them"
        assert undone in ([], sorted(executions(trades[failing], exponent)) if failing is not None else [])
        assert position() == float(held)
        # the money: the venue's cash moved by what the engine's fills say, fees by the venue's formula
        flow = sum(-price * size - fee for _, price, size, fee in kept)
        venue_moved = Fraction(str(pm.call("account")["cash"])) - cash_before
        engine_flow = sum(-price * size - fee for _, price, size, fee in ours)
        assert float(venue_moved) == pytest.approx(float(flow), abs=1e-9), f"run {run}: the venue's cash"
        assert float(engine_flow) == pytest.approx(float(flow), abs=1e-9), f"run {run}: the engine's cash"
        e.cancel_order(a)
        e.cancel_order(b)
    print(f"polymarket chaos: {PM_RUNS} runs, {told}")
    assert told["failed"] >= PM_RUNS // 5 and told["missed"] >= PM_RUNS // 5
    assert min(told["maker"], told["makers"], told["taker"]) >= PM_RUNS // 2


def pm_engine(pm, db):
    e = z.Engine(exchange_type="polymarket", clob_url=pm.url, exchange_key=API_KEY, exchange_secret=SECRET,
                 exchange_passphrase=PASSPHRASE, private_key=KEY, db_path=db)
    until(lambda: (e._venue_stream() or {}).get("streaming") and pm.call("user_channel")["subscribed"] >= 1,
          "the user channel")
    e.poll_fills()
    return e


def listed_after(pm):
    """The `after` of the account's last trade listing."""
    [*_, last] = pm.requests("GET", "/data/trades")
    return float(dict(p.split("=", 1) for p in last["query"].split("&"))["after"])


def relisted_while_down(pm, e):
    """The channel drops and the venue takes no new subscription (pushes reach no one); the client lists its
    trades over REST, which moves its watermark to the newest trade's time."""
    pm.call("hold_user_subscriptions", True)
    pm.call("drop_user_channel")
    until(lambda: not e._venue_stream()["streaming"], "the drop noticed")
    e.poll_fills()


@pytest.mark.parametrize("confirmed_first", [False, True])
def test_a_trade_failing_while_down_older_than_the_listing_second_is_booked_back(pm, tmp_path, confirmed_first):
    """The older trade's time is seconds below the newest fill's: a listing from the watermark alone never
    shows it again. While it awaits its final status every listing reaches back to it, so its FAILED status
    is heard and its fill booked back once; once CONFIRMED, listings start from the watermark again."""
    db = str(tmp_path / "live.db")
    e = pm_engine(pm, db)
    token = str(BASE_TOKEN + 900)
    pm.call("set_fee_rate", token, RATE)
    oid = e.submit_order(req(size=10.0, price=0.45, token=token, post_only=True))
    now = time.time()
    # taker pushes carrying their fee rate, so the stream books them as they come
    old = pm.call("fill", oid, 4.0, match_time=f"{now - 5:.6f}", push_rate=True)
    new = pm.call("fill", oid, 3.0, match_time=f"{now:.6f}", push_rate=True)
    until(lambda: sum(p.size for p in e.positions()) == 7.0, "both fills", step=e._take_pushed)
    if confirmed_first:
        pm.call("confirm_trade", old["id"])
    relisted_while_down(pm, e)
    if confirmed_first:
        # nothing booked awaits its final word: the listing starts at the watermark's second
        e.poll_fills()
        assert listed_after(pm) == float(int(now) - 1)
        return
    assert listed_after(pm) < now - 5
    pm.call("fail_trade", old["id"])  # pushed to no one

    def drain():
        e._take_pushed()
        e.poll_fills()

    until(lambda: sum(p.size for p in e.positions()) == 3.0, "the reversal", step=drain)
    for _ in range(3):
        drain()
    [pos] = e.positions()
    assert pos.size == 3.0 == pm.call("account")["holdings"][token]
    assert e._venue_stream()["failed_trades"] == [old["id"]]
    journal, undone = booked(db)
    assert undone == {old["id"]} and set(journal) == {old["id"], new["id"]}
    pm.call("hold_user_subscriptions", False)


def test_a_trade_made_before_the_venue_takes_the_subscription_is_listed_soon_after(pm, tmp_path):
    """The channel never confirms a subscription: the client lists its trades on subscribing, yet a trade the
    venue makes before it has taken the subscription is pushed to no one. A second listing shortly after the
    (re)subscription finds it, long before the slow safety listing would."""
    db = str(tmp_path / "live.db")
    e = pm_engine(pm, db)
    token = str(BASE_TOKEN + 901)
    pm.call("set_fee_rate", token, RATE)
    oid = e.submit_order(req(size=10.0, price=0.5, token=token, post_only=True))
    pm.call("hold_user_subscriptions", True)
    pm.call("drop_user_channel")
    until(lambda: not e._venue_stream()["streaming"], "the drop noticed")
    until(lambda: e._venue_stream()["streaming"], "the client subscribed again", step=e.poll_fills)
    e.poll_fills()  # the reconciliation of the resubscription: nothing yet
    assert e.positions() == []
    trade = pm.call("fill", oid, 6.0, match_time=f"{time.time():.6f}")  # pushed to no one
    pm.call("hold_user_subscriptions", False)

    def drain():
        e._take_pushed()
        e.poll_fills()

    until(lambda: sum(p.size for p in e.positions()) == 6.0, "the trade listed", limit=10.0, step=drain)
    drain()
    con = sqlite3.connect(db)
    try:
        rows = con.execute("SELECT fill_id, price, size, fee FROM fills").fetchall()
    finally:
        con.close()
    assert rows == [(trade["id"], 0.5, 6.0, float(pm_fee(6, "0.5")))]
# ---------------------------------------------------------------- Kalshi

KALSHI_RUNS = 50
# The fake's schedule on the chaos markets: makers pay, per order, ceil(0.0175 x C x P x (1 - P)) to the cent.
KALSHI_MAKER_RATE = "0.0175"


def kalshi_fee(contracts, price):
    """Kalshi's maker fee of an order filled `contracts` at one price (either side's: P(1 - P) is the same):
    rate x C x P x (1 - P), up to the cent."""
    p = Fraction(price)
    return Fraction(math.ceil(Fraction(KALSHI_MAKER_RATE) * Fraction(contracts) * p * (1 - p) * 100), 100)


def kalshi_journal(db, ticker):
    """The journal's fills of one market: {fill id: (order id, side, order side, price, size, fee)}."""
    con = sqlite3.connect(db)
    try:
        rows = con.execute("SELECT fill_id, order_id, side, order_side, price, size, fee FROM fills "
                           "WHERE market_id = ?", (ticker,)).fetchall()
    finally:
        con.close()
    return {r[0]: r[1:] for r in rows}


@pytest.fixture
def kalshi_venue(monkeypatch):
    from helpers import point_at
    from test_kalshi import KEY_ID, PUBLIC
    m = hub().mount("kalshi", "fakes.kalshi:FakeKalshi", key_id=KEY_ID, public_pem=PUBLIC)
    m.reset(legacy_only=False, page_size=100, structure="linear_cent")
    m.call("fund", FUNDS)
    monkeypatch.delenv("ZORVANE_KALSHI_USER_STREAM", raising=False)
    point_at(monkeypatch, kalshi_ws=m.call("stream_url"))
    return m


def kalshi_run_plan(rng):
    """One run's orders and fills: a buy of one side hit a few times, then an order of the other leg (a buy of
    the other side, or a sale of the side held) whose hits close the holding and open the other side, one of
    them across it. Returns (first, second, hits of the first, hits of the second); an order is (side, order
    side, its side's price)."""
    Y, N, SELL = z.Side.Yes, z.Side.No, z.OrderSide.Sell
    held_side = rng.choice([Y, N])
    other = N if held_side == Y else Y
    first = (held_side, BUY, rng.choice(["0.35", "0.42", "0.5", "0.58"]))
    other_price = rng.choice(["0.38", "0.45", "0.55", "0.61"])
    second = (other, BUY, other_price) if rng.random() < 0.5 else \
        (held_side, SELL, str(float(1 - Fraction(other_price))))
    a = [rng.randint(1, 4) for _ in range(rng.randint(2, 4))]
    total = sum(a) + rng.randint(1, 3)
    cuts = sorted(rng.sample(range(1, total), rng.randint(2, min(4, total - 1))))
    b = [hi - lo for lo, hi in zip([0] + cuts, cuts + [total])]
    # a hit that ends exactly at the holding would only close: merge it with the next so one hit crosses
    run = 0
    for i, size in enumerate(b):
        run += size
        if run == sum(a):
            b[i:i + 2] = [b[i] + b[i + 1]]
            break
    return first, second, a, b


# "documented": pushed fills as the fill channel's documented example gives them, without fee_cost (the client
# takes each from the listing); "with_fee": with it (booked from the push).
@pytest.mark.parametrize("shape", ["documented", "with_fee"])
def test_kalshi_fills_survive_a_cut_stream_lost_messages_and_netting(kalshi_venue, tmp_path, shape):
    from test_kalshi import KEY_ID, PKCS8
    ks = kalshi_venue
    ks.call("set_push_fee", shape == "with_fee")
    Y = z.Side.Yes
    name = {Y: "yes", z.Side.No: "no"}
    db = str(tmp_path / "live.db")
    e = z.Engine(exchange_type="kalshi", api_url=ks.url, exchange_key=KEY_ID, password=PKCS8, db_path=db,
                 risk_config=z.RiskConfig(dedup_window_ms=0, rate_limit_sustained=10**9, rate_limit_burst=10**9,
                                          max_position_per_market=10**6))

    def streaming():
        return (e._venue_stream() or {}).get("streaming") and ks.call("stream_subscribers", "fill") >= 1 \
            and ks.call("stream_subscribers", "user_orders") >= 1

    until(streaming, "the private channels")
    e.poll_fills()
    told = {"drops": 0, "cuts": 0, "lost": 0, "split": 0, "venue_ended": 0, "streamed_runs": 0, "waits": 0}
    states = []
    for run in range(KALSHI_RUNS):
        rng = random.Random(2000 + run)
        ticker = f"KXCHAOS-26DEC31-T{run:02d}"
        ks.call("set_fees", ticker, taker="0.07", maker=KALSHI_MAKER_RATE)
        if not streaming() and rng.random() < 0.35:
            told["waits"] += 1
            until(streaming, "the private channels back", step=e.poll_fills)
        live = streaming()
        told["streamed_runs"] += bool(live)
        cash_before = Fraction(str(ks.call("account")["cash"]))
        realized_before = Fraction(e.status().total_realized_pnl)
        first, second, a, b = kalshi_run_plan(rng)
        hits = [0] * len(a) + [1] * len(b)
        sizes = a + b
        chaos_at = rng.randrange(len(sizes)) if live and rng.random() < 0.5 else None
        chaos = rng.choice(["drop", "cut"])
        lost_at = rng.choice([i for i in range(len(sizes) - 1) if i != chaos_at]) if rng.random() < 0.5 else None
        oids = []
        for i, (which, size) in enumerate(zip(hits, sizes)):
            if which == len(oids):
                side, order_side, price = (first, second)[which]
                if oids:
                    e.cancel_order(oids[0])  # what is left of the first: nothing of it rests against the second
                oids.append(e.submit_order(z.OrderRequest(ticker, side, order_side, 20.0, float(price))))
            if i == chaos_at:
                told[chaos + "s"] += 1
                ks.call("stream_drop") if chaos == "drop" else ks.call("stream_cut_next", "fill")
            if i == lost_at:
                told["lost"] += 1
                ks.call("stream_lose_next", "fill")
            ks.call("hit", oids[which], size)
            if rng.random() < 0.3:
                e.poll_fills()  # some fills are taken before the cut is noticed

        # What the engine must book, by hand: each hit (a maker fill at its order's price) restated against the
        # holding before it (a hit across the holding splits into its closing part, under the
        # venue's fill id, and the ":open" rest, under that id plus ":open").
        venue_fills = [f for f in ks.call("fills_listed") if f["ticker"] == ticker]
        assert [Fraction(f["count_fp"]) for f in venue_fills] == sizes
        held_side, _, first_price = first
        other_side = z.Side.No if held_side == Y else Y
        # the second order trades the held side at this price: a sale of it, or a buy of the other at 1 - it
        close_price = Fraction(second[2]) if second[0] == held_side else 1 - Fraction(second[2])
        held = 0
        want = {}
        for f, which, size in zip(venue_fills, hits, sizes):
            fid = f["fill_id"]
            if which == 0:
                want[fid] = (held_side, "buy", Fraction(first_price), size)
                held += size
                continue
            closes = min(size, held)
            held -= closes
            if closes:
                want[fid] = (held_side, "sell", close_price, closes)
            if size - closes:
                want[fid + (":open" if closes else "")] = (other_side, "buy", 1 - close_price, size - closes)
                told["split"] += bool(closes)

        def journal():
            return kalshi_journal(db, ticker)

        until(lambda: set(journal()) >= set(want), f"run {run}'s fills", step=e.poll_fills)
        time.sleep(0.02)
        e.poll_fills()  # nothing more comes: a late double would show below
        got = journal()
        assert set(got) == set(want), f"run {run}: fills lost or extra"
        for fid, (side, direction, price, size) in want.items():
            _, j_side, j_dir, j_price, j_size, _ = got[fid]
            assert (j_side.lower(), j_dir.lower(), j_size) == (name[side], direction, float(size)), f"run {run}: {fid}"
            assert j_price == pytest.approx(float(price), abs=1e-9), f"run {run}: {fid}'s price"
        # positions netted as the venue nets them
        account = ks.call("account")
        venue_held = {s: q for s, q in account["held"].get(ticker, {}).items() if q}
        engine_held = {name[p.side]: p.size for p in e.positions() if p.market_id == ticker and p.size > 0}
        assert engine_held == venue_held == {name[other_side]: float(sum(b) - sum(a))}, f"run {run}: positions"
        # fees: per order, as the venue's schedule charges them, on the venue's fills and on the engine's
        venue_fees = dict(account["fees"])
        fees = 0
        for k, oid in enumerate(oids):
            hand = kalshi_fee(sum(s for w, s in zip(hits, sizes) if w == k), (first, second)[k][2])
            fees += hand
            engine_fee = sum(Fraction(str(row[5])) for row in got.values() if row[0] == oid)
            venue_fee = sum(Fraction(str(venue_fees[f["fill_id"]])) for f in venue_fills if f["order_id"] == oid)
            assert float(venue_fee) == pytest.approx(float(hand), abs=1e-9), f"run {run}: the venue's fee"
            assert float(engine_fee) == pytest.approx(float(hand), abs=1e-9), f"run {run}: the engine's fee"
        # realized P&L: what closed, at what it closed for less what it cost, less every fee
        closed = min(sum(a), sum(b))
        realized = closed * (close_price - Fraction(first_price)) - fees
        engine_realized = Fraction(e.status().total_realized_pnl) - realized_before
        assert float(engine_realized) == pytest.approx(float(realized), abs=1e-9), f"run {run}: realized P&L"
        # the venue's cash moved by the realized P&L less what the open position cost
        [pos] = [p for p in e.positions() if p.market_id == ticker and p.size > 0]
        opened_cost = Fraction(sum(b) - sum(a)) * (1 - close_price)
        assert pos.avg_entry_price == pytest.approx(float(1 - close_price), abs=1e-9)
        venue_moved = Fraction(str(account["cash"])) - cash_before
        assert float(venue_moved) == pytest.approx(float(realized - opened_cost), abs=1e-9), f"run {run}: cash"
        # the second order's rest: ended by the venue (cancelled, or expired) while the stream listens (a run
        # that cut it may still see the old connection as up, its push lost), or here
        venue_ends = chaos_at is None and streaming() and rng.random() < 0.9
        end = rng.choice(["venue_cancel", "expire"]) if venue_ends else "ours"
        if end != "ours":
            told["venue_ended"] += 1
            ks.call(end, oids[1])
            kind = "cancelled" if end == "venue_cancel" else "expired"

            def arrived():
                states.extend(e._venue_pushed()["orders"])
                return any(s[:3] == (kind, oids[1], "canceled") for s in states)

            until(arrived, f"run {run}'s {kind} order")
        else:
            e.cancel_order(oids[1])
    print(f"kalshi chaos ({shape}): {KALSHI_RUNS} runs, {told}")
    # every fill and order told as the venue tells them now: no deprecated direction field anywhere
    assert ks.call("deprecated_sent") == []
    # how many runs find the stream up depends on when it comes back: the floors are loose
    assert told["drops"] + told["cuts"] >= 5 and told["venue_ended"] >= 3
    assert told["lost"] >= 10 and told["split"] >= 30


def test_kalshi_a_listed_fill_after_pushed_ones_nets_in_the_venues_order(kalshi_venue, tmp_path):
    """Two pushed YES buys wait to be taken when the stream is cut by a later sale across them: the
    reconnection's listing finds the sale. Booked in the venue's order, the sale closes the 3 YES bought and
    opens 2 NO; booked ahead of the buys it would open 5 NO that the buys then close."""
    from test_kalshi import KEY_ID, PKCS8
    ks = kalshi_venue
    ticker = "KXCHAOS-26DEC31-ORDER"
    ks.call("set_fees", ticker, taker="0.07", maker=KALSHI_MAKER_RATE)
    db = str(tmp_path / "live.db")
    e = z.Engine(exchange_type="kalshi", api_url=ks.url, exchange_key=KEY_ID, password=PKCS8, db_path=db)
    until(lambda: (e._venue_stream() or {}).get("streaming"), "the private channels")
    e.poll_fills()
    buy = e.submit_order(z.OrderRequest(ticker, z.Side.Yes, BUY, 10.0, 0.5))
    updates = e._venue_stream()["updates"]
    first, second = ks.call("hit", buy, 1), ks.call("hit", buy, 2)
    until(lambda: e._venue_stream()["updates"] >= updates + 4, "the buys' pushes")  # a fill and an order each
    e.cancel_order(buy)
    sell = e.submit_order(z.OrderRequest(ticker, z.Side.No, BUY, 10.0, 0.4))  # a YES ask at 0.60
    ks.call("stream_cut_next", "fill")
    sale = ks.call("hit", sell, 5)  # its push cuts the connection
    made = {first["fill_id"], second["fill_id"], sale["fill_id"]}
    until(lambda: made <= set(kalshi_journal(db, ticker)), "the fills", step=e.poll_fills)
    con = sqlite3.connect(db)
    try:
        rows = con.execute("SELECT fill_id, side, order_side, price, size FROM fills WHERE market_id = ? "
                           "ORDER BY rowid", (ticker,)).fetchall()
    finally:
        con.close()
    booked_in_order = [(fid, side.lower(), direction.lower(), round(price, 6), size)
                       for fid, side, direction, price, size in rows]
    assert booked_in_order == [(first["fill_id"], "yes", "buy", 0.5, 1.0),
                               (second["fill_id"], "yes", "buy", 0.5, 2.0),
                               (sale["fill_id"], "yes", "sell", 0.6, 3.0),
                               (sale["fill_id"] + ":open", "no", "buy", 0.4, 2.0)]
    [pos] = [p for p in e.positions() if p.size > 0 and p.market_id == ticker]
    assert (pos.side, pos.size, pos.avg_entry_price) == (z.Side.No, 2.0, pytest.approx(0.4, abs=1e-12))
    # 3 sold at 0.60 that cost 0.50, less the fees: ceil(0.0175 x 3 x 0.25) = 0.02, ceil(0.0175 x 5 x 0.24) = 0.03
    fees = kalshi_fee(3, "0.5") + kalshi_fee(5, "0.6")
    assert fees == Fraction(5, 100)
    assert e.status().total_realized_pnl == pytest.approx(float(3 * (Fraction("0.6") - Fraction("0.5")) - fees),
                                                          abs=1e-9)
