"""Timing shared by the Python benchmarks."""

import time


def best(fn, repeat=3):
    """The fastest of `repeat` timed calls of fn, in seconds."""
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def line(name, ours, peer, peer_name, width=38):
    """One result: our time, the peer's, and peer / ours (above 1: we are faster)."""
    print(f"{name:<{width}} {ours * 1e3:10.3f} ms  {peer_name:<22} {peer * 1e3:10.3f} ms  ratio {peer / ours:8.2f}x")
