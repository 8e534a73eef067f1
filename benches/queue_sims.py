"""The quoter of queue_truth driven against the simulators compared with the
exact queue: book_sim through `Engine` and hftbacktest (a peer, for the
benches only). Each driver replays a `queue_truth.Stream` event by event in
its merged time order (one market or several on one clock), lets the quoter
see every market's touch after each event (fills first) and returns a
`queue_truth.QuoterResult`, so every simulator is scored the same way as the
truth. The family's order and cancel latency, lot size and inventory band
are the truth's.
"""

from __future__ import annotations

import time

from queue_truth import MAX_INVENTORY, T0, TICK, Quoter, QuoterResult

MARKET = "m"
STEP = 0.001  # one event per millisecond on the regular clock
STOCK = 100.0  # lots bought before the stream so the asks have something to sell


def has_prints():
    """Whether this build of Engine takes trade prints."""
    import _zorvane as z
    return hasattr(z.Engine, "update_trades")


def market_names(stream):
    return [MARKET] if len(stream.tapes) == 1 else [f"{MARKET}{i}" for i in range(len(stream.tapes))]


def _stock_up(e, z, market, stock, k=0):
    """A stock of the market bought before the stream from a book of its own; not scored.
    Market k's purchase runs in its own slice of the second before the stream:
    the run's clock only goes forward, and an order waits out its latency on it."""
    Yes, Buy = z.Side.Yes, z.OrderSide.Buy
    start = T0 - 1.0 + 0.1 * k

    def held():
        return sum(p.size for p in e.positions_for_market(market) if p.side == Yes)

    e.update_book(market, [], [(0.01, stock)], start)
    e.submit_order(z.OrderRequest(market, Yes, Buy, stock, 0.01, post_only=False))
    for i in range(200):  # the probabilistic model trades a level by chance, once per book given
        e.update_book(market, [], [(0.01, stock)], start + i * 1e-4)
        e.tick(market, 0.5)
        if held() >= stock:
            break
    else:
        raise RuntimeError("book_sim did not fill the stock purchase")
    e.cancel_all()
    e.update_book(market, [], [], start + 0.05)
    e.tick(market, 0.5)
    return held


def run_book_sim(stream, engine_kwargs, prints=True):
    """Replays the stream into book_sim: per event update_trades (when the
    event has prints and `prints` is on), update_book with the market's whole
    book at the event's time, tick of that market; then the quoter acts on
    every market. With the family's latency the engine gets it as
    entry_latency and cancel_latency (engine_kwargs may override). A
    post-only order that would cross when it arrives is closed by the venue:
    the driver notices it after its arrival and frees the quote (an order
    whose cancel is on its way is still the venue's: it can fill until the
    cancel arrives). book_sim fills a resting order once per print that
    reaches it; the fills of one order in one event are counted as one, as
    the truth counts them (an event holds at most one market order). Returns
    (QuoterResult, seconds spent in the replay loop)."""
    import _zorvane as z

    fam = stream.family
    kwargs = dict(engine_kwargs)
    if fam.latency > 0.0:
        kwargs.setdefault("entry_latency", fam.latency)
        kwargs.setdefault("cancel_latency", fam.latency)
    risk = z.RiskConfig(max_position_per_market=1e12, max_portfolio_notional=1e12, max_order_size=1e9,
                        dedup_window_ms=0, rate_limit_sustained=10**9, rate_limit_burst=10**9)
    e = z.Engine(exchange_type="book_sim", paper_fee_rate=0.0, risk_config=risk, **kwargs)
    Yes, Buy, Sell = z.Side.Yes, z.OrderSide.Buy, z.OrderSide.Sell
    names = market_names(stream)
    n_markets = len(names)
    # Each market's inventory may wander far when only the sum is banded.
    stock = STOCK if n_markets == 1 else 20 * STOCK
    stock = max(stock, 2.0 * fam.max_inventory + 2 * fam.lot)
    helds = [_stock_up(e, z, m, stock, k) for k, m in enumerate(names)]

    per = [tape.per_event() for tape in stream.tapes]
    times = [tape.times for tape in stream.tapes]
    update_trades = getattr(e, "update_trades", None) if prints else None
    qs = [Quoter(fam.lot, fam.max_inventory) for _ in names]
    res = QuoterResult()
    books = [({}, {}) for _ in names]  # (asks, bids): tick -> size
    lists = [[[], []] for _ in names]  # (asks, bids) as update_book takes them
    work = [[None, None] for _ in names]  # working (ask id, bid id) per market
    # order id -> [market, is_bid, tick, post event, size, filled, lots_log index]
    orders = {}
    cancelled = [[] for _ in names]  # (arrive_at, id): cancels on their way
    verify = [[] for _ in names]  # (arrive_at, id): posts on their way
    last_held = [h() for h in helds]
    last_k = [0] * n_markets
    latency = fam.latency
    open_ids = e.open_orders_for_market
    submit, cancel, request = e.submit_order, e.cancel_order, z.OrderRequest

    def fill(i, k, oid, size):
        o = orders.get(oid)
        if o is None:
            return
        is_bid = o[1]
        o[5] += size
        done = o[5] >= o[4] - 1e-9
        working = work[i][is_bid] == oid
        res.fills.append((k, 1 if is_bid else -1, o[2], k - o[3], size, i))
        qs[i].filled(is_bid, size, done and working)
        if done:
            res.lots_log[o[6]][4] = k
            del orders[oid]
            if working:
                work[i][is_bid] = None

    t_start = time.perf_counter()
    for i, k in stream.order:
        ts = T0 + times[i][k]
        name = names[i]
        last_k[i] = k
        asks, bids = books[i]
        touched = 0
        for is_bid, t, s in per[i][1][k]:
            side = bids if is_bid else asks
            if s > 0:
                side[t] = s
            else:
                side.pop(t, None)
            touched |= 2 if is_bid else 1
        if touched & 2:
            lists[i][1] = [(t * TICK, float(s)) for t, s in sorted(bids.items(), reverse=True)]
        if touched & 1:
            lists[i][0] = [(t * TICK, float(s)) for t, s in sorted(asks.items())]
        if update_trades is not None and per[i][0][k]:
            update_trades(name, [(t * TICK, float(s), Buy if b else Sell) for t, s, b in per[i][0][k]], ts)
        e.update_book(name, lists[i][1], lists[i][0], ts)
        n = e.tick(name, 0.5)
        if n:
            now = helds[i]()
            delta = now - last_held[i]
            last_held[i] = now
            got = None
            if n == 1 and delta != 0.0:
                side = 1 if delta > 0 else 0
                cands = [oid for oid, o in orders.items() if o[0] == i and o[1] == side]
                if len(cands) == 1:
                    got = [(cands[0], abs(delta))]
            if got is None:  # more than one order could have filled: read the fills (rare, slower)
                # book_sim fills an order once per print that reaches it; the truth once per market
                # order, and an event has at most one: one order's fills of one event are one fill.
                merged = {}
                for f in e.recent_fills()[-n:]:
                    merged[f.order_id] = merged.get(f.order_id, 0.0) + f.size
                got = merged.items()
            for oid, size in got:
                fill(i, k, oid, size)
        if latency > 0.0:
            if cancelled[i]:
                cancelled[i] = [(at, oid) for at, oid in cancelled[i] if at > ts or not orders.pop(oid, True)]
            if verify[i] and verify[i][0][0] <= ts:
                live = {o.id for o in open_ids(name)}
                # The engine lists an order as closed once its cancel is sent, while the venue can still
                # fill it until the cancel arrives: such an order is not one the venue refused.
                going = {oid for _, oid in cancelled[i]}
                keep = []
                for at, oid in verify[i]:
                    if at > ts:
                        keep.append((at, oid))
                    elif oid not in live and oid in orders and oid not in going:  # closed on arrival: it would have crossed
                        o = orders.pop(oid)
                        if work[i][o[1]] == oid:
                            work[i][o[1]] = None
                            qs[i].gone(o[1])
                        res.lots_log[o[6]][3] = k
                verify[i] = keep
        total = sum(q.inventory for q in qs)
        for j, q in enumerate(qs):
            asks_j, bids_j = books[j]
            decided = q.decide(max(bids_j) if bids_j else None, min(asks_j) if asks_j else None, total)
            kj = last_k[j]
            for is_bid, do_cancel, post in ((1, decided[0], decided[1]), (0, decided[2], decided[3])):
                if do_cancel and work[j][is_bid] is not None:
                    oid = work[j][is_bid]
                    cancel(oid)
                    work[j][is_bid] = None
                    if oid in orders:
                        res.lots_log[orders[oid][6]][3] = kj
                        if latency > 0.0:
                            cancelled[j].append((ts + latency, oid))
                        else:
                            del orders[oid]
                if post is not None:
                    size = q.bid_size if is_bid else q.ask_size
                    oid = submit(request(names[j], Yes, Buy if is_bid else Sell, float(size), post * TICK,
                                         post_only=True))
                    work[j][is_bid] = oid
                    orders[oid] = [j, is_bid, post, kj, float(size), 0.0, len(res.lots_log)]
                    res.lots_log.append([kj, is_bid, post, None, None])
                    if latency > 0.0:
                        verify[j].append((ts + latency, oid))
        res.inventory.append(total)
    seconds = time.perf_counter() - t_start
    res.mids = [(max(b) + min(a)) / 2 for a, b in books]
    res.held = [q.inventory for q in qs]
    res.last_mid_tick = res.mids[0]
    e._shutdown()
    return res, seconds


# ---------------------------------------------------------------- hftbacktest

HBT_BASE_NS = 1_000_000_000


def _ns(seconds):
    return int(round(seconds * 1e9))


def hbt_events(stream, prints=True, market=0):
    """One market of the stream as hftbacktest's event rows: event k at
    BASE + its time, an event's prints before its depth changes."""
    import numpy as np
    from hftbacktest import BUY_EVENT, DEPTH_EVENT, EXCH_EVENT, LOCAL_EVENT, SELL_EVENT, TRADE_EVENT
    from hftbacktest.types import event_dtype

    tape = stream.tapes[market]
    prints_per, changes = tape.per_event()
    rows = []
    both = EXCH_EVENT | LOCAL_EVENT
    for k, t_k in enumerate(tape.times):
        ts = HBT_BASE_NS + _ns(t_k)
        if prints:
            for t, s, b in prints_per[k]:
                rows.append((both | TRADE_EVENT | (BUY_EVENT if b else SELL_EVENT), ts, ts, t * TICK, float(s), 0, 0, 0.0))
        for is_bid, t, s in changes[k]:
            rows.append((both | DEPTH_EVENT | (BUY_EVENT if is_bid else SELL_EVENT), ts, ts, t * TICK, float(s), 0, 0, 0.0))
    return np.array(rows, event_dtype)


class PeerStopped(RuntimeError):
    """A peer could not run a stream to its end."""


HBT_MODELS = {
    "risk-averse": lambda a: a.risk_adverse_queue_model(),
    "power n=2": lambda a: a.power_prob_queue_model(2.0),
    "power n=3": lambda a: a.power_prob_queue_model(3.0),
    "log": lambda a: a.log_prob_queue_model(),
}

_hbt_loop = None


def _compile_hbt_loop():
    """The quoter as a numba loop over hftbacktest (the way its users run
    it), on one asset per market. The decisions are those of
    queue_truth.Quoter (lot, band over every market), written out again
    because numba cannot call it; fills are read off each order's executed
    quantity, so partial fills and fills of orders whose cancel is on its way
    count."""
    global _hbt_loop
    if _hbt_loop is not None:
        return _hbt_loop
    import numpy as np
    from numba import njit
    from hftbacktest import GTX, LIMIT

    filled_status, expired, rejected = 3, 2, 6  # hftbacktest.order

    @njit
    def loop(hbt, base, ev_asset, ev_k, ev_ns, lot, max_inv, tick, fills, inv_path, lots):
        n_assets = hbt.num_assets
        n_orders = lots.shape[0]
        seen = np.zeros(n_orders)  # executed quantity seen per order id
        # Cancels hftbacktest refused because the order was not acknowledged
        # yet (still on its way): sent again once it is.
        recancel = np.zeros(n_orders, np.bool_)
        o_asset = np.zeros(n_orders, np.int64)
        o_bid = np.zeros(n_orders, np.int64)
        o_tick = np.zeros(n_orders, np.int64)
        o_post = np.zeros(n_orders, np.int64)
        work = np.zeros((n_assets, 2), np.int64)  # working (ask, bid) order id per asset, 0: none
        work_tick = np.zeros((n_assets, 2), np.int64)
        inv = np.zeros(n_assets)
        last_k = np.zeros(n_assets, np.int64)
        next_id = 0
        nf = 0
        err = 0
        for g in range(ev_asset.shape[0]):
            a_ev = ev_asset[g]
            last_k[a_ev] = ev_k[g]
            target = base + ev_ns[g]
            if target > hbt.current_timestamp or g == 0:
                err = hbt.elapse(max(target - hbt.current_timestamp, 0))
                if err > 1:
                    break
                err = 0
            for a in range(n_assets):
                values = hbt.orders(a).values()
                while values.has_next():
                    o = values.get()
                    oid = o.order_id
                    if o.status == rejected or o.status == expired:
                        done = True
                        got = 0.0
                    else:
                        got = o.qty - o.leaves_qty - seen[oid]
                        done = o.status == filled_status
                    b = o_bid[oid]
                    if recancel[oid] and (o.status == 1 or o.status == 5) and o.req == 0:
                        if hbt.cancel(a, oid, False) == 0:
                            recancel[oid] = False
                    if got > 1e-9:
                        seen[oid] += got
                        fills[nf, 0] = last_k[a]
                        fills[nf, 1] = 1 if b == 1 else -1
                        fills[nf, 2] = o_tick[oid]
                        fills[nf, 3] = last_k[a] - o_post[oid]
                        fills[nf, 4] = got
                        fills[nf, 5] = a
                        fills[nf, 6] = oid
                        nf += 1
                        inv[a] += got if b == 1 else -got
                    if done and work[a, b] == oid:
                        work[a, b] = 0
                        if lots[oid, 4] < 0 and o.status == filled_status:
                            lots[oid, 4] = last_k[a]
                        elif lots[oid, 3] < 0:
                            lots[oid, 3] = last_k[a]
                hbt.clear_inactive_orders(a)
            total = inv.sum()
            for a in range(n_assets):
                depth = hbt.depth(a)
                bb = depth.best_bid_tick
                ba = depth.best_ask_tick
                bid_room = np.floor(min(lot, max_inv - total) + 1e-9)
                ask_room = np.floor(min(lot, max_inv + total) + 1e-9)
                want_bid = bb if (0 < bb < 100_000 and bid_room >= 1) else -1
                want_ask = ba if (0 < ba < 100_000 and ask_room >= 1) else -1
                for b in range(2):
                    want = want_bid if b == 1 else want_ask
                    if work[a, b] != 0 and work_tick[a, b] != want:
                        if hbt.cancel(a, work[a, b], False) != 0:
                            recancel[work[a, b]] = True
                        if lots[work[a, b], 3] < 0:
                            lots[work[a, b], 3] = last_k[a]
                        work[a, b] = 0
                    if work[a, b] == 0 and want != -1:
                        next_id += 1
                        size = bid_room if b == 1 else ask_room
                        if b == 1:
                            hbt.submit_buy_order(a, next_id, want * tick, size, GTX, LIMIT, False)
                        else:
                            hbt.submit_sell_order(a, next_id, want * tick, size, GTX, LIMIT, False)
                        work[a, b] = next_id
                        work_tick[a, b] = want
                        o_asset[next_id] = a
                        o_bid[next_id] = b
                        o_tick[next_id] = want
                        o_post[next_id] = last_k[a]
                        lots[next_id, 0] = last_k[a]
                        lots[next_id, 1] = b
                        lots[next_id, 2] = want
            inv_path[g] = inv.sum()
        return nf, next_id, inv, err

    _hbt_loop = loop
    return loop


def hbt_data(stream, prints=True):
    """Every market's event rows (one array per asset)."""
    return [hbt_events(stream, prints, i) for i in range(len(stream.tapes))]


def run_hftbacktest(stream, model, prints=True, data=None):
    """The quoter on hftbacktest with one of HBT_MODELS, the family's latency
    as a constant order latency (responses at once), partial fills for
    quotes of several lots (none for one lot), no fees. Returns
    (QuoterResult, seconds in the loop)."""
    import numpy as np
    from hftbacktest import BacktestAsset, HashMapMarketDepthBacktest

    fam = stream.family
    loop = _compile_hbt_loop()
    if data is None:
        data = hbt_data(stream, prints)
    lat = _ns(fam.latency)
    assets = []
    for rows in data:
        asset = BacktestAsset().data(rows).linear_asset(1.0).constant_order_latency(lat, 0)
        asset = asset.partial_fill_exchange() if fam.lot > 1 else asset.no_partial_fill_exchange()
        asset = asset.trading_value_fee_model(0.0, 0.0).tick_size(TICK).lot_size(1.0)
        assets.append(HBT_MODELS[model](asset))
    hbt = HashMapMarketDepthBacktest(assets)
    order = stream.order
    ev_asset = np.array([i for i, _ in order], np.int64)
    ev_k = np.array([k for _, k in order], np.int64)
    ev_ns = np.array([_ns(stream.tapes[i].times[k]) for i, k in order], np.int64)
    n = len(order)
    fills = np.zeros((4 * n + 16, 7))
    inv = np.zeros(n)
    lots = np.full((2 * len(stream.tapes) * n + 16, 5), -1, dtype=np.int64)
    t0 = time.perf_counter()
    nf, nl, held, err = loop(hbt, HBT_BASE_NS, ev_asset, ev_k, ev_ns, float(fam.lot), float(fam.max_inventory), TICK, fills, inv, lots)
    seconds = time.perf_counter() - t0
    if err > 1:
        reached = int(np.searchsorted(ev_ns, hbt.current_timestamp - HBT_BASE_NS, side="right"))
        hbt.close()
        raise PeerStopped(f"hftbacktest {model}: elapse() returned {err}"
                          + (" (InvalidOrderStatus: its partial-fill exchange stops when a fill exactly uses up "
                             "what is left of an order)" if err == 14 else "")
                          + f" at event {reached} of {n}")
    mids = [(hbt.depth(a).best_bid_tick + hbt.depth(a).best_ask_tick) / 2 for a in range(len(data))]
    hbt.close()
    res = QuoterResult()
    res.fills = [(int(r[0]), int(r[1]), int(r[2]), int(r[3]), float(r[4]), int(r[5])) for r in fills[:nf]]
    res.inventory = inv.tolist()
    res.mids = mids
    res.held = [float(h) for h in held]
    res.last_mid_tick = mids[0]
    res.lots_log = [[int(v) if v >= 0 else None for v in row] for row in lots[1:nl + 1]]
    return res, seconds


def compile_hftbacktest(stream):
    """Compiles the numba loop on a short run; returns the seconds it took."""
    t0 = time.perf_counter()
    run_hftbacktest(stream, "power n=2")
    return time.perf_counter() - t0
