"""What an engine test reads back after a fill: the one position and the
fills its journal (SQLite database) recorded."""
import sqlite3


def polls_one_fill(e):
    """Polls the engine's one new fill (a second poll finds none again) and
    returns its one position as (market_id, side, size, avg_entry_price, exchange)."""
    assert e.poll_fills() == 1
    assert e.poll_fills() == 0
    [pos] = e.positions()
    return (pos.market_id, pos.side, pos.size, pos.avg_entry_price, pos.exchange)


def journal_fills(db):
    """The journal's fills as (fill_id, order_id, market_id, price, size, exchange) rows."""
    with sqlite3.connect(db) as con:
        return con.execute("SELECT fill_id, order_id, market_id, price, size, exchange FROM fills").fetchall()
