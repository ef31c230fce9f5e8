"""The dense NumPy/SciPy peer of the side-by-side run, and the judge of the
kriging and simulation answers of the library and its API.

    python3 side_by_side.py WORK THREADS

Universal kriging with a linear trend and Cholesky simulation, both on the
full covariance matrix (C(h) = exp(-h / range), all new locations at once,
Level-3 triangular solves), timed on the inputs the library's side wrote
into WORK. Prints "numpy,task,n,threads,seconds" lines, and
"check,who,task,n,threads,ok|FAIL,detail" lines for every answer found.
"""
import csv
import os
import sys
import time

import numpy as np
from scipy.linalg import cholesky, qr, solve_triangular
from scipy.spatial.distance import cdist

work, threads = sys.argv[1], sys.argv[2]
settings = {r["name"]: float(r["value"]) for r in csv.DictReader(open(os.path.join(work, "settings.csv")))}
RANGE = settings["range"]
TOLERANCE = 1e-4  # the library's covariance table is linear between 0.01 steps


def read(name):
    path = os.path.join(work, name)
    if not os.path.exists(path):
        return None
    return np.loadtxt(path, delimiter=",", skiprows=1, ndmin=2)


def covariance(a, b):
    return np.exp(-cdist(a, b) / RANGE)


def median_time(f, repeats=3):
    times, result = [], None
    for _ in range(repeats):
        start = time.perf_counter()
        result = f()
        times.append(time.perf_counter() - start)
    return sorted(times)[len(times) // 2], result


def check(who, task, n, worst, limit):
    ok = bool(np.isfinite(worst) and worst <= limit)
    print(f"check,{who},{task},{n},{threads},{'ok' if ok else 'FAIL'},max difference {worst:.3g} (limit {limit:g})")


def universal_kriging(data, new):
    xy, z = data[:, :2], data[:, 2]
    f = np.column_stack([np.ones(len(z)), xy])
    f0 = np.column_stack([np.ones(len(new)), new[:, :2]])
    l = cholesky(covariance(xy, xy), lower=True)
    w = solve_triangular(l, f, lower=True)
    q, r = qr(w, mode="economic")
    beta = solve_triangular(r, q.T @ solve_triangular(l, z, lower=True))
    resid = z - f @ beta
    kinvres = solve_triangular(l, solve_triangular(l, resid, lower=True), lower=True, trans="T")
    c0 = covariance(new[:, :2], xy)
    o = solve_triangular(l, c0.T, lower=True)
    t = solve_triangular(r, f0.T - w.T @ o, trans="T")
    pred = f0 @ beta + c0 @ kinvres
    var = 1.0 - np.sum(o * o, axis=0) + np.sum(t * t, axis=0)
    return pred, np.sqrt(np.maximum(var, 0.0))


def simulation(points, z):
    l = cholesky(covariance(points, points), lower=True)
    return l @ z


new = read("kr_new.csv")
for n in (2000, 4000):
    data = read(f"kr_{n}.csv")
    if data is None:
        continue
    seconds, (pred, se) = median_time(lambda: universal_kriging(data, new))
    print(f"numpy,kriging,{n},{threads},{seconds:.6g}")
    for who in ("tesk", "api"):
        theirs = read(f"{who}_kr_{n}_t{threads}.csv")
        if theirs is not None:
            worst = max(np.max(np.abs(theirs[:, 0] - pred)), np.max(np.abs(theirs[:, 1] - se)))
            check(who, "kriging", n, worst, TOLERANCE)

for n in (2000, 4000):
    points = read(f"sim_{n}.csv")
    if points is None:
        continue
    seconds, field = median_time(lambda: simulation(points[:, :2], points[:, 2]))
    print(f"numpy,simulation,{n},{threads},{seconds:.6g}")
    ours = read(f"tesk_sim_{n}_t{threads}.csv")
    if ours is not None:
        check("tesk", "simulation", n, np.max(np.abs(ours[:, 0] - field)), TOLERANCE)
    api = read(f"api_sim_{n}_t{threads}.csv")
    if api is not None:  # with the API's own deviates
        check("api", "simulation", n, np.max(np.abs(api[:, 1] - simulation(points[:, :2], api[:, 0]))), TOLERANCE)

for n in (8000, 16000):
    ours, api = read(f"tesk_vg_{n}_t{threads}.csv"), read(f"api_vg_{n}_t{threads}.csv")
    if ours is not None and api is not None:
        # The API's variogram is the library's: the same pair counts, and
        # sums to the rounding of a different order where it splits them.
        counts = np.max(np.abs(api[:, 2] - ours[:, 2]))
        gamma = np.max(np.abs(api[:, 4] - ours[:, 4]) / np.maximum(np.abs(ours[:, 4]), 1e-300))
        check("api", "variogram", n, max(counts, gamma), 1e-12)
