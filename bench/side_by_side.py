"""The dense NumPy/SciPy peer of the side-by-side run, and the judge of the
kriging and simulation answers of the library and its API.

    python3 side_by_side.py WORK THREADS

Universal kriging with a linear trend and Cholesky simulation (one field,
and 16 realisations from one factor), both on the
full covariance matrix (C(h) = exp(-h / range), all new locations at once,
Level-3 triangular solves), and leave-one-out cross-validation (global from
the inverse of the covariance matrix; local by a dense solve per datum of
its nearest others), timed on the inputs the library's side wrote into
WORK. Seconds are CPU time (user + system) on one thread, elapsed time on
all cores. Prints "numpy,task,n,threads,seconds" lines,
"peak,numpy,task,n,threads,MB" lines (the process's peak resident memory
during the task) and "check,who,task,n,threads,ok|FAIL,detail" lines for
every answer found. With SIDE_BY_SIDE_PART=cv in the environment, the
cross-validation alone.
"""
import csv
import gc
import os
import sys
import time

import numpy as np
from scipy.linalg import cho_factor, cho_solve, cholesky, qr, solve_triangular
from scipy.spatial import cKDTree
from scipy.spatial.distance import cdist

work, threads = sys.argv[1], sys.argv[2]
# "cv": the cross-validation part alone (bench/side_by_side.sh WORK cv).
everything = os.environ.get("SIDE_BY_SIDE_PART", "all") != "cv"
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


def reset_peak():
    """Starts a new peak of resident memory (Linux: VmHWM set to VmRSS)."""
    gc.collect()
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def peak_mb():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    return float("nan")


def median_time(f, repeats=3):
    clock = time.process_time if threads == "1" else time.perf_counter
    times, result = [], None
    for _ in range(repeats):
        start = clock()
        result = f()
        times.append(clock() - start)
        if times[-1] > 20:
            break
    return sorted(times)[len(times) // 2], result


def timed(task, n, f):
    """Runs f as median_time does and prints its time and peak memory."""
    reset_peak()
    seconds, result = median_time(f)
    print(f"numpy,{task},{n},{threads},{seconds:.6g}")
    print(f"peak,numpy,{task},{n},{threads},{peak_mb():.1f}")
    return result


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


def leave_one_out(data):
    """Global universal kriging's leave-one-out from the inverse of K: with
    B = K^-1 - K^-1 F (F'K^-1F)^-1 F'K^-1, datum i left out has error
    -(Bz)_i / B_ii and variance 1 / B_ii."""
    xy, z = data[:, :2], data[:, 2]
    f = np.column_stack([np.ones(len(z)), xy])
    factor = cho_factor(covariance(xy, xy), lower=True)
    kinv = cho_solve(factor, np.eye(len(z)))
    kinvf = kinv @ f
    b = kinv - kinvf @ np.linalg.solve(f.T @ kinvf, kinvf.T)
    diag = np.diag(b)
    return z - (b @ z) / diag, np.sqrt(1.0 / diag)


def local_leave_one_out(data, nmax):
    """Each datum from its nmax nearest others: the bordered universal
    kriging system solved densely, one datum at a time."""
    xy, z = data[:, :2], data[:, 2]
    _, near = cKDTree(xy).query(xy, nmax + 1)
    pred, se = np.empty(len(z)), np.empty(len(z))
    m = nmax + 3
    for i in range(len(z)):
        s = near[i][near[i] != i][:nmax]
        p = xy[s]
        a = np.zeros((m, m))
        a[:nmax, :nmax] = covariance(p, p)
        a[:nmax, nmax] = a[nmax, :nmax] = 1.0
        a[:nmax, nmax + 1:] = p
        a[nmax + 1:, :nmax] = p.T
        rhs = np.concatenate([covariance(p, xy[i:i + 1])[:, 0], [1.0], xy[i]])
        w = np.linalg.solve(a, rhs)
        pred[i] = w[:nmax] @ z[s]
        se[i] = np.sqrt(max(1.0 - w @ rhs, 0.0))
    return pred, se


def simulation(points, z):
    l = cholesky(covariance(points, points), lower=True)
    return l @ z


new = read("kr_new.csv")
for n in (2000, 4000, 8000) if everything else ():
    data = read(f"kr_{n}.csv")
    if data is None:
        continue
    pred, se = timed("kriging", n, lambda: universal_kriging(data, new))
    # The table's error is amplified as the matrix's condition grows with
    # the density of the data: observed 2.6e-5, 4.8e-5 and 1.0e-4 at 2,000,
    # 4,000 and 8,000 data.
    limit = TOLERANCE * max(1, n / 4000)
    for who in ("tesk", "api"):
        theirs = read(f"{who}_kr_{n}_t{threads}.csv")
        if theirs is not None:
            worst = max(np.max(np.abs(theirs[:, 0] - pred)), np.max(np.abs(theirs[:, 1] - se)))
            check(who, "kriging", n, worst, limit)

# One field (the library's routine: one per call), and the realisations
# from one factorisation (the API).
REALISATIONS = int(settings["realisations"])
for n in (2000, 4000, 8000) if everything else ():
    points = read(f"sim_{n}.csv")
    if points is None:
        continue
    ours = read(f"tesk_sim_{n}_t{threads}.csv")
    if ours is not None:
        field = timed("simulation-1", n, lambda: simulation(points[:, :2], points[:, 2]))
        check("tesk", "simulation-1", n, np.max(np.abs(ours[:, 0] - field)), TOLERANCE)
    deviates = np.random.default_rng(n).standard_normal((n, REALISATIONS))
    timed("simulation", n, lambda: simulation(points[:, :2], deviates))
    api = read(f"api_sim_{n}_t{threads}.csv")
    if api is not None:  # with the API's own deviates
        check("api", "simulation", n, np.max(np.abs(api[:, 1] - simulation(points[:, :2], api[:, 0]))), TOLERANCE)

for n in (8000, 16000) if everything else ():
    ours, api = read(f"tesk_vg_{n}_t{threads}.csv"), read(f"api_vg_{n}_t{threads}.csv")
    if ours is not None and api is not None:
        # The API's variogram is the library's: the same pair counts, and
        # sums to the rounding of a different order where it splits them.
        counts = np.max(np.abs(api[:, 2] - ours[:, 2]))
        gamma = np.max(np.abs(api[:, 4] - ours[:, 4]) / np.maximum(np.abs(ours[:, 4]), 1e-300))
        check("api", "variogram", n, max(counts, gamma), 1e-12)

# Leave-one-out: the API's answers and the command's, both with the
# default covariance table (to 1e-6 of the sill: about 2e-5 apart from the
# exact covariances here).
n_cv = int(settings["cv_n"])
data = read(f"cv_{n_cv}.csv")
if data is not None:
    kept = os.path.join(work, "numpy_loo-local.csv")
    for task, peer in (("loo", lambda: leave_one_out(data)),
                       ("loo-local", lambda: local_leave_one_out(data, int(settings["cv_nmax"])))):
        if task == "loo-local" and threads != "1" and os.path.exists(kept):
            # A loop of 33 x 33 solves: on OpenBLAS's threads each took
            # longer than the whole loop on one (200 s against 0.2 s), so
            # the one-thread run's answers judge this run.
            pred, se = np.loadtxt(kept, delimiter=",", unpack=True)
        else:
            pred, se = timed(task, n_cv, peer)
            if task == "loo-local":
                np.savetxt(kept, np.column_stack([pred, se]), delimiter=",", fmt="%.17g")
        api = read(f"api_{task}_t{threads}.csv")
        # Locally, data whose nmax-th and next nearest others are near a
        # tie (the API's gap column) may have other neighbours here.
        clear = api[:, 2] > 1e-6 if api is not None and task == "loo-local" else slice(None)
        for who, theirs, limit in (("api", api, TOLERANCE),
                                   ("command", read(f"command_{task}_t{threads}.csv"), TOLERANCE)):
            if theirs is None:
                continue
            if who == "command":  # x,y,observed,pred,error,se,zscore
                theirs = theirs[:, [3, 5]]
            worst = max(np.max(np.abs(theirs[clear, 0] - pred[clear])),
                        np.max(np.abs(theirs[clear, 1] - se[clear])))
            check(who, task, n_cv, worst, limit)
