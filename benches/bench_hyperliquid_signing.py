"""Hyperliquid order action signing: our client path against msgpack + eth-account.

Runs the C++ benchmark binary (bench_hyperliquid_signing: build the order
action, MessagePack, connection id, EIP-712 Agent signature) and does the same
work in this interpreter with the msgpack package and eth-account, then prints
actions per second and the ratio.

    python benches/bench_hyperliquid_signing.py [--bench-dir build/benches/benches]
"""
import argparse
import re
import subprocess
import time
from pathlib import Path

import msgpack
from eth_account import Account
from eth_account.messages import encode_typed_data
from eth_utils import keccak

ROOT = Path(__file__).resolve().parents[1]
KEY = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
RUNS = 5
ACTIONS = 300
TYPES = {
    "EIP712Domain": [{"name": "name", "type": "string"}, {"name": "version", "type": "string"},
                     {"name": "chainId", "type": "uint256"}, {"name": "verifyingContract", "type": "address"}],
    "Agent": [{"name": "source", "type": "string"}, {"name": "connectionId", "type": "bytes32"}],
}
DOMAIN = {"name": "Exchange", "version": "1", "chainId": 1337,
          "verifyingContract": "0x0000000000000000000000000000000000000000"}


def python_rate():
    acct = Account.from_key(KEY)
    nonce = 1_700_000_000_000
    rates = []
    for _ in range(RUNS):
        t0 = time.perf_counter()
        for i in range(ACTIONS):
            action = {"type": "order", "orders": [{"a": 0, "b": True, "p": str(67543 + i % 100), "s": "0.01",
                                                    "r": False, "t": {"limit": {"tif": "Gtc"}},
                                                    "c": "0x1234567890abcdef1234567890abcdef"}], "grouping": "na"}
            cid = keccak(msgpack.packb(action) + nonce.to_bytes(8, "big") + b"\x00")
            nonce += 1
            msg = encode_typed_data(full_message={"types": TYPES, "primaryType": "Agent", "domain": DOMAIN,
                                                  "message": {"source": "a", "connectionId": cid}})
            acct.sign_message(msg)
        rates.append(ACTIONS / (time.perf_counter() - t0))
    return sorted(rates)[len(rates) // 2]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench-dir", default=str(ROOT / "build" / "benches" / "benches"))
    args = ap.parse_args()
    out = subprocess.run([str(Path(args.bench_dir) / "bench_hyperliquid_signing")], capture_output=True, text=True,
                         check=True).stdout
    ours = float(re.search(r"([0-9.]+) actions/s", out).group(1))
    theirs = python_rate()
    print(f"C++ client path:        {ours:12.0f} actions/s")
    print(f"msgpack + eth-account:  {theirs:12.0f} actions/s")
    print(f"ratio:                  {ours / theirs:12.1f}x")


if __name__ == "__main__":
    main()
