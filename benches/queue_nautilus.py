"""The quoter of queue_truth on NautilusTrader's backtest engine (a peer, for
the benches only), scored like the other simulators in
bench_queue_validation.py.

Each market is an instrument with a tick of 0.01 and whole lots; the stream
goes in as order book deltas (L2, market by price: each changed level's new
size, event 0 the opening book) and trade ticks (an event's prints first),
both stamped with the event's time. The venue keeps an L2 book, matches on
the trades (trade_execution) and follows each resting order's place in its
level (queue_position). The family's latency is the venue's latency model
(the same for orders and cancels). The strategy quotes as queue_truth.Quoter
after each event's book change, on every market, with one inventory band
over them; fills come back through on_order_filled.
"""

from __future__ import annotations

import time

from queue_truth import T0, TICK, Quoter, QuoterResult

_BASE_NS = int(T0) * 1_000_000_000


def cannot_run(stream):
    """Why NautilusTrader cannot run this stream's family (None: it can)."""
    try:
        import nautilus_trader  # noqa: F401
    except ImportError:
        return "not installed"
    return None


def _ns(seconds):
    return _BASE_NS + int(round(seconds * 1e9))


def run_nautilus(stream):
    """Returns (QuoterResult, seconds in engine.run)."""
    from nautilus_trader.backtest.engine import BacktestEngine, BacktestEngineConfig
    from nautilus_trader.backtest.models import LatencyModel
    from nautilus_trader.config import LoggingConfig, RiskEngineConfig, StrategyConfig
    from nautilus_trader.model.currencies import USD
    from nautilus_trader.model.data import BookOrder, OrderBookDelta, TradeTick
    from nautilus_trader.model.enums import (AccountType, AggressorSide, BookAction, BookType, OmsType, OrderSide,
                                             RecordFlag, TimeInForce)
    from nautilus_trader.model.identifiers import TradeId, Venue
    from nautilus_trader.model.objects import Money, Price, Quantity
    from nautilus_trader.test_kit.providers import TestInstrumentProvider
    from nautilus_trader.trading.strategy import Strategy

    fam = stream.family
    n_markets = len(stream.tapes)
    venue = Venue("XNAS")
    instruments = [TestInstrumentProvider.equity(symbol=f"Q{i}", venue="XNAS") for i in range(n_markets)]
    index_of = {inst.id: i for i, inst in enumerate(instruments)}

    # The data, and per market the event of each time stamp and each event's touch.
    data = []
    ev_of = [{} for _ in range(n_markets)]
    touch = []
    trade_no = 0
    for i, tape in enumerate(stream.tapes):
        iid = instruments[i].id
        prints, changes = tape.per_event()
        bids, asks = {}, {}
        tb = []
        for k, t_k in enumerate(tape.times):
            ts = _ns(t_k)
            ev_of[i][ts] = k
            if prints[k]:
                ev_of[i][ts - 1] = k
            for t, s, b in prints[k]:
                trade_no += 1
                # A nanosecond before the event's deltas: the engine's sort keeps them first.
                data.append(TradeTick(iid, Price(t * TICK, 2), Quantity(s, 0),
                                      AggressorSide.BUYER if b else AggressorSide.SELLER,
                                      TradeId(str(trade_no)), ts - 1, ts - 1))
            rows = changes[k]
            if k == 0:
                data.append(OrderBookDelta.clear(iid, 0, ts, ts))
            for j, (is_bid, t, s) in enumerate(rows):
                side_book = bids if is_bid else asks
                known = t in side_book
                if s > 0:
                    side_book[t] = s
                    action = BookAction.UPDATE if known else BookAction.ADD
                else:
                    side_book.pop(t, None)
                    action = BookAction.DELETE
                order = BookOrder(OrderSide.BUY if is_bid else OrderSide.SELL, Price(t * TICK, 2),
                                  Quantity(max(s, 0), 0), t)
                flags = RecordFlag.F_LAST if j == len(rows) - 1 else 0
                data.append(OrderBookDelta(iid, action, order, flags, 0, ts, ts))
            tb.append((max(bids) if bids else None, min(asks) if asks else None))
        touch.append(tb)

    res = QuoterResult()
    qs = [Quoter(fam.lot, fam.max_inventory) for _ in range(n_markets)]
    last_k = [0] * n_markets
    seen = [False] * n_markets  # the market's opening book has come

    class Config(StrategyConfig, frozen=True):
        pass

    class TruthQuoter(Strategy):
        def __init__(self):
            super().__init__(Config())
            self.work = [[None, None] for _ in range(n_markets)]  # working (ask, bid) orders
            self.info = {}  # client order id -> [market, is_bid, tick, post event, size, filled, lots_log index]
            self.marks = {}  # (market, event) -> inventory over every market after it

        def on_start(self):
            for inst in instruments:
                self.subscribe_order_book_deltas(inst.id, book_type=BookType.L2_MBP)

        def on_order_book_deltas(self, deltas):
            i = index_of[deltas.instrument_id]
            k = ev_of[i][deltas.ts_event]
            last_k[i] = k
            seen[i] = True
            total = sum(q.inventory for q in qs)
            for j, q in enumerate(qs):
                bb, ba = touch[j][last_k[j]] if seen[j] else (None, None)
                cb, pb, ca, pa = q.decide(bb, ba, total)
                for is_bid, do_cancel, post in ((1, cb, pb), (0, ca, pa)):
                    if do_cancel and self.work[j][is_bid] is not None:
                        order = self.work[j][is_bid]
                        self.work[j][is_bid] = None
                        info = self.info.get(order.client_order_id)
                        if info is not None:
                            res.lots_log[info[6]][3] = last_k[j]
                        if not order.is_closed:  # on its way too: the cancel follows it
                            self.cancel_order(order)
                    if post is not None:
                        size = q.bid_size if is_bid else q.ask_size
                        order = self.order_factory.limit(
                            instrument_id=instruments[j].id,
                            order_side=OrderSide.BUY if is_bid else OrderSide.SELL,
                            quantity=Quantity(size, 0), price=Price(post * TICK, 2),
                            time_in_force=TimeInForce.GTC, post_only=True)
                        self.work[j][is_bid] = order
                        self.info[order.client_order_id] = [j, is_bid, post, last_k[j], size, 0, len(res.lots_log)]
                        res.lots_log.append([last_k[j], is_bid, post, None, None])
                        self.submit_order(order)
            self.marks[(i, k)] = sum(q.inventory for q in qs)

        def _closed(self, event):
            info = self.info.get(event.client_order_id)
            if info is None:
                return
            j, is_bid = info[0], info[1]
            order = self.work[j][is_bid]
            if order is not None and order.client_order_id == event.client_order_id:
                self.work[j][is_bid] = None
                qs[j].gone(is_bid)

        def on_order_rejected(self, event):
            self._closed(event)

        def on_order_expired(self, event):
            self._closed(event)

        def on_order_canceled(self, event):
            self._closed(event)  # only orders the venue closed are still working

        def on_order_filled(self, event):
            info = self.info.get(event.client_order_id)
            if info is None:
                return
            j, is_bid = info[0], info[1]
            size = float(event.last_qty)
            info[5] += size
            done = info[5] >= info[4] - 1e-9
            order = self.work[j][is_bid]
            working = order is not None and order.client_order_id == event.client_order_id
            k = ev_of[j].get(event.ts_event, last_k[j])
            res.fills.append((k, 1 if is_bid else -1, info[2], k - info[3], size, j))
            qs[j].filled(is_bid, size, done and working)
            if done:
                res.lots_log[info[6]][4] = k
                if working:
                    self.work[j][is_bid] = None

    engine = BacktestEngine(BacktestEngineConfig(
        logging=LoggingConfig(log_level="ERROR", bypass_logging=True),
        risk_engine=RiskEngineConfig(bypass=True)))
    latency = None
    if fam.latency > 0.0:
        lat = int(round(fam.latency * 1e9))
        latency = LatencyModel(base_latency_nanos=lat, insert_latency_nanos=0, update_latency_nanos=0,
                               cancel_latency_nanos=0)
    engine.add_venue(venue, oms_type=OmsType.NETTING, account_type=AccountType.MARGIN, base_currency=USD,
                     starting_balances=[Money(10_000_000, USD)], book_type=BookType.L2_MBP,
                     latency_model=latency, trade_execution=True, queue_position=True)
    for inst in instruments:
        engine.add_instrument(inst)
    engine.add_data(data, sort=True)
    strategy = TruthQuoter()
    engine.add_strategy(strategy)
    t0 = time.perf_counter()
    engine.run()
    seconds = time.perf_counter() - t0
    engine.dispose()
    inv = 0.0
    for key in stream.order:
        inv = strategy.marks.get(key, inv)
        res.inventory.append(inv)
    res.held = [q.inventory for q in qs]
    res.mids = []
    for i in range(n_markets):
        bb, ba = touch[i][-1]
        res.mids.append((bb + ba) / 2)
    res.last_mid_tick = res.mids[0]
    return res, seconds
