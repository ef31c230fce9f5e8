"""Bad inputs raise the right exception with the API's message, and a
thousand failed calls leave nothing behind."""
import gc
import re
import resource

import numpy as np
import pytest

import tesk

X = np.array([0.0, 1.0, 2.0, 3.0])
Y = np.array([0.0, 1.0, 0.0, 1.0])
Z = np.array([1.0, 2.0, 3.0, 4.0])
MODEL = "0.1 Nug + 1 Exp(2)"


def krige(x=X, y=Y, z=Z, **kw):
    return tesk.Kriging(x, y, z, MODEL, **kw).predict([0.5], [0.5])


BAD = [
    ("nan coordinate", lambda: krige(x=[0, np.nan, 2, 3]), tesk.InvalidArgument,
     r"data: point 2 has a coordinate that is not finite: \(nan, 1\)"),
    ("inf coordinate", lambda: tesk.variogram([0, 1, np.inf], [0, 1, 2], [1, 2, 3]),
     tesk.InvalidArgument, "not finite"),
    ("lengths differ", lambda: krige(y=[0, 1, 2]), tesk.InvalidArgument,
     "x and y differ in length: 4 and 3"),
    ("values of another length", lambda: krige(z=[1, 2, 3]), tesk.InvalidArgument,
     "3 values for 4 points"),
    ("2-D array", lambda: krige(x=np.zeros((2, 2))), tesk.InvalidArgument,
     r"x: expected a 1-D array, got shape \(2, 2\)"),
    ("scalar", lambda: tesk.distance_range(1.0, 2.0), tesk.InvalidArgument,
     r"expected a 1-D array, got shape \(\)"),
    ("not numbers", lambda: krige(z=["a", "b", "c", "d"]), tesk.InvalidArgument,
     "z: expected an array of numbers"),
    ("empty", lambda: krige(x=[], y=[], z=[]), tesk.InvalidArgument, "data"),
    ("infinite value", lambda: krige(z=[1, 2, np.inf, 4]), tesk.InvalidArgument,
     "infinite"),
    ("coincident points", lambda: krige(x=[0, 0, 2, 3], y=[0, 0, 0, 1]),
     tesk.InvalidArgument, "data points 1 and 2 coincide"),
    # By their places in the arrays passed, 1-based as every message counts,
    # also when a datum without a value (left out) comes before them.
    ("coincident after a NaN value",
     lambda: krige(x=[0, 1, 2, 2], y=[0, 1, 0, 0], z=[np.nan, 2, 3, 4]),
     tesk.InvalidArgument, "data points 3 and 4 coincide"),
    ("coincident after a NaN value, local",
     lambda: krige(x=[0, 1, 2, 2], y=[0, 1, 0, 0], z=[np.nan, 2, 3, 4], nmax=2),
     tesk.InvalidArgument, "data points 3 and 4 coincide"),
    # Conditional simulation names its data so too (not the points it
    # simulates at, which are the caller's as passed).
    *[(f"coincident after a NaN value, conditional {how}", call, tesk.InvalidArgument,
       "data points 3 and 4 coincide")
      for how, call in [
          ("points", lambda: tesk.simulate([0.5], [0.5], MODEL, condition=(
              [0, 1, 2, 2], [0, 1, 0, 0], [np.nan, 2, 3, 4]))),
          ("grid", lambda: tesk.simulate_grid(0, 3, 4, 0, 1, 2, MODEL, condition=(
              [0, 1, 2, 2], [0, 1, 0, 0], [np.nan, 2, 3, 4]))),
          ("grid, local", lambda: tesk.simulate_grid(0, 3, 4, 0, 1, 2, MODEL, nmax=2,
                                                     condition=([0, 1, 2, 2], [0, 1, 0, 0],
                                                                [np.nan, 2, 3, 4])))]],
    ("trend degree", lambda: krige(trend=3), tesk.InvalidArgument, "degree"),
    ("nmin above nmax", lambda: krige(nmax=2, nmin=3), tesk.InvalidArgument, "nmin"),
    ("unknown estimator", lambda: tesk.variogram(X, Y, Z, estimator="best"),
     tesk.InvalidArgument, "semivariogram"),
    ("grid extent", lambda: tesk.Kriging(X, Y, Z, MODEL).grid(1, 0, 3, 0, 1, 3),
     tesk.InvalidArgument, "xmin"),
    ("model text", lambda: tesk.Kriging(X, Y, Z, "1 Sph(2"), tesk.ParseError,
     "position 7"),
    ("too many simulation points",
     lambda: tesk.simulate(np.arange(46341.0), np.zeros(46341), "1 Exp(1)"),
     tesk.ResourceError, "46340"),
    ("not positive definite",
     lambda: tesk.simulate(np.linspace(0, 0.05, 40), np.linspace(0, 0.03, 40) ** 2,
                           "1 Gau(10)"),
     tesk.NotPositiveDefinite, r"^Covariance matrix is not positive definite; a Gau "
     r"structure without a nugget .* small nugget \(e\.g\. 0\.001 Nug"),
]


@pytest.mark.filterwarnings("ignore:.*those data are left out")
@pytest.mark.parametrize("name, call, error, message", BAD, ids=[b[0] for b in BAD])
def test_bad_input_raises(name, call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_the_hierarchy():
    assert issubclass(tesk.InvalidArgument, (tesk.Error, ValueError))
    assert issubclass(tesk.ParseError, tesk.InvalidArgument)
    assert issubclass(tesk.ResourceError, MemoryError)
    assert issubclass(tesk.NotPositiveDefinite, tesk.NumericalError)
    assert issubclass(tesk.NumericalError, tesk.Error)
    # A KeyboardInterrupt, so that `except Exception` lets Ctrl-C through.
    assert issubclass(tesk.Interrupted, KeyboardInterrupt)
    assert not issubclass(tesk.Interrupted, Exception)
    with pytest.raises(tesk.NotPositiveDefinite) as caught:
        BAD[-1][1]()
    assert caught.value.order > 1


# Twenty data under a Matern model with nu = 3 and no nugget: the fit
# factorises, but the kriging variance comes out clearly negative at some
# locations of a grid over the data.
SMOOTH = "1 Mat(5, nu = 3)"
HINT = ("a Mat with nu = 3 structure without a nugget is so smooth that data close "
        "together compared with its range have nearly equal covariances; a small "
        "nugget (e.g. 0.001 Nug, a thousandth of the sill)")


@pytest.fixture(scope="module")
def smooth_case():
    rng = np.random.default_rng(7)
    x, y = rng.uniform(0, 10, 20), rng.uniform(0, 10, 20)
    gx, gy = np.meshgrid(np.linspace(0, 10, 21), np.linspace(0, 10, 21))
    return x, y, np.sin(x / 2), gx.ravel(), gy.ravel()


def negative_variance(call):
    with pytest.raises(tesk.NumericalError, match="is negative") as caught:
        call()
    return caught.value


def named(error, xs, ys):
    """The location an error names (its index, which the message counts
    from 1), checked against the coordinates the message gives."""
    i = error.location
    found = re.search(r"(?:location|datum) (\d+) \(([^,]+), ([^)]+)\) is negative", str(error))
    assert int(found[1]) == i + 1
    assert (float(found[2]), float(found[3])) == pytest.approx((xs[i], ys[i]), rel=1e-12)
    return i


def test_a_negative_variance_names_the_callers_location_with_the_nugget_hint(smooth_case):
    x, y, z, xs, ys = smooth_case
    e = negative_variance(lambda: tesk.Kriging(x, y, z, SMOOTH).predict(xs, ys))
    plain = named(e, xs, ys)
    assert HINT in str(e)
    e = negative_variance(lambda: tesk.Kriging(x, y, z, SMOOTH, nmax=10).predict(xs, ys))
    assert named(e, xs, ys) == plain and HINT in str(e)
    # Locations left out for a missing covariate do not shift the number.
    fit = tesk.Kriging(x, y, z, SMOOTH, drift={"d": y})
    first = named(negative_variance(lambda: fit.predict(xs, ys, drift={"d": ys})), xs, ys)
    d = ys.copy()
    d[:first:7] = np.nan
    e = negative_variance(lambda: fit.predict(xs, ys, drift={"d": d}))
    assert named(e, xs, ys) == first and HINT in str(e)
    # A grid's cell, x fastest, beyond its first block of rows.
    e = negative_variance(lambda: tesk.Kriging(x, y, z, SMOOTH).grid(0, 10, 300, -30, 10, 300))
    cx, cy = np.meshgrid((np.arange(300) + 0.5) * 10 / 300, -30 + (np.arange(300) + 0.5) * 40 / 300)
    assert named(e, cx.ravel(), cy.ravel()) // 300 > 65536 // 300
    # Cross-validation names the datum held out, by its place in the data:
    # here (4.5, 2), where kriging from the others fails.
    cx, cy = np.insert(x, 5, 4.5), np.insert(y, 5, 2.0)
    fit = tesk.Kriging(cx, cy, np.sin(cx / 2), SMOOTH, nmax=10)
    e = negative_variance(lambda: fit.cross_validate(folds=5))
    assert named(e, cx, cy) == 5 and "cross-validation, fold 1 of 5: the variance at datum" in str(e)
    # The nugget the hint suggests.
    _, var = tesk.Kriging(x, y, z, "0.001 Nug + " + SMOOTH).predict(xs, ys)
    assert (var > 0).all()


def resident_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() // 1024


@pytest.mark.filterwarnings("ignore:.*those data are left out")
def test_a_thousand_failed_calls_then_a_correct_one_with_memory_not_grown():
    for _ in range(3):  # warm up every path once
        for _, call, error, _ in BAD:
            with pytest.raises(error):
                call()
    gc.collect()
    before = resident_kib()
    for k in range(1000):
        _, call, error, _ = BAD[k % len(BAD)]
        with pytest.raises(error):
            call()
    gc.collect()
    grown = resident_kib() - before
    pred, var = krige()
    assert np.isfinite(pred).all() and np.isfinite(var).all()
    # Each failing simulation alone asks for megabytes: anything kept per
    # call would show as many megabytes over a thousand calls.
    assert grown < 2048, f"resident memory grew by {grown} KiB"
