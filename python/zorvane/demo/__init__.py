"""Offline stand-ins for a venue, to try the toolkit from any directory with
nothing but the installed package (and ``websockets`` for the streams).

``zorvane.demo`` (``python -m zorvane.demo``) serves a synthetic two-market
Polymarket stream on 127.0.0.1 to record, backtest and report:
:class:`Stream`, the markets' :data:`TOKENS`, the example strategy
:class:`Quoter` and :func:`endpoints` (the ``ZORVANE_ENDPOINTS`` value that
sends the feeds to the stream). ``zorvane.demo.venue``
(``python -m zorvane.demo.venue``) adds a small Polymarket CLOB on
127.0.0.1 for a first live run.
"""

from .stream import DATA, TOKENS, Market, Quoter, Stream, backtest_and_report, endpoints, main, record

__all__ = ["DATA", "TOKENS", "Market", "Quoter", "Stream", "backtest_and_report", "endpoints", "main", "record"]
