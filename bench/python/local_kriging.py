#!/usr/bin/env python3
"""Local kriging from Python against the C++ API: the same job (10^6
locations from 10^5 data, nmax 30 by default), each in a process of its
own, timed, with its peak resident memory; the answers must be the same
bits. Run with Debian's interpreter and the package importable, e.g.

    PYTHONPATH=build-bench/python /usr/bin/python3 bench/python/local_kriging.py \\
        --peer build-bench/bench/tesk_bench_python_peer
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

MODEL = "0.02 Nug + 1 Exp(800, anis = (30, 0.6))"


def peak_mib():
    """This process's resident high-water mark (VmHWM: getrusage's
    ru_maxrss would carry the parent's peak over the fork)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024


def write(path, *columns):
    with open(path, "wb") as f:
        np.array([len(columns[0])], dtype=float).tofile(f)
        for c in columns:
            np.ascontiguousarray(c, dtype=float).tofile(f)


def read(path, columns):
    raw = np.fromfile(path, dtype=float)
    n = int(raw[0])
    return [raw[1 + k * n:1 + (k + 1) * n] for k in range(columns)]


def job(args):
    """The Python side, in its own process."""
    import tesk
    start_mib = peak_mib()
    data = np.fromfile(args.job[0], dtype=float)
    n = int(data[0])
    x, y, z = data[1:1 + n], data[1 + n:1 + 2 * n], data[1 + 2 * n:]
    at = np.fromfile(args.job[1], dtype=float)
    m = int(at[0])
    xs, ys = at[1:1 + m], at[1 + m:]
    t = time.perf_counter()
    k = tesk.Kriging(x, y, z, MODEL, trend=1, nmax=args.nmax, threads=args.threads)
    setup = time.perf_counter() - t
    t, cpu = time.perf_counter(), time.process_time()
    pred, se = k.predict(xs, ys, se=True)
    predict, predict_cpu = time.perf_counter() - t, time.process_time() - cpu
    write(args.job[2], pred, se)
    print(json.dumps({"setup": setup, "predict": predict, "predict_cpu": predict_cpu,
                      "peak_mib": peak_mib(),
                      "start_mib": start_mib}))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--peer", help="tesk_bench_python_peer of a build with -DTESK_BUILD_BENCH=ON")
    p.add_argument("--data", type=int, default=100_000)
    p.add_argument("--locations", type=int, default=1_000_000)
    p.add_argument("--nmax", type=int, default=30)
    p.add_argument("--threads", type=int, default=0)
    p.add_argument("--repeat", type=int, default=3, help="runs of each side; the best counts")
    p.add_argument("--job", nargs=3, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.job:
        return job(args)
    if not args.peer:
        p.error("--peer is needed")
    rng = np.random.default_rng(2024)
    x, y = rng.uniform(0, 10_000, args.data), rng.uniform(0, 10_000, args.data)
    z = 10 + 0.0003 * x + np.sin(x / 700) * np.cos(y / 900) + 0.3 * (rng.uniform(size=args.data) - 0.5)
    xs, ys = rng.uniform(0, 10_000, args.locations), rng.uniform(0, 10_000, args.locations)
    with tempfile.TemporaryDirectory() as work:
        data, at = os.path.join(work, "data"), os.path.join(work, "at")
        write(data, x, y, z)
        write(at, xs, ys)
        runs = {"C++ API": [], "Python": []}
        for _ in range(args.repeat):
            for side in runs:
                out = os.path.join(work, side.split()[0])
                if side == "Python":
                    cmd = [sys.executable, __file__, "--nmax", str(args.nmax), "--threads",
                           str(args.threads), "--job", data, at, out]
                else:
                    cmd = [args.peer, data, at, out, MODEL, "1", str(args.nmax), str(args.threads)]
                done = subprocess.run(cmd, capture_output=True, text=True, check=True)
                runs[side].append(json.loads(done.stdout))
            cpp, py = read(os.path.join(work, "C++"), 2), read(os.path.join(work, "Python"), 2)
            if not all(np.array_equal(a, b, equal_nan=True) for a, b in zip(cpp, py)):
                sys.exit("the two sides' predictions differ")
    print(f"local kriging, {args.data} data, {args.locations} locations, nmax {args.nmax}, "
          f"linear trend, threads {args.threads} ({os.cpu_count()} cores); the same bits "
          f"on both sides; best of {args.repeat}")
    print(f"{'':10} {'set-up s':>9} {'predict s':>10} {'CPU s':>8} {'peak MiB':>9}"
          f" {'at start MiB':>13} {'peak - start':>13}")
    best = {}
    for side, r in runs.items():
        b = min(r, key=lambda v: v["predict"])
        best[side] = b
        print(f"{side:10} {b['setup']:9.3f} {b['predict']:10.3f} {b['predict_cpu']:8.2f} "
              f"{b['peak_mib']:9.1f} "
              f"{b['start_mib']:13.1f} {b['peak_mib'] - b['start_mib']:13.1f}")
    c, q = best["C++ API"], best["Python"]
    print(f"Python / C++: time {q['predict'] / c['predict']:.3f}, CPU time "
          f"{q['predict_cpu'] / c['predict_cpu']:.3f}, peak "
          f"{q['peak_mib'] / c['peak_mib']:.3f}, peak above start "
          f"{(q['peak_mib'] - q['start_mib']) / (c['peak_mib'] - c['start_mib']):.3f}")


if __name__ == "__main__":
    main()
