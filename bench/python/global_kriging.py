#!/usr/bin/env python3
"""Global kriging and joint simulation: the C++ API against dense NumPy/SciPy.

For each n: universal kriging with a linear trend (the fit, then 2,500
predictions with standard errors on a 50 x 50 grid) and 16 realisations of
a joint simulation at n points, exponential covariance (sill 1, range 10)
on a 100 x 100 square. The API (tesk_bench_global) and NumPy run in
processes of their own, in turn, three times each; medians are printed with
the load average. Every answer of the API is checked against NumPy's
(prediction and standard error within 1e-4: the API's covariance table is
linear between steps of 0.01; the simulation as NumPy's L Z from the API's
deviates within 1e-4).

    python3 bench/python/global_kriging.py --peer build/bench/tesk_bench_global \\
        --n 4000 8000 --threads 1 0

--threads 0 is every core (the API's threads = 0, OpenBLAS on every core
for NumPy); 1 is one thread for both.
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

RANGE = 10.0
SIDE = 100.0
REALISATIONS = 16
GRID = 50
TOLERANCE = 1e-4


def numpy_side(work, n):
    """Runs NumPy's side in this process; prints timing lines."""
    from scipy.linalg import cholesky, qr, solve_triangular
    from scipy.spatial.distance import cdist

    data = np.fromfile(os.path.join(work, f"data_{n}.f64")).reshape(-1, 3)
    new = np.fromfile(os.path.join(work, "new.f64")).reshape(-1, 2)
    sim = np.fromfile(os.path.join(work, f"sim_{n}.f64")).reshape(-1, 2)
    threads = os.environ.get("OPENBLAS_NUM_THREADS", "all")

    def cov(a, b):
        return np.exp(-cdist(a, b) / RANGE)

    t0 = time.perf_counter()
    xy, z = data[:, :2], data[:, 2]
    f = np.column_stack([np.ones(len(z)), xy])
    l = cholesky(cov(xy, xy), lower=True)
    w = solve_triangular(l, f, lower=True)
    q, r = qr(w, mode="economic")
    beta = solve_triangular(r, q.T @ solve_triangular(l, z, lower=True))
    resid = z - f @ beta
    kinvres = solve_triangular(l, solve_triangular(l, resid, lower=True), lower=True, trans="T")
    t1 = time.perf_counter()
    f0 = np.column_stack([np.ones(len(new)), new])
    c0 = cov(new, xy)
    o = solve_triangular(l, c0.T, lower=True)
    t = solve_triangular(r, f0.T - w.T @ o, trans="T")
    pred = f0 @ beta + c0 @ kinvres
    se = np.sqrt(np.maximum(1.0 - np.sum(o * o, axis=0) + np.sum(t * t, axis=0), 0.0))
    t2 = time.perf_counter()
    print(f"numpy,fit,{n},{threads},{t1 - t0:.6g}")
    print(f"numpy,predict,{n},{threads},{t2 - t1:.6g}")
    print(f"numpy,kriging,{n},{threads},{t2 - t0:.6g}")
    del l, w, c0, o
    t0 = time.perf_counter()
    deviates = np.random.default_rng(5).standard_normal((len(sim), REALISATIONS))
    fields = cholesky(cov(sim, sim), lower=True) @ deviates
    t1 = time.perf_counter()
    print(f"numpy,simulation,{n},{threads},{t1 - t0:.6g}")
    np.column_stack([pred, se]).tofile(os.path.join(work, f"numpy_kr_{n}.f64"))
    assert fields.shape == (len(sim), REALISATIONS)


def check(work, n):
    """The API's answers against dense NumPy; returns the worst differences."""
    from scipy.linalg import cholesky
    from scipy.spatial.distance import cdist

    ours = np.fromfile(os.path.join(work, f"api_kr_{n}.f64")).reshape(-1, 2)
    theirs = np.fromfile(os.path.join(work, f"numpy_kr_{n}.f64")).reshape(-1, 2)
    kriging = float(np.max(np.abs(ours - theirs)))
    sim = np.fromfile(os.path.join(work, f"sim_{n}.f64")).reshape(-1, 2)
    both = np.fromfile(os.path.join(work, f"api_sim_{n}.f64")).reshape(2, REALISATIONS, -1)
    l = cholesky(np.exp(-cdist(sim, sim) / RANGE), lower=True)
    simulation = float(np.max(np.abs(l @ both[0].T - both[1].T)))
    return kriging, simulation


def run(command, env):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    out = subprocess.run(command, env=env, check=True, capture_output=True, text=True).stdout
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    times = {}
    for line in out.splitlines():
        who, task, _, _, seconds = line.split(",")
        times[(who, task)] = float(seconds)
    return times, cpu


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--numpy-side":
        numpy_side(sys.argv[2], int(sys.argv[3]))
        return
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--peer", required=True, help="the tesk_bench_global program")
    p.add_argument("--n", type=int, nargs="+", default=[4000, 8000])
    p.add_argument("--threads", type=int, nargs="+", default=[1, 0])
    p.add_argument("--repeat", type=int, default=3)
    args = p.parse_args()
    rng = np.random.default_rng(1)
    with tempfile.TemporaryDirectory() as work:
        g = (np.arange(GRID) + 0.5) * SIDE / GRID
        gx, gy = np.meshgrid(g, g)
        np.column_stack([gx.ravel(), gy.ravel()]).tofile(os.path.join(work, "new.f64"))
        for n in args.n:
            x, y = rng.uniform(0, SIDE, n), rng.uniform(0, SIDE, n)
            z = np.sin(x / 15) + np.cos(y / 20) + 0.01 * x + 0.3 * rng.standard_normal(n)
            np.column_stack([x, y, z]).tofile(os.path.join(work, f"data_{n}.f64"))
            rng.uniform(0, SIDE, (n, 2)).tofile(os.path.join(work, f"sim_{n}.f64"))
        print("n,threads,task,api_s,numpy_s,ratio,api_cpu_s,numpy_cpu_s,load")
        for threads in args.threads:
            env = dict(os.environ)
            env["OPENBLAS_NUM_THREADS"] = "1" if threads == 1 else str(os.cpu_count())
            for n in args.n:
                samples = {}
                cpu = {"api": [], "numpy": []}
                loads = []
                for _ in range(args.repeat):
                    loads.append(os.getloadavg()[0])
                    for who, command in (
                        ("api", [args.peer, work, str(n), str(threads), str(REALISATIONS)]),
                        ("numpy", [sys.executable, __file__, "--numpy-side", work, str(n)]),
                    ):
                        times, c = run(command, env)
                        cpu[who].append(c)
                        for key, value in times.items():
                            samples.setdefault(key, []).append(value)
                kriging_diff, sim_diff = check(work, n)
                load = f"{min(loads):.0f}-{max(loads):.0f}"
                for task in ("fit", "predict", "kriging", "simulation"):
                    a = statistics.median(samples[("api", task)])
                    b = statistics.median(samples[("numpy", task)])
                    print(f"{n},{threads},{task},{a:.3g},{b:.3g},{b / a:.2f},"
                          f"{statistics.median(cpu['api']):.3g},"
                          f"{statistics.median(cpu['numpy']):.3g},{load}", flush=True)
                ok = kriging_diff <= TOLERANCE and sim_diff <= TOLERANCE
                print(f"check,{n},{threads},{'ok' if ok else 'FAIL'},kriging {kriging_diff:.3g},"
                      f"simulation {sim_diff:.3g} (limit {TOLERANCE:g})", flush=True)


if __name__ == "__main__":
    main()
