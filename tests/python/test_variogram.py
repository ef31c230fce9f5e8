"""Distance range, cloud, experimental variogram and fit."""
import math
import warnings

import numpy as np
import pytest

import tesk


def test_distance_range_of_a_3_4_5_triangle():
    assert tesk.distance_range([0, 3, 0], [0, 4, 4]) == (3.0, 5.0)


def test_cloud_lists_each_pair_once_with_half_the_squared_difference():
    c = tesk.cloud([0, 1, 3], [0, 0, 0], [1, 2, 5], max_dist=math.inf)
    np.testing.assert_array_equal(c.i, [0, 0, 1])
    np.testing.assert_array_equal(c.j, [1, 2, 2])
    np.testing.assert_array_equal(c.dist, [1, 3, 2])
    np.testing.assert_array_equal(c.gamma, [0.5, 8, 4.5])
    assert len(tesk.cloud([0, 1, 3], [0, 0, 0], max_dist=2.5)) == 2
    assert len(tesk.cloud([0, 1, 3], [0, 0, 0], max_dist=math.inf).gamma) == 0
    # By default gstat's cutoff, a third of the diagonal (here 3 / 3): only
    # the pair at distance 1.
    np.testing.assert_array_equal(tesk.cloud([0, 1, 3], [0, 0, 0], [1, 2, 5]).dist, [1])


def test_semivariogram_of_a_line_of_points():
    # Points 0, 1, 2, 3 on a line with values 0, 1, 0, 1: lag 1 has three
    # pairs, each 0.5; lag 2 two pairs of 0; lag 3 one of 0.5.
    v = tesk.variogram([0, 1, 2, 3], [0, 0, 0, 0], [0, 1, 0, 1],
                       lag_size=1, lags=3)
    assert v.gamma.shape == v.npairs.shape == (1, 4)
    np.testing.assert_array_equal(v.lag, [[0, 1, 2, 3]])
    np.testing.assert_array_equal(v.npairs[0], [0, 3, 2, 1])
    np.testing.assert_array_equal(v.gamma[0], [0, 0.5, 0.0, 0.5])
    assert v.estimator == "semivariogram" and v.lag_tol == 0.5
    # gstat's bounded classes: [0, 1.5) and [1.5, 3.5).
    b = tesk.variogram([0, 1, 2, 3], [0, 0, 0, 0], [0, 1, 0, 1],
                       lag_classes="bounded", boundaries=[0, 1.5, 3.5])
    np.testing.assert_array_equal(b.npairs[0], [3, 3])
    np.testing.assert_array_equal(b.low[0], [0, 1.5])


def test_directions_default_to_an_equal_share_of_the_half_circle(survey):
    x, y, z = survey
    v = tesk.variogram(x, y, z, directions=[0, 45, 90, 135])
    np.testing.assert_array_equal(v.azimuth, [0, 45, 90, 135])
    np.testing.assert_array_equal(v.angle_tol, [22.5] * 4)
    assert v.gamma.shape == (4, 16)
    # Every pair falls in exactly one of the four sectors.
    total = tesk.variogram(x, y, z)
    assert v.npairs.sum() == total.npairs.sum()


def test_nan_values_are_dropped_with_a_warning_that_counts_them(survey):
    x, y, z = survey
    z = z.copy()
    z[[3, 7]] = np.nan
    with pytest.warns(UserWarning, match="2 of 60 values of z are NaN"):
        v = tesk.variogram(x, y, z)
    keep = ~np.isnan(z)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        w = tesk.variogram(x[keep], y[keep], z[keep])
    np.testing.assert_array_equal(v.gamma, w.gamma)


def test_fit_recovers_the_model_of_a_variogram_made_from_it():
    # The variogram of a field simulated from a known model on 300 points.
    truth = tesk.Model("0.2 Nug + 1.5 Exp(4)")
    rng = np.random.default_rng(3)
    x, y = rng.uniform(0, 30, 300), rng.uniform(0, 30, 300)
    z = tesk.simulate(x, y, truth, seed=5)[0]
    v = tesk.variogram(x, y, z)
    fitted = tesk.fit(v, "0 Nug + 0 Exp(0)")
    assert fitted.diagnostics.converged
    assert fitted.diagnostics.iterations > 0
    assert fitted.structures[1]["type"] == "Exp"
    # One realisation (seed 5): within a factor of two of the truth.
    assert 0.5 < fitted.sill / truth.sill < 2
    assert 0.5 < fitted.structures[1]["range"] / 4 < 2
    kept = tesk.fit(v, "0.3 Nug + 1 Exp(4)", fit_ranges=False)
    assert kept.structures[1]["range"] == 4


def test_fit_warns_with_the_api_diagnostics(survey):
    # The survey's field has no sill within a third of its extent.
    with pytest.warns(tesk.FitWarning, match="beyond the data's extent"):
        m = tesk.fit(tesk.variogram(*survey), "0 Nug + 0 Sph(0)")
    assert any("beyond" in text for text in m.diagnostics.messages)


def test_anisotropy_from_two_directions():
    truth = tesk.Model("0.1 Nug + 1 Sph(12, anis = (45, 0.4))")
    rng = np.random.default_rng(8)
    x, y = rng.uniform(0, 40, 400), rng.uniform(0, 40, 400)
    z = tesk.simulate(x, y, truth, seed=3)[0]
    v = tesk.variogram(x, y, z, directions=[45, 135], lag_size=1.5, lags=10)
    m = tesk.fit_anisotropy(v, "0 Nug + 0 Sph(0)")
    assert m.anis[0] == 45
    # One realisation (seed 3): the ratio within a factor of two.
    assert 0.2 < m.ratio < 0.8


def test_fit_refuses_a_variogram_that_is_not_a_semivariogram(survey):
    v = tesk.variogram(*survey, estimator="madogram")
    with pytest.raises(tesk.InvalidArgument):
        tesk.fit(v, "0 Nug + 0 Sph(0)")
    with pytest.raises(tesk.InvalidArgument, match="weights"):
        tesk.fit(tesk.variogram(*survey), "0 Sph(0)", weights="most")
