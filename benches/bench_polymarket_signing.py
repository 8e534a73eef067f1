"""Polymarket order signing: our client path against eth-account.

Runs the C++ benchmark binary (bench_polymarket_orders: the client's own
build + sign + body path, in both order formats, and a bare libsecp256k1
signature as the floor) and signs the same orders with eth-account's typed
data signing in this interpreter, then prints orders per second and ratios.

    python benches/bench_polymarket_signing.py [--bench-dir build/benches/benches]

The binary comes from `make bench` (or any build with -DZORVANE_BUILD_BENCHES=ON);
without it the script falls back to bench_signing (format 2 only).
"""
import argparse
import re
import subprocess
import sys
import time
from pathlib import Path

from eth_account import Account
from eth_account.messages import encode_typed_data

ROOT = Path(__file__).resolve().parents[1]
KEY = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
TOKEN = 71321045679252212594626385532706912750332728571942532289631379312455583992563
EXCHANGES = {1: "0x4bFb41d5B3570DeFd03C39a9A4D8dE6Bd8B8982E", 2: "0xE111180000d2663C0091e4f400237545B87B996B"}
FIELDS = {
    1: [("salt", "uint256"), ("maker", "address"), ("signer", "address"), ("taker", "address"),
        ("tokenId", "uint256"), ("makerAmount", "uint256"), ("takerAmount", "uint256"), ("expiration", "uint256"),
        ("nonce", "uint256"), ("feeRateBps", "uint256"), ("side", "uint8"), ("signatureType", "uint8")],
    2: [("salt", "uint256"), ("maker", "address"), ("signer", "address"), ("tokenId", "uint256"),
        ("makerAmount", "uint256"), ("takerAmount", "uint256"), ("side", "uint8"), ("signatureType", "uint8"),
        ("timestamp", "uint256"), ("metadata", "bytes32"), ("builder", "bytes32")],
}
RUNS = 5
ORDERS = 300


def eth_account_rate(version):
    acct = Account.from_key(KEY)
    addr = acct.address

    def one(salt):
        msg = {"salt": salt, "maker": addr, "signer": addr, "tokenId": TOKEN, "makerAmount": 5_000_000,
               "takerAmount": 10_000_000, "side": 0, "signatureType": 0}
        if version == 1:
            msg.update(taker="0x" + "00" * 20, expiration=0, nonce=0, feeRateBps=0)
        else:
            msg.update(timestamp=int(time.time() * 1000), metadata=b"\0" * 32, builder=b"\0" * 32)
        full = {"types": {"EIP712Domain": [{"name": "name", "type": "string"}, {"name": "version", "type": "string"},
                                           {"name": "chainId", "type": "uint256"},
                                           {"name": "verifyingContract", "type": "address"}],
                          "Order": [{"name": n, "type": t} for n, t in FIELDS[version]]},
                "primaryType": "Order",
                "domain": {"name": "Polymarket CTF Exchange", "version": str(version), "chainId": 137,
                           "verifyingContract": EXCHANGES[version]},
                "message": msg}
        return acct.sign_message(encode_typed_data(full_message=full)).signature

    rates = []
    for r in range(RUNS):
        t0 = time.perf_counter()
        for i in range(ORDERS):
            one(r * ORDERS + i + 1)
        rates.append(ORDERS / (time.perf_counter() - t0))
    return sorted(rates)[len(rates) // 2]


def native_rates(bench_dir):
    binary = bench_dir / "bench_polymarket_orders"
    if binary.exists():
        out = subprocess.run([str(binary)], capture_output=True, text=True, check=True).stdout
        rates = {m[0]: float(m[1]) for m in re.findall(r"^(format=\d|bare_sign) orders_per_sec=([\d.]+)$", out, re.M)}
        return {"2": rates["format=2"], "1": rates["format=1"], "bare": rates["bare_sign"]}, "client path"
    binary = bench_dir / "bench_signing"
    if binary.exists():
        out = subprocess.run([str(binary)], capture_output=True, text=True, check=True).stdout
        full = float(re.search(r"sign:\s+([\d.]+) orders/s", out).group(1))
        bare = float(re.search(r"recoverable sign:\s+([\d.]+) orders/s", out).group(1))
        return {"2": full, "bare": bare}, "signing library only (no client, no body)"
    sys.exit(f"no benchmark binary in {bench_dir}: run `make bench` (or build with -DZORVANE_BUILD_BENCHES=ON)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench-dir", type=Path, default=ROOT / "build" / "benches" / "benches")
    args = ap.parse_args()
    native, what = native_rates(args.bench_dir)
    print(f"native ({what}), median orders/s:")
    for version in ("2", "1"):
        if version not in native:
            continue
        py = eth_account_rate(int(version))
        print(f"  format {version}: ours {native[version]:>10.0f}   eth-account {py:>8.0f}   "
              f"ratio {native[version] / py:>6.1f}x")
    print(f"  bare libsecp256k1 sign (floor): {native['bare']:.0f}   "
          f"ours / floor = {native['2'] / native['bare']:.2f}")


if __name__ == "__main__":
    main()
