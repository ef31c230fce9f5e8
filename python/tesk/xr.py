"""xarray support: grids as `xarray.Dataset` and `xarray.DataArray`.

Optional: without xarray the grid calls return NumPy arrays. xarray is
imported on first use, so `import tesk` stays light.
"""
import functools


@functools.lru_cache(maxsize=None)
def _xarray():
    try:
        import xarray
    except ImportError:
        return None
    return xarray


def available():
    """Whether xarray can be imported."""
    return _xarray() is not None


def prediction(x, y, pred, var, attrs):
    """A Dataset with `pred` and `var` on (y, x)."""
    return _xarray().Dataset(
        {"pred": (("y", "x"), pred, {"long_name": "kriging prediction"}),
         "var": (("y", "x"), var, {"long_name": "kriging variance"})},
        coords={"x": ("x", x), "y": ("y", y)}, attrs=attrs)


def realisations(x, y, fields, attrs):
    """A DataArray on (realisation, y, x), realisations numbered from 1."""
    n = fields.shape[0]
    return _xarray().DataArray(
        fields, dims=("realisation", "y", "x"),
        coords={"realisation": range(1, n + 1), "x": x, "y": y},
        name="simulation", attrs=attrs)
