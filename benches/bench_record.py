"""Recorder throughput: messages per second from a loopback WebSocket replay
into the Parquet dataset, per feed, on one core.

The replay is bench_stream_decode's: a loopback server (its own process, on
the other cores) writes a recorded-shape burst of N pre-framed messages in
one go (Polymarket: books of 10 levels a side alternating with price
changes, for a real-length 77-digit token id; Binance: trades). Each round runs, with this process pinned to one
core (feed runtime, drain and writer threads all share it):
  - "decode": the feed alone, timed until its update count reaches N (the
    cost without a recorder);
  - "record": the same feed with a Recorder, timed from the feed's start
    until every one of the N messages is committed to Parquet files (the
    final commit included), with the CPU time this process used.
The table shows median, min-max and spread per feed, rows written per
message, this process's CPU time per message, and the machine's load
average before and after.

Run: python benches/bench_record.py [N] [rounds] [--cores K]   (K = 0: no pinning)
"""
import os
import resource
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import subprocess  # noqa: E402

import bench_stream_decode as replay  # noqa: E402
from bench_stream_decode import load, spread  # noqa: E402

# A Polymarket token id as long as the real ones: the market column carries it on every row.
TOKEN = "71321045679252212594626385532706912750332728571942532289631379312455583992563"
ENDPOINT = {"poly": "polymarket_ws", "binance": "binance_ws"}
START = {"poly": ("polymarket_book", TOKEN), "binance": ("binance_ws", "btcusdt")}


def serve(kind, n):
    # bench_stream_decode's server, with the burst of the real-length token id.
    replay.polymarket_burst = lambda count, _burst=replay.polymarket_burst: _burst(count, asset=TOKEN)
    replay.serve(kind, n)


class Server(replay.Server):
    def __init__(self, kind, n):
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve", kind, str(n)],
                                     stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())


def run_engine(kind, n, port):
    import _zorvane as z

    os.environ["ZORVANE_ENDPOINTS"] = f"{ENDPOINT[kind]}=http://127.0.0.1:{port}"
    e = z.Engine()
    t0 = time.perf_counter()
    e.start_feed("f", *START[kind])
    while e.feed_metrics("f").update_count < n:
        time.sleep(0.0005)
    elapsed = time.perf_counter() - t0
    e.stop_feeds()
    return elapsed


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def run_record(kind, n, port):
    import _zorvane as z

    import zorvane

    os.environ["ZORVANE_ENDPOINTS"] = f"{ENDPOINT[kind]}=http://127.0.0.1:{port}"
    root = tempfile.mkdtemp(prefix="bench-record-")
    try:
        e = z.Engine()
        rec = zorvane.Recorder(root, engine=e, source="bench", commit_every=2.0)
        c0, t0 = cpu_seconds(), time.perf_counter()
        feed_type, symbol = START[kind]
        rec.add_feed("f", feed_type, symbol)
        rec.start()
        while rec.messages() < n:
            time.sleep(0.0005)
        taken = time.perf_counter() - t0
        stats = rec.stop()
        elapsed = time.perf_counter() - t0
        cpu = cpu_seconds() - c0
        assert stats["committed_messages"] == n and stats["dropped"] == 0, stats
        rows = sum(stats["committed_rows"].values())
        size = sum(f.stat().st_size for f in Path(root).rglob("*.parquet"))
        e.stop_feeds()
        return dict(elapsed=elapsed, taken=taken, cpu=cpu, rows=rows, files=stats["files_written"], bytes=size)
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    argv = sys.argv[1:]
    cores = 1
    if "--cores" in argv:
        i = argv.index("--cores")
        cores = int(argv[i + 1])
        del argv[i:i + 2]
    n = int(argv[0]) if argv else 1_000_000
    rounds = int(argv[1]) if len(argv) > 1 else 5
    everything = sorted(os.sched_getaffinity(0))
    mine = set(everything[-cores:]) if cores else set(everything)
    rest = set(everything) - mine or set(everything)
    print(f"{n} messages per run, {rounds} rounds; this process on CPUs {sorted(mine)}, the replay server on the others")
    print(f"before: {load()}")
    os.sched_setaffinity(0, mine)
    for kind, label in (("poly", "polymarket book stream"), ("binance", "binance trade stream")):
        decode, record, detail = [], [], []
        for _ in range(rounds):
            for which in ("decode", "record"):
                server = Server(kind, n)
                os.sched_setaffinity(server.proc.pid, rest)
                try:
                    if which == "decode":
                        decode.append(n / run_engine(kind, n, server.port))
                    else:
                        d = run_record(kind, n, server.port)
                        record.append(n / d["elapsed"])
                        detail.append(d)
                finally:
                    server.close()
        med = statistics.median(record)
        rows = statistics.median(d["rows"] / n for d in detail)
        cpu = statistics.median(d["cpu"] / d["elapsed"] for d in detail)
        size = statistics.median(d["bytes"] / n for d in detail)
        print(f"\n{label}")
        print(f"  decode only       {statistics.median(decode):12,.0f} msg/s  ({min(decode):,.0f}-{max(decode):,.0f}, "
              f"spread {100 * spread(decode):.1f}%)")
        print(f"  record to Parquet {med:12,.0f} msg/s  ({min(record):,.0f}-{max(record):,.0f}, "
              f"spread {100 * spread(record):.1f}%)")
        print(f"  rows per message {rows:.2f} ({med * rows:,.0f} rows/s), {size:.1f} bytes per message on disk, "
              f"CPU {cpu:.2f} cores of this process "
              f"({statistics.median(d['cpu'] / n for d in detail) * 1e6:.2f} us per message), "
              f"all taken after {statistics.median(d['taken'] for d in detail):.2f} s, "
              f"written after {statistics.median(d['elapsed'] for d in detail):.2f} s")
    print(f"\nafter: {load()}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--serve":
        serve(sys.argv[2], int(sys.argv[3]))
    else:
        main()
