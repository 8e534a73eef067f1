"""Every venue's account-stream switch (ZORVANE_<VENUE>_USER_STREAM) read the
same way: trimmed, any letter case, 1/true/on/yes or 0/false/off/no, empty
for the default (on); anything else refused by name when the engine is built.
"""
import gc

import pytest

import _zorvane as z
import test_alpaca as alp
import test_coinbase as cbt
import test_ibkr as ibt
import test_kalshi as kst
import test_polymarket as pmt
from fakes.kit import hub

hub()


def polymarket():
    m = hub().mount("polymarket", "fakes.polymarket:FakePolymarket", aliases=["polymarket_data"],
                    api_key=pmt.API_KEY, secret=pmt.SECRET, passphrase=pmt.PASSPHRASE)
    m.reset(version=2)
    return z.Engine(exchange_type="polymarket", clob_url=m.url, exchange_key=pmt.API_KEY,
                    exchange_secret=pmt.SECRET, exchange_passphrase=pmt.PASSPHRASE, private_key=pmt.KEY)


def kalshi():
    m = hub().mount("kalshi", "fakes.kalshi:FakeKalshi", key_id=kst.KEY_ID, public_pem=kst.PUBLIC)
    m.reset(legacy_only=False, page_size=100, structure="linear_cent")
    return kst.engine(m)


def coinbase():
    m = hub().mount("coinbase", "fakes.coinbase:FakeCoinbase", key_name=cbt.KEY_NAME, public_pem=cbt.PUBLIC)
    m.reset(page_size=100, refuse_cancel=[])
    return cbt.engine(m)


def alpaca():
    m = hub().mount("alpaca", "fakes.alpaca:FakeAlpaca", key_id=alp.KEY, secret=alp.SECRET)
    m.reset()
    return alp.engine(m)


def hyperliquid():
    from eth_account import Account
    key = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
    m = hub().mount("hyperliquid", "fakes.hyperliquid:FakeHyperliquid",
                    address=Account.from_key(key).address.lower(), source="a", vault=None, user_stream=True)
    return z.Engine(exchange_type="hyperliquid", private_key=key, api_url=m.url)


def ibkr():
    m = hub().mount("ibkr", "fakes.ibkr:FakeIbkr", token=ibt.TOKEN, account=ibt.ACCT, user_stream=True)
    m.reset()
    return ibt.engine(m)


VENUES = {"polymarket": polymarket, "kalshi": kalshi, "coinbase": coinbase, "alpaca": alpaca,
          "hyperliquid": hyperliquid, "ibkr": ibkr}

# Each value as every switch reads it: on, off, or refused.
VALUES = [
    ("0", "off"), ("false", "off"), (" 0", "off"), ("OFF", "off"), ("no\n", "off"), ("False", "off"),
    ("1", "on"), ("true", "on"), (" Yes ", "on"), ("ON", "on"), ("", "on"), ("  ", "on"),
    ("maybe", "refused"), ("00", "refused"), ("0 1", "refused"), ("disabled", "refused"),
]


def stream_of(name, make):
    e = make()
    if name in ("hyperliquid", "ibkr"):
        e.poll_fills()  # these start their stream with the first call that reaches the venue
    return e._venue_stream()


@pytest.mark.parametrize("name", sorted(VENUES))
@pytest.mark.parametrize("value,reading", VALUES, ids=[repr(v) for v, _ in VALUES])
def test_every_venues_switch_reads_alike(monkeypatch, name, value, reading):
    gc.collect()
    variable = f"ZORVANE_{name.upper()}_USER_STREAM"
    monkeypatch.setenv(variable, value)
    if reading == "refused":
        with pytest.raises(ValueError) as refusal:
            VENUES[name]()
        assert variable in str(refusal.value) and repr(value) in str(refusal.value)
        assert "1/true/on/yes or 0/false/off/no" in str(refusal.value)
        return
    state = stream_of(name, VENUES[name])
    assert (state is None) == (reading == "off")
