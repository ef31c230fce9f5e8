"""tesk.Model: text, parts, evaluation."""
import math
import pickle

import numpy as np
import pytest

import tesk


@pytest.mark.parametrize("text", [
    "0.05 Nug + 0.59 Sph(897)",
    "1 Nug + 8 Exp(150, anis = (30, 0.5))",
    "2 Mat(40, nu = 1.5)",
    "0.1 Gau(0.30000000000000004)",
])
def test_text_round_trips(text):
    m = tesk.Model(text)
    assert str(tesk.Model(str(m))) == str(m)
    assert tesk.Model(str(m)) == m
    assert pickle.loads(pickle.dumps(m)) == m
    assert repr(m) == f'tesk.Model("{m}")'


def test_parts_and_sum_equal_the_text():
    built = (tesk.Model.nug(1) +
             tesk.Model.exp(8, 150, anis=(30, 0.5)) +
             tesk.Model.mat(2, 40, nu=1.5, anis=(30, 0.5)))
    assert built == tesk.Model("1 Nug + 8 Exp(150, anis = (30, 0.5)) + "
                               "2 Mat(40, nu = 1.5, anis = (30, 0.5))")
    assert built.sill == 11 and built.nugget == 1
    assert built.anis == (30, 0.5)
    assert [s["type"] for s in built.structures] == ["Nug", "Exp", "Mat"]


def test_variogram_and_covariance_known_values():
    m = tesk.Model("0.5 Nug + 2 Sph(10)")
    h = np.array([0.0, 5.0, 10.0, 20.0])
    # Spherical at h = a/2: 1 - 1.5 * 0.5 + 0.5 * 0.125 = 0.3125.
    np.testing.assert_array_equal(m.covariance(h), [2.5, 0.625, 0.0, 0.0])
    np.testing.assert_array_equal(m.variogram(h), [0.0, 1.875, 2.5, 2.5])
    assert m.variogram(5.0) == 1.875
    e = tesk.Model.exp(1, 3)
    assert e.covariance(3.0) == pytest.approx(math.exp(-1), rel=1e-15)
    assert tesk.Model.gau(1, 3).covariance(3.0) == pytest.approx(math.exp(-1), rel=1e-15)
    assert e.covariance(np.ones((2, 3))).shape == (2, 3)


def test_variogram_along_an_azimuth_uses_the_anisotropic_distance():
    m = tesk.Model("1 Exp(10, anis = (30, 0.5))")
    assert m.variogram(4.0, azimuth=30) == pytest.approx(m.variogram(4.0))
    assert m.variogram(4.0, azimuth=120) == pytest.approx(m.variogram(8.0))
    assert m.variogram(4.0, azimuth=210) == pytest.approx(m.variogram(4.0))


@pytest.mark.parametrize("make, error, text", [
    (lambda: tesk.Model("0.05 Nug + 0.59 Sph 897"), tesk.ParseError, "position 20"),
    (lambda: tesk.Model(""), tesk.ParseError, "position 0"),
    (lambda: tesk.Model.sph(1, -3), tesk.InvalidArgument, "range must be > 0, got -3"),
    (lambda: tesk.Model.sph(1, 3, anis=(0, 2)), tesk.InvalidArgument, "ratio"),
    (lambda: tesk.Model.sph(1, 3, anis=(0, 0.5)) + tesk.Model.exp(1, 3),
     tesk.InvalidArgument, "anisotrop"),
])
def test_bad_models_raise_with_the_api_message(make, error, text):
    with pytest.raises(error, match=text):
        make()


def test_parse_error_tells_the_position():
    with pytest.raises(tesk.ParseError) as caught:
        tesk.Model("1 Sph(3")
    assert caught.value.position == 7
    assert isinstance(caught.value, ValueError)


def test_choose_model_follows_the_rule_and_keeps_fixed_marks(survey):
    x, y, z = survey
    choice = tesk.choose_model(x, y, z, max_trend=0, anisotropic=False)
    model, trend, candidates = choice
    assert len(candidates) == 5 and trend == 0
    ok = [c for c in candidates if 0.5 <= c["mean_z2"] <= 2 and c["significant"]]
    best_rmse = min(c["rmse"] for c in ok)
    tie = [c for c in ok if c["rmse"] <= best_rmse * 1.01]
    assert min(c["ml_aic"] for c in tie) == [c for c in candidates
                                             if c["model"] == model][0]["ml_aic"]
    # Printed: the table of candidates, the chosen one starred.
    chosen = [c["name"] for c in candidates if c["model"] == model][0]
    printed = str(choice)
    assert printed.count("\n* ") == 1 and f"\n* {chosen} " in printed
    # The automatic map is that choice kriged globally (60 data): the
    # predictions of tesk.Kriging with it, within the covariance table's
    # 1e-6 of the sill.
    xs, ys = np.linspace(0, 10, 7), np.linspace(10, 0, 7)
    auto = tesk.auto_map(x, y, z, xs, ys, max_trend=0, anisotropic=False)
    assert str(auto.choice.model) == str(model) and auto.nmax is None
    pred, var = tesk.Kriging(x, y, z, model).predict(xs, ys)
    np.testing.assert_allclose(auto.pred, pred, rtol=0, atol=1e-6)
    np.testing.assert_allclose(auto.var, var, rtol=0, atol=1e-6)
    assert auto.cv["rmse"] == pytest.approx(
        [c for c in candidates if c["model"] == model][0]["rmse"], rel=1e-6)
    fixed = tesk.Model("=0.05 Nug + 1 Sph(=4)")
    assert str(fixed) == "=0.05 Nug + 1 Sph(=4)"
    with pytest.raises(tesk.InvalidArgument, match="all 4 values equal"):
        tesk.choose_model([0, 1, 0, 1], [0, 0, 1, 1], [3, 3, 3, 3])
