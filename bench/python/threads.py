#!/usr/bin/env python3
"""Two Python threads each kriging, against the same work in sequence: the
calls release the GIL, so on two free cores the threads take about half the
time. Each call runs the API serially (threads=1). Run with Debian's
interpreter and the package importable, e.g.

    PYTHONPATH=build/python OPENBLAS_NUM_THREADS=1 /usr/bin/python3 bench/python/threads.py
"""
import argparse
import concurrent.futures
import os
import time

import numpy as np

import tesk


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--data", type=int, default=1000)
    p.add_argument("--locations", type=int, default=20_000)
    p.add_argument("--repeat", type=int, default=3)
    args = p.parse_args()
    rng = np.random.default_rng(1)
    x, y = rng.uniform(0, 1000, args.data), rng.uniform(0, 1000, args.data)
    z = np.sin(x / 90) + np.cos(y / 70) + 0.1 * rng.standard_normal(args.data)
    xs, ys = rng.uniform(0, 1000, args.locations), rng.uniform(0, 1000, args.locations)
    k = tesk.Kriging(x, y, z, "0.05 Nug + 1 Sph(300)", trend=1, threads=1)

    def work():
        return k.predict(xs, ys)[0]

    def sequence():
        return [work(), work()]

    def two_threads():
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            return [f.result() for f in [pool.submit(work), pool.submit(work)]]

    times = {}
    for name, run in (("in sequence", sequence), ("two threads", two_threads)):
        best = float("inf")
        for _ in range(args.repeat):
            t = time.perf_counter()
            a, b = run()
            best = min(best, time.perf_counter() - t)
            assert np.array_equal(a, b)
        times[name] = best
    print(f"global kriging of {args.locations} locations from {args.data} data, twice, "
          f"one API thread per call ({os.cpu_count()} cores); best of {args.repeat}")
    for name, t in times.items():
        print(f"  {name:12} {t:7.3f} s")
    print(f"  two threads / in sequence: {times['two threads'] / times['in sequence']:.3f}")


if __name__ == "__main__":
    main()
