"""A sweep of 64 backtests over a dataset in an S3 bucket on a Ray cluster of
two nodes (four workers each) against the same sweep on one worker of that
cluster: the speed-up, and the efficiency (speed-up / 8, the goal 0.75).

Everything is started here on this machine and stopped at the end: moto's S3
server on 127.0.0.1 holding the dataset (the recorder's layout, written once,
copied with zorvane.data.sync), and a head and a worker node started by
`ray start` on 127.0.0.1 (token authentication, the cluster's own token), each
in a temporary directory of its own, the bucket's endpoint and keys in their
environment. The sweeps join the cluster by its address and
get the bucket's URL: each task reads its backtest's partitions from the
bucket. One worker is a custom resource only one task at a time holds
(`--resources '{"solo": 1}'` on the head, `task_options={"resources": ...}`).

Start-up is reported apart: the cluster's nodes started, `ray.init` joining
it, and each sweep's own start-up (its workers started and the backtest's
modules loaded in them before the first task, attrs["sweep"]["startup_secs"]),
which the sweep times below leave out. Rounds are interleaved (one worker,
then eight, then eight, then one, ...); figures are medians with the range
over the rounds, the machine's load beside each round. Every round's results
are checked against a serial run in this process over the local copy.

    python benches/bench_sweep_cluster.py [--rounds 5] [--markets 2] [--messages 40000] [--disk]
"""

import argparse
import logging
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))  # the S3 server and cluster helpers

os.environ.setdefault("ZORVANE_LOG", "warn,_zorvane::engine=error,_zorvane::risk=error")

import zorvane  # noqa: E402
from zorvane.sweep import grid  # noqa: E402

import bench_common  # noqa: E402
from bench_sweep import DATA_GRID, Quoter, write_dataset  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--markets", type=int, default=2)
    parser.add_argument("--messages", type=int, default=40_000)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--disk", action="store_true",
                        help="the nodes read the local copy (one machine: every node sees it) instead of the "
                             "bucket, to tell the S3 server's share apart")
    args = parser.parse_args()

    import ray

    from fakes.ray_nodes import RayNodes
    from fakes.s3_server import S3Server

    logging.getLogger("zorvane.strategy").setLevel(logging.ERROR)  # the quoter's refused orders, one line each
    settings = {"risk_config": bench_common.permissive_risk(), "paper_fee_rate": 0.0}
    n = len(grid(DATA_GRID))
    bench_common.environment("zorvane.sweep of backtests over a bucket on a two-node Ray cluster",
                             ("ray", "pyarrow", "moto"))
    with tempfile.TemporaryDirectory() as tmp:
        local = os.path.join(tmp, "market-data")
        rows = write_dataset(local, args.markets, args.messages, args.seed)
        with S3Server(os.path.join(tmp, "s3")) as s3, RayNodes(env=s3.env()) as nodes:
            s3.create_bucket("data")
            zorvane.data.sync(local, s3.url("data/market-data"))
            url = local if args.disk else "s3://data/market-data"
            print(f"{n} backtests of {args.markets} markets x {args.messages} messages ({rows} rows) each, "
                  f"read from {url}" + ("" if args.disk else " on moto's server"))

            def run(data, backend, **kw):
                return zorvane.sweep(Quoter, DATA_GRID, data=data, seed=args.seed, backend=backend,
                                     engine_settings=settings, ray_init={"log_to_driver": False}, **kw)

            t0 = time.perf_counter()
            serial = run(local, "serial")
            serial_secs = time.perf_counter() - t0
            keep = [c for c in serial.columns if c not in ("traceback", "backtest_secs")]
            print(f"serial in this process over the local copy: {serial_secs:.2f} s "
                  f"({serial_secs / n * 1e3:.0f} ms a backtest)")

            t0 = time.perf_counter()
            nodes.start_head(num_cpus=4, resources={"solo": 1})
            nodes.start_worker(num_cpus=4)
            nodes.connect()
            nodes.wait_ready(2)
            ray.shutdown()
            print(f"start-up: two nodes started in {time.perf_counter() - t0:.2f} s")

            times = {1: [], 8: []}
            startups = {1: [], 8: []}
            first = True
            for r in range(args.rounds):
                for workers in ((1, 8) if r % 2 == 0 else (8, 1)):
                    opts = {"task_options": {"resources": {"solo": 1}}} if workers == 1 else {}
                    t0 = time.perf_counter()
                    got = run(url, "ray", address=nodes.address, **opts)
                    wall = time.perf_counter() - t0
                    info = got.attrs["sweep"]
                    if first:
                        print(f"start-up: ray.init joining the cluster {info['ray_init_secs']:.2f} s (first sweep)")
                        first = False
                    same = got[keep].equals(serial[keep])
                    times[workers].append(wall - info["startup_secs"])
                    startups[workers].append(info["startup_secs"] - info["ray_init_secs"])
                    print(f"round {r}: {workers} worker{'s' if workers > 1 else ' '} sweep {times[workers][-1]:6.2f} s"
                          f"  (its start-up {startups[workers][-1]:.2f} s apart)  {bench_common.load_line()}"
                          + ("" if same else "   RESULTS DIFFER FROM THE SERIAL RUN"))
                    if not same:
                        raise SystemExit(1)
            speedups = [a / b for a, b in zip(times[1], times[8])]
            print(f"\none worker:            {bench_common.spread(times[1])} s")
            print(f"two nodes x 4 workers: {bench_common.spread(times[8])} s")
            print(f"speed-up (per round):  {bench_common.spread(speedups)}x")
            print(f"efficiency (/8):       {bench_common.spread([s / 8 for s in speedups])}   goal >= 0.75")
            print(f"the median times' efficiency: {statistics.median(times[1]) / statistics.median(times[8]) / 8:.2f}")
            print(f"each sweep's start-up apart: 1 worker {bench_common.spread(startups[1])} s, "
                  f"8 workers {bench_common.spread(startups[8])} s")
            ray.shutdown()
    print(f"after: {bench_common.load_line()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
