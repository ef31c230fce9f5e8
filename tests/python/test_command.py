"""The same numbers as the command, bit for bit, for the same inputs: both
call the same API, and the command writes numbers in their shortest exact
form."""
import csv
import subprocess

import numpy as np
import pytest

import tesk

MODEL = "0.1 Nug + 1 Exp(3, anis = (30, 0.6))"


def write_csv(path, **columns):
    with open(path, "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(columns)
        out.writerows(zip(*[[repr(float(v)) for v in c] for c in columns.values()]))
    return str(path)


def run(command, *args):
    done = subprocess.run([command, *map(str, args)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    rows = list(csv.DictReader(done.stdout.splitlines()))
    return {k: np.array([float(r[k]) for r in rows]) for k in rows[0]}


@pytest.fixture
def files(tmp_path, survey):
    x, y, z = survey
    rng = np.random.default_rng(5)
    xs, ys = rng.uniform(-2, 12, 30), rng.uniform(-2, 12, 30)
    return (write_csv(tmp_path / "data.csv", x=x, y=y, z=z),
            write_csv(tmp_path / "at.csv", x=xs, y=ys), xs, ys)


def box(*point_sets):
    xs = np.concatenate([p[0] for p in point_sets])
    ys = np.concatenate([p[1] for p in point_sets])
    return xs.min(), xs.max(), ys.min(), ys.max()


@pytest.mark.parametrize("trend, local", [(0, {}), (1, {}), (2, {"nmax": 12, "nmin": 4})])
def test_krige_at_points(command, files, survey, trend, local):
    data, at, xs, ys = files
    x, y, z = survey
    options = [f"--{k}={v}" for k, v in local.items()]
    cmd = run(command, "krige", data, "--model", MODEL, "--trend", trend, "--at", at,
              *options)
    k = tesk.Kriging(x, y, z, MODEL, trend=trend, region=box((x, y), (xs, ys)), **local)
    pred, se = k.predict(xs, ys, se=True)
    np.testing.assert_array_equal(pred, cmd["pred"])
    np.testing.assert_array_equal(se, cmd["se"])
    _, var = k.predict(xs, ys)
    np.testing.assert_array_equal(np.sqrt(var), cmd["se"])  # sqrt(se^2) is se


def test_krige_on_a_grid(command, files, survey):
    data, _, _, _ = files
    x, y, z = survey
    cmd = run(command, "krige", data, "--model", MODEL, "--grid", "-1:11:24,0:10:15")
    gx = -1 + 0.25 + np.arange(24) * 0.5
    gy = 0 + 1 / 3 + np.arange(15) * (2 / 3)
    k = tesk.Kriging(x, y, z, MODEL, region=box((x, y), (gx, gy)))
    ds = k.grid(-1, 11, 24, 0, 10, 15)
    np.testing.assert_array_equal(np.tile(ds["x"].values, 15), cmd["x"])
    np.testing.assert_array_equal(np.repeat(ds["y"].values, 24), cmd["y"])
    np.testing.assert_array_equal(ds["pred"].values.ravel(), cmd["pred"])
    np.testing.assert_array_equal(np.sqrt(ds["var"].values.ravel()), cmd["se"])


@pytest.mark.parametrize("args, kwargs", [
    ([], {}),
    (["--folds", 5, "--seed", 9], {"folds": 5, "seed": 9}),
    (["--folds", 4, "--nmax", 15], {"folds": 4, "nmax": 15}),
])
def test_cross_validation(command, files, survey, args, kwargs):
    data, _, _, _ = files
    x, y, z = survey
    cmd = run(command, "cv", data, "--model", MODEL, "--trend", 1, *args)
    nmax = kwargs.pop("nmax", None)
    cv = tesk.Kriging(x, y, z, MODEL, trend=1, nmax=nmax).cross_validate(**kwargs)
    for column in ("observed", "pred", "error", "se", "zscore"):
        np.testing.assert_array_equal(getattr(cv, column), cmd[column], err_msg=column)


@pytest.mark.parametrize("conditional", [False, True])
def test_simulate_with_a_seed(command, files, survey, conditional):
    data, at, xs, ys = files
    x, y, z = survey
    extra = ["--condition", data, "--trend", 1] if conditional else []
    cmd = run(command, "simulate", "--model", MODEL, "--seed", 17, "--nsim", 3,
              "--at", at, *extra)
    fields = tesk.simulate(xs, ys, MODEL, n=3, seed=17, trend=1,
                           condition=(x, y, z) if conditional else None)
    for r in range(3):
        np.testing.assert_array_equal(fields[r], cmd[f"sim{r + 1}"])


def test_simulate_on_a_grid(command):
    cmd = run(command, "simulate", "--model", "1 Sph(4)", "--seed", 3, "--nsim", 2,
              "--grid", "0:10:8,0:5:4")
    da = tesk.simulate_grid(0, 10, 8, 0, 5, 4, "1 Sph(4)", n=2, seed=3)
    np.testing.assert_array_equal(da.values[0].ravel(), cmd["sim1"])
    np.testing.assert_array_equal(da.values[1].ravel(), cmd["sim2"])


def test_conditional_grid_simulation_in_a_neighbourhood(command, files, survey):
    # The difference kriged globally, from the 8 nearest data or within 3.
    data, _, _, _ = files
    x, y, z = survey
    grid = (0, 10, 16, 0, 8, 12)
    fields = {}
    for name, local in [("global", {}), ("nmax", {"nmax": 8}), ("maxdist", {"maxdist": 3})]:
        cmd = run(command, "simulate", "--model", MODEL, "--seed", 4, "--nsim", 2,
                  "--grid", "0:10:16,0:8:12", "--method", "fft", "--condition", data,
                  *[f"--{k}={v}" for k, v in local.items()])
        da = tesk.simulate_grid(*grid, MODEL, n=2, seed=4, condition=(x, y, z),
                                method="fft", **local)
        for r in range(2):
            np.testing.assert_array_equal(da.values[r].ravel(), cmd[f"sim{r + 1}"],
                                          err_msg=name)
        fields[name] = da.values
    assert not np.array_equal(fields["global"], fields["nmax"])
    assert not np.array_equal(fields["global"], fields["maxdist"])
    with pytest.raises(tesk.InvalidArgument, match="conditional simulation"):
        tesk.simulate_grid(*grid, MODEL, nmax=8)


def test_fit_prints_the_same_model(command, files, survey):
    data, _, _, _ = files
    start = "0 Nug + 0 Gau(0)"
    printed = subprocess.run([command, "fit", data, "--model", start, "--lag-size", "0.7",
                              "--lags", "14"],
                             capture_output=True, text=True, check=True).stdout.strip()
    fitted = tesk.fit(tesk.variogram(*survey, lag_size=0.7, lags=14), start)
    assert str(fitted) == printed
