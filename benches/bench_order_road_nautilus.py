"""The order-road workload on NautilusTrader's backtest engine, the peer a
Python quant would otherwise pick: one binary-option market, and for each
quote one limit order that crosses it and fills (buys and sells alternating),
the same stream as benches/bench_order_road.py. Prints round trips per second.

Needs the benchmark requirements: pip install -r requirements-bench.txt

    python benches/bench_order_road_nautilus.py [--trips 20000]
"""

import argparse
import sys
import time
from decimal import Decimal


def run(trips):
    from nautilus_trader.backtest.engine import BacktestEngine, BacktestEngineConfig
    from nautilus_trader.config import LoggingConfig, RiskEngineConfig, StrategyConfig
    from nautilus_trader.model.currencies import USDC
    from nautilus_trader.model.data import QuoteTick
    from nautilus_trader.model.enums import AccountType, OmsType, OrderSide
    from nautilus_trader.model.identifiers import Venue
    from nautilus_trader.model.objects import Money, Price, Quantity
    from nautilus_trader.test_kit.providers import TestInstrumentProvider
    from nautilus_trader.trading.strategy import Strategy

    instrument = TestInstrumentProvider.binary_option()

    class Crossing(StrategyConfig, frozen=True):
        pass

    class CrossingStrategy(Strategy):
        def __init__(self):
            super().__init__(Crossing())
            self.count = 0
            self.filled = 0
            self.buy_price = Price.from_str("0.600")
            self.sell_price = Price.from_str("0.400")
            self.qty = Quantity.from_str("5.00")  # the instrument's minimum trade size

        def on_start(self):
            self.subscribe_quote_ticks(instrument.id)

        def on_quote_tick(self, tick):
            buy = self.count % 2 == 0
            self.count += 1
            order = self.order_factory.limit(
                instrument_id=instrument.id,
                order_side=OrderSide.BUY if buy else OrderSide.SELL,
                quantity=self.qty,
                price=self.buy_price if buy else self.sell_price,
            )
            self.submit_order(order)

        def on_order_filled(self, event):
            self.filled += 1

    # Its pre-trade risk checks stay on, with the submit-rate cap lifted as ours is.
    engine = BacktestEngine(BacktestEngineConfig(
        logging=LoggingConfig(log_level="ERROR", bypass_logging=True),
        risk_engine=RiskEngineConfig(max_order_submit_rate="1000000000/00:00:01")))
    engine.add_venue(Venue("POLYMARKET"), oms_type=OmsType.NETTING, account_type=AccountType.CASH,
                     base_currency=USDC, starting_balances=[Money(10_000_000, USDC)])
    engine.add_instrument(instrument)
    ticks = []
    start_ns = 1_700_000_000_000_000_000
    bid, ask = Price.from_str("0.490"), Price.from_str("0.510")
    size = Quantity.from_str("1000.00")
    for i in range(trips):
        ts = start_ns + i * 1_000_000
        ticks.append(QuoteTick(instrument.id, bid, ask, size, size, ts, ts))
    engine.add_data(ticks)
    strategy = CrossingStrategy()
    engine.add_strategy(strategy)
    t0 = time.perf_counter()
    engine.run()
    elapsed = time.perf_counter() - t0
    filled = strategy.filled
    if "--debug" in sys.argv:
        from collections import Counter
        orders = engine.cache.orders()
        print(Counter(str(o.status) for o in orders), [o.events[-1] for o in orders if str(o.status) == "2"][:1])
    engine.dispose()
    return trips / elapsed, filled


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--trips", type=int, default=20_000)
    parser.add_argument("--debug", action="store_true")
    args = parser.parse_args()
    try:
        rate, filled = run(args.trips)
    except ImportError as e:
        print(f"nautilus_trader not installed ({e}); pip install -r requirements-bench.txt", file=sys.stderr)
        return 1
    print(f"nautilus_round_trips_per_s {rate:.0f}")
    print(f"nautilus_fills {filled}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
