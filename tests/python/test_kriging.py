"""Kriging against a dense NumPy/SciPy computation from the model, and the
shapes of its results."""
import pickle

import numpy as np
import pytest
import scipy.linalg

import tesk


def gstat_distance(dx, dy, azimuth, ratio):
    """Anisotropic distance: along the major axis (azimuth clockwise from
    north) as it is, across it divided by the ratio."""
    a = np.radians(azimuth)
    along = dx * np.sin(a) + dy * np.cos(a)
    across = dx * np.cos(a) - dy * np.sin(a)
    return np.hypot(along, across / ratio)


def covariance(h, nugget, psill, kind, a):
    rho = {"Exp": lambda r: np.exp(-r),
           "Gau": lambda r: np.exp(-r * r),
           "Sph": lambda r: np.where(r < 1, 1 - 1.5 * r + 0.5 * r ** 3, 0.0)}[kind](h / a)
    return psill * rho + np.where(h == 0, nugget, 0.0)


def dense_kriging(x, y, z, xs, ys, cov, degree):
    """Universal kriging by solving the bordered system [[C, F], [F', 0]]."""
    def design(px, py):
        terms = [np.ones_like(px)]
        if degree >= 1:
            terms += [px, py]
        if degree >= 2:
            terms += [px * px, px * py, py * py]
        return np.column_stack(terms)
    n = len(z)
    f = design(x, y)
    m = f.shape[1]
    c = cov(x[:, None] - x[None, :], y[:, None] - y[None, :])
    system = np.block([[c, f], [f.T, np.zeros((m, m))]])
    c0 = cov(x[:, None] - xs[None, :], y[:, None] - ys[None, :])
    rhs = np.vstack([c0, design(xs, ys).T])
    w = scipy.linalg.solve(system, rhs, assume_a="sym")
    pred = w[:n].T @ z
    var = cov(0.0, 0.0) - np.einsum("ij,ij->j", w, rhs)
    return pred, var


CASES = [
    ("0.1 Nug + 1 Exp(3)", (0.1, 1, "Exp", 3), (0, 1), 0),
    ("1 Sph(6)", (0, 1, "Sph", 6), (0, 1), 1),
    ("0.05 Nug + 1 Gau(2, anis = (30, 0.5))", (0.05, 1, "Gau", 2), (30, 0.5), 2),
]


# The covariance table is made within `table_error` of the sill (1e-6 by
# default, which moves predictions by up to about 1e-5 on such data, as the
# API's tests explain); with 1e-12 the interpolation is within rounding of
# the model and the two agree within 1e-8.
@pytest.mark.parametrize("text, structure, anis, degree", CASES)
def test_agrees_with_dense_kriging_within_1e_8(survey, text, structure, anis, degree):
    x, y, z = survey
    rng = np.random.default_rng(11)
    xs, ys = rng.uniform(-1, 11, 40), rng.uniform(-1, 11, 40)
    cov = lambda dx, dy: covariance(gstat_distance(dx, dy, *anis), *structure)
    ref_pred, ref_var = dense_kriging(x, y, z, xs, ys, cov, degree)
    k = tesk.Kriging(x, y, z, text, trend=degree, region=(-1, 11, -1, 11),
                     table_error=1e-12)
    pred, var = k.predict(xs, ys)
    np.testing.assert_allclose(pred, ref_pred, rtol=0, atol=1e-8)
    np.testing.assert_allclose(var, ref_var, rtol=0, atol=1e-8)


# Equal to rounding: local kriging makes its own covariance table.
def test_local_kriging_with_every_datum_equals_global(survey):
    x, y, z = survey
    model = "0.1 Nug + 1 Exp(3)"
    xs, ys = np.linspace(0, 10, 25), np.linspace(10, 0, 25)
    glob = tesk.Kriging(x, y, z, model, trend=1).predict(xs, ys)
    loc = tesk.Kriging(x, y, z, model, trend=1, nmax=len(z)).predict(xs, ys)
    np.testing.assert_allclose(loc[0], glob[0], rtol=0, atol=1e-12)
    np.testing.assert_allclose(loc[1], glob[1], rtol=0, atol=1e-12)
    few = tesk.Kriging(x, y, z, model, nmax=5, maxdist=0.5, nmin=3)
    pred, var = few.predict([5.0, 100.0], [5.0, 100.0])
    assert np.isnan(pred[1]) and np.isnan(var[1])


def test_without_nugget_the_data_are_honoured(survey):
    x, y, z = survey
    pred, se = tesk.Kriging(x, y, z, "1 Sph(6)").predict(x, y, se=True)
    np.testing.assert_allclose(pred, z, rtol=0, atol=1e-9)
    np.testing.assert_allclose(se, 0, atol=1e-6)


def test_a_pickled_kriging_predicts_the_same(survey):
    x, y, z = survey
    k = tesk.Kriging(x, y, z, "0.1 Nug + 1 Exp(3)", trend=1, nmax=20)
    again = pickle.loads(pickle.dumps(k))
    xs, ys = np.linspace(0, 10, 9), np.linspace(0, 5, 9)
    np.testing.assert_array_equal(again.predict(xs, ys)[0], k.predict(xs, ys)[0])


def test_grid_is_a_dataset_on_cell_centres(survey):
    x, y, z = survey
    ds = tesk.Kriging(x, y, z, "0.1 Nug + 1 Exp(3)").grid(0, 10, 5, 0, 4, 2)
    assert ds["pred"].dims == ("y", "x") and ds["pred"].shape == (2, 5)
    np.testing.assert_array_equal(ds["x"], [1, 3, 5, 7, 9])
    np.testing.assert_array_equal(ds["y"], [1, 3])
    k = tesk.Kriging(x, y, z, "0.1 Nug + 1 Exp(3)")
    gx, gy = np.meshgrid(ds["x"], ds["y"])
    pred, var = k.predict(gx.ravel(), gy.ravel())
    np.testing.assert_array_equal(ds["pred"].values.ravel(), pred)
    np.testing.assert_array_equal(ds["var"].values.ravel(), var)


def test_cross_validation_summary_matches_its_columns(survey):
    x, y, z = survey
    cv = tesk.Kriging(x, y, z, "0.1 Nug + 1 Exp(3)").cross_validate()
    np.testing.assert_array_equal(cv.error, cv.pred - cv.observed)
    assert cv.rmse == pytest.approx(np.sqrt(np.mean(cv.error ** 2)), rel=1e-12)
    assert cv.share_within_2 == pytest.approx(np.mean(np.abs(cv.zscore) <= 2))
    np.testing.assert_array_equal(cv.fold, np.arange(len(z)))
    folds = tesk.Kriging(x, y, z, "0.1 Nug + 1 Exp(3)").cross_validate(folds=5, seed=3)
    assert sorted(np.bincount(folds.fold)) == [12] * 5


def test_simulation_grid_has_a_realisation_dimension():
    da = tesk.simulate_grid(0, 10, 4, 0, 6, 3, "1 Exp(3)", n=2, seed=4)
    assert da.dims == ("realisation", "y", "x") and da.shape == (2, 3, 4)
    flat = tesk.simulate(*[c.ravel() for c in np.meshgrid(da["x"], da["y"])],
                         "1 Exp(3)", n=2, seed=4)
    np.testing.assert_array_equal(da.values.reshape(2, -1), flat)


def test_large_grid_by_circulant_embedding():
    # 100 x 80 cells: fft, automatically; the variance and the covariance
    # one cell apart of 40 fields within 0.06 of the model's (about four
    # standard errors).
    da = tesk.simulate_grid(0, 100, 100, 0, 80, 80, "1 Exp(6)", n=40, seed=5)
    fft = tesk.simulate_grid(0, 100, 100, 0, 80, 80, "1 Exp(6)", n=40, seed=5,
                             method="fft")
    np.testing.assert_array_equal(da.values, fft.values)
    f = da.values
    assert abs(np.mean(f ** 2) - 1) < 0.06
    assert abs(np.mean(f[:, :, 1:] * f[:, :, :-1]) - np.exp(-1 / 6)) < 0.06
    # Conditional: a datum at a cell centre is honoured.
    c = tesk.simulate_grid(0, 100, 100, 0, 80, 80, "1 Exp(6)", n=2, seed=5,
                           condition=([10.5, 50.5], [20.5, 60.5], [3.0, -2.0]))
    assert abs(float(c.sel(x=10.5, y=20.5)[0]) - 3.0) < 1e-8
    with pytest.raises(ValueError, match="automatic, fft or cholesky"):
        tesk.simulate_grid(0, 10, 4, 0, 6, 3, "1 Exp(3)", method="fast")


def test_conditional_simulation_honours_the_data(survey):
    x, y, z = survey
    fields = tesk.simulate(x[:5], y[:5], "1 Sph(6)", n=3, seed=2,
                           condition=(x, y, z))
    assert fields.shape == (3, 5)
    np.testing.assert_allclose(fields, np.tile(z[:5], (3, 1)), atol=1e-8)


def test_plots_draw(survey, tmp_path):
    x, y, z = survey
    v = tesk.variogram(x, y, z, directions=[0, 90])
    m = tesk.Model("0.01 Nug + 1.3 Gau(6.2)")
    k = tesk.Kriging(x, y, z, m)
    v.plot(m).figure.savefig(tmp_path / "v.png")
    tesk.plot.prediction(k.grid(0, 10, 20, 0, 10, 20), data=(x, y)).savefig(tmp_path / "p.png")
    k.cross_validate().plot().savefig(tmp_path / "cv.png")
    assert all((tmp_path / f).stat().st_size > 1000 for f in ("v.png", "p.png", "cv.png"))
