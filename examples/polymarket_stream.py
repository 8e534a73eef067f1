"""A synthetic two-market Polymarket stream on 127.0.0.1, to try the whole
research loop offline: serve, record, backtest, report.

    python examples/polymarket_stream.py             # all four here: records 6 s once, then backtests and reports
    python examples/polymarket_stream.py --serve     # only serves, until Ctrl-C (record from it yourself)

The stream, its markets and the example strategy live in the package
(``zorvane.demo``), so the documentation's pages import them from any
directory; this file and ``python -m zorvane.demo`` run the same program.
"""

from zorvane.demo import TOKENS, Quoter, Stream, endpoints, main

__all__ = ["TOKENS", "Quoter", "Stream", "endpoints"]

if __name__ == "__main__":
    main()
