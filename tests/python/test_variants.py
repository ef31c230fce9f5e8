"""Kriging variants (known mean, external drift, blocks, lognormal): the
same numbers as the command's --mean, --drift, --block and --lognormal,
bit for bit, on the same inputs."""
import numpy as np
import pytest

import tesk
from test_command import MODEL, box, run, write_csv


@pytest.fixture
def inputs(tmp_path, survey):
    x, y, z = survey
    rng = np.random.default_rng(11)
    xs, ys = rng.uniform(0, 10, 25), rng.uniform(0, 10, 25)
    # Two covariates, smooth in space and not combinations of x and y.
    d1, d2 = np.sqrt(1 + x * y), np.cos(x) + y ** 2 / 10
    e1, e2 = np.sqrt(1 + xs * ys), np.cos(xs) + ys ** 2 / 10
    data = write_csv(tmp_path / "data.csv", x=x, y=y, z=z, pz=np.exp(z), d1=d1, d2=d2)
    at = write_csv(tmp_path / "at.csv", x=xs, y=ys, d1=e1, d2=e2)
    return dict(data=data, at=at, xs=xs, ys=ys, drift={"d1": d1, "d2": d2},
                at_drift={"d1": e1, "d2": e2})


CASES = [
    (["--mean", 0.3], dict(mean=0.3)),
    (["--mean", 0.3, "--nmax", 12], dict(mean=0.3, nmax=12)),
    (["--drift", "d1"], dict(drift="d1")),
    (["--drift", "d1,d2", "--trend", 1], dict(drift="d1,d2", trend=1)),
    (["--drift", "d2", "--nmax", 15], dict(drift="d2", nmax=15)),
    (["--block", "1.5x1"], dict(block=(1.5, 1))),
    (["--block", 2, "--block-points", 3, "--nmax", 20],
     dict(block=2, block_points=3, nmax=20)),
    (["--lognormal"], dict(lognormal=True)),
    (["--lognormal", "--mean", 0.2], dict(lognormal=True, mean=0.2)),
]


@pytest.mark.parametrize("args, kwargs", CASES)
def test_krige_variants_are_the_commands(command, inputs, survey, args, kwargs):
    x, y, z = survey
    kwargs = dict(kwargs)
    names = kwargs.pop("drift", "")
    names = names.split(",") if names else []
    lognormal = kwargs.get("lognormal", False)
    column = "pz" if lognormal else "z"
    cmd = run(command, "krige", inputs["data"], "--z", column, "--model", MODEL,
              "--at", inputs["at"], *args)
    xs, ys = inputs["xs"], inputs["ys"]
    half = np.broadcast_to(np.asarray(kwargs.get("block", 0), dtype=float), 2) / 2
    xmin, xmax, ymin, ymax = box((x, y), (xs, ys))
    region = (min(xmin, xs.min() - half[0]), max(xmax, xs.max() + half[0]),
              min(ymin, ys.min() - half[1]), max(ymax, ys.max() + half[1]))
    k = tesk.Kriging(x, y, np.exp(z) if lognormal else z, MODEL, region=region,
                     drift={n: inputs["drift"][n] for n in names} or None, **kwargs)
    pred, se = k.predict(xs, ys, se=True,
                         drift={n: inputs["at_drift"][n] for n in names} or None)
    np.testing.assert_array_equal(pred, cmd["pred"])
    np.testing.assert_array_equal(se, cmd["se"])


@pytest.mark.parametrize("args, kwargs", [
    (["--mean", 0.3], dict(mean=0.3)),
    (["--drift", "d1,d2"], dict(drift=("d1", "d2"))),
    (["--drift", "d1", "--folds", 4, "--seed", 2], dict(drift=("d1",), folds=4, seed=2)),
])
def test_cross_validation_variants_are_the_commands(command, inputs, survey, args, kwargs):
    x, y, z = survey
    cmd = run(command, "cv", inputs["data"], "--model", MODEL, *args)
    drift = {n: inputs["drift"][n] for n in kwargs.pop("drift", ())} or None
    folds = {k: kwargs.pop(k) for k in ("folds", "seed") if k in kwargs}
    cv = tesk.Kriging(x, y, z, MODEL, drift=drift, **kwargs).cross_validate(**folds)
    for name in ("observed", "pred", "error", "se", "zscore"):
        np.testing.assert_array_equal(getattr(cv, name), cmd[name], err_msg=name)


@pytest.mark.parametrize("args, kwargs", [
    (["--mean", 0.3], dict(mean=0.3)),
    (["--drift", "d1,d2", "--trend", 1], dict(drift=("d1", "d2"), trend=1)),
    (["--lognormal"], dict(lognormal=True)),
])
def test_conditional_simulation_variants_are_the_commands(command, inputs, survey,
                                                          args, kwargs):
    x, y, z = survey
    kwargs = dict(kwargs)
    names = kwargs.pop("drift", ())
    lognormal = kwargs.get("lognormal", False)
    cmd = run(command, "simulate", "--condition", inputs["data"],
              "--z", "pz" if lognormal else "z", "--model", MODEL, "--seed", 9,
              "--nsim", 2, "--at", inputs["at"], *args)
    fields = tesk.simulate(inputs["xs"], inputs["ys"], MODEL, n=2, seed=9,
                           condition=(x, y, np.exp(z) if lognormal else z),
                           drift={n: inputs["drift"][n] for n in names} or None,
                           drift_at={n: inputs["at_drift"][n] for n in names} or None,
                           **kwargs)
    for r in range(2):
        np.testing.assert_array_equal(fields[r], cmd[f"sim{r + 1}"])


def test_drift_on_a_grid_arrays_and_pickling(inputs, survey):
    import pickle
    x, y, z = survey
    d = inputs["drift"]["d1"]
    k = tesk.Kriging(x, y, z, MODEL, drift={"d1": d})
    gx = 0.25 + np.arange(8) * 0.5
    gy = 0.5 + np.arange(5)
    cells = np.sqrt(1 + np.outer(gy, gx))                  # (ny, nx)
    ds = k.grid(0, 4, 8, 0, 5, 5, drift={"d1": cells})
    px, py = np.meshgrid(gx, gy)
    pred, var = k.predict(px.ravel(), py.ravel(), drift=cells.ravel())
    np.testing.assert_array_equal(ds["pred"].values.ravel(), pred)
    np.testing.assert_array_equal(ds["var"].values.ravel(), var)
    # One unnamed covariate as an (n, 1) array is the same fit.
    same = tesk.Kriging(x, y, z, MODEL, drift=d[:, None])
    np.testing.assert_array_equal(same.predict(px.ravel(), py.ravel(),
                                               drift=cells.ravel()[:, None])[0], pred)
    again = pickle.loads(pickle.dumps(k))
    np.testing.assert_array_equal(again.predict(px.ravel(), py.ravel(),
                                                drift={"d1": cells})[0], pred)


def test_covariates_listed_in_order_are_the_named_ones(inputs, survey):
    # A list of arrays is one covariate each, also at two new locations,
    # where a (2, 2) array of them would read as columns.
    x, y, z = survey
    d, e = inputs["drift"], inputs["at_drift"]
    named = tesk.Kriging(x, y, z, MODEL, drift=d)
    listed = tesk.Kriging(x, y, z, MODEL, drift=[d["d1"], d["d2"]])
    xs, ys = inputs["xs"][:2], inputs["ys"][:2]
    want = named.predict(xs, ys, drift={n: e[n][:2] for n in ("d1", "d2")})
    got = listed.predict(xs, ys, drift=[e["d1"][:2], e["d2"][:2]])
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1], want[1])


def test_a_nan_covariate_drops_its_datum(survey):
    x, y, z = survey
    d = np.sqrt(1 + x * y)
    d[4] = np.nan
    with pytest.warns(UserWarning, match="1 of 60 data have a NaN value"):
        k = tesk.Kriging(x, y, z, MODEL, drift={"d": d})
    assert len(k.z) == 59 and len(k.drift["d"]) == 59
    keep = np.arange(60) != 4
    ref = tesk.Kriging(x[keep], y[keep], z[keep], MODEL, drift={"d": d[keep]})
    np.testing.assert_array_equal(k.predict([3.0], [4.0], drift={"d": [2.0]})[0],
                                  ref.predict([3.0], [4.0], drift={"d": [2.0]})[0])


@pytest.mark.parametrize("neighbourhood", [{}, {"nmax": 15}])
def test_a_nan_covariate_at_a_new_location_gives_nan_there(survey, neighbourhood):
    # As gstat (and the R package): NaN prediction and variance where a
    # covariate is missing, a warning that counts them, and the other
    # locations as predicted without them.
    x, y, z = survey
    k = tesk.Kriging(x, y, z, MODEL, drift={"d": np.sqrt(1 + x * y)}, **neighbourhood)
    xs, ys = np.array([1.0, 2.0, 3.0, 4.0]), np.array([4.0, 3.0, 2.0, 1.0])
    at = np.sqrt(1 + xs * ys)
    at[[0, 2]] = np.nan
    with pytest.warns(tesk.MissingCovariateWarning,
                      match=r"2 new location\(s\) with a missing covariate \(d\)"):
        pred, var = k.predict(xs, ys, drift={"d": at})
    assert np.isnan(pred[[0, 2]]).all() and np.isnan(var[[0, 2]]).all()
    alone = k.predict(xs[[1, 3]], ys[[1, 3]], drift={"d": at[[1, 3]]})
    np.testing.assert_array_equal(pred[[1, 3]], alone[0])
    np.testing.assert_array_equal(var[[1, 3]], alone[1])
    cells = np.sqrt(1 + np.add.outer(np.arange(3.0), np.arange(4.0)))
    cells[1, 2] = np.nan
    with pytest.warns(tesk.MissingCovariateWarning, match="1 new location"):
        ds = k.grid(0, 4, 4, 0, 3, 3, drift={"d": cells})
    assert ds.attrs["missing"] == 1 and np.isnan(ds["pred"].values[1, 2])
    assert np.isfinite(np.delete(ds["pred"].values.ravel(), 6)).all()
    # An infinite covariate is not a missing one.
    at[0] = np.inf
    with pytest.raises(tesk.InvalidArgument, match="at new location 1 is not finite: inf"):
        k.predict(xs, ys, drift={"d": at})


def test_a_simulation_needs_every_covariate_at_its_targets(survey):
    x, y, z = survey
    at = np.array([1.0, np.nan])
    with pytest.raises(tesk.InvalidArgument, match=r"1 target\(s\) with a missing"):
        tesk.simulate([1.5, 2.5], [1.5, 2.5], MODEL, condition=(x, y, z),
                      drift={"d": np.sqrt(1 + x * y)}, drift_at={"d": at}, seed=1)


@pytest.mark.parametrize("make, message", [
    (lambda x, y, z: tesk.Kriging(x, y, z, MODEL, trend=1, mean=0.0), "mean"),
    (lambda x, y, z: tesk.Kriging(x, y, z, MODEL, drift={"c": np.ones_like(x)}),
     "'c' is the same at every data point"),
    (lambda x, y, z: tesk.Kriging(x, y, z, MODEL, trend=1, drift={"x2": 2 * x + 1}), "x2"),
    (lambda x, y, z: tesk.Kriging(x, y, z, MODEL, drift={"d": x[:5]}),
     "covariate 'd' has 5 values for 60 data points"),
    (lambda x, y, z: tesk.Kriging(x, y, z, MODEL, block=(1, -1)), "block"),
    (lambda x, y, z: tesk.Kriging(x, y, z, MODEL, lognormal=True), "lognormal"),
    (lambda x, y, z: tesk.Kriging(x, y, z, MODEL, drift={"d": x}).predict([1.0], [1.0]),
     "drift"),
    (lambda x, y, z: tesk.Kriging(x, y, z, MODEL, drift={"d": x}).predict(
        [1.0], [1.0], drift={"e": [1.0]}), "covariate 'd' is not given"),
    (lambda x, y, z: tesk.Kriging(x, y, z, MODEL, block=1).cross_validate(), "block"),
    (lambda x, y, z: tesk.simulate(x, y, MODEL, mean=1.0), "give condition"),
    (lambda x, y, z: tesk.simulate(x[:3] + 0.5, y[:3], MODEL, condition=(x, y, z),
                                   drift={"d": x}), "give drift_at"),
])
def test_bad_variants_are_refused(survey, make, message):
    with pytest.raises(tesk.InvalidArgument, match=message):
        make(*survey)
