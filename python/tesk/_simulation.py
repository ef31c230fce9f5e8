"""Gaussian simulation, unconditional or conditioned on data."""
import numpy as np

from . import _core, _grid, xr
from ._kriging import _drift_at, _drift_columns, _model_of, _trend_of
from ._progress import progress_of


def _condition(condition, trend, mean=None):
    if condition is None:
        return None
    cx, cy, cz = condition
    return (cx, cy, cz, _trend_of(trend, mean))


def simulate(x, y, model, n=1, seed=0, condition=None, trend=0, threads=0,
             progress=None, *, mean=None, drift=None, drift_at=None,
             lognormal=False):
    """Realisations of a Gaussian random field at points.

    The same numbers as ``tesk simulate --seed SEED --nsim N`` for the same
    points, model and data.

    Parameters
    ----------
    x, y : array_like
        Target coordinates.
    model : tesk.Model or str
        Covariance model.
    n : int
        Number of realisations.
    seed : int
        The same seed gives the same fields on every machine; realisation
        r uses stream r.
    condition : (x, y, z), optional
        Data the realisations honour (conditional simulation, by kriging of
        the differences with `trend`).
    trend : int or None
        Trend degree of the conditioning: 0, 1, 2 or None (mean 0).
    threads : int
        0: every core; 1: serial. Results do not depend on it.
    progress : None, True or callable
        True draws a bar on standard error; a callable gets (done, total).
    mean, drift, lognormal : optional
        The conditioning's kriging variant, as ``tesk.Kriging`` takes them
        (the command's ``--mean``, ``--drift``, ``--lognormal``): a known
        mean (`trend` None or 0), covariates at the data of `condition`,
        fields of log(z) then exp. Each realisation is then kriged by a fit
        of its own.
    drift_at : dict or array_like, optional
        With `drift`: the covariates at (x, y), by name or in order, as
        ``Kriging.predict`` takes them.

    Returns
    -------
    numpy.ndarray
        Shape (n, len(x)): one row per realisation. Unconditional fields
        have mean 0.

    Raises
    ------
    tesk.InvalidArgument
        Bad coordinates, coincident points, a bad model.
    tesk.ResourceError
        More than 46340 points (data and distinct targets together).
    tesk.NotPositiveDefinite
    tesk.Interrupted
        Ctrl-C.
    """
    if condition is None and (mean is not None or drift is not None or lognormal):
        raise _core.InvalidArgument(
            "simulate: mean, drift and lognormal are for a conditional simulation; "
            "give condition=(x, y, z)")
    columns = _drift_columns(drift)
    if columns and drift_at is None:
        raise _core.InvalidArgument(
            "simulate: drift needs the covariates at the targets too: give drift_at")
    return _core.simulate(x, y, _model_of(model), n, seed, threads,
                          _condition(condition, trend, mean), mean, columns,
                          _drift_at([name for name, _ in columns], drift_at, np.size(x)),
                          bool(lognormal), progress_of(progress, "simulating"))


def simulate_grid(xmin, xmax, nx, ymin, ymax, ny, model, n=1, seed=0,
                  condition=None, trend=0, threads=0, progress=None,
                  method="automatic", *, nmax=None, nmin=None, maxdist=None):
    """Realisations at the cell centres of a grid, as `simulate`.

    The grid is that of ``Kriging.grid`` and the command's ``--grid
    XMIN:XMAX:NX,YMIN:YMAX:NY``. `method` is the command's ``--method``:
    "fft" (circulant embedding, for grids of millions of cells; conditioned
    by kriging the difference), "cholesky" (the joint factor, small grids)
    or "automatic" (cholesky up to 100 cells, data included, fft beyond).

    With `condition`, `nmax`, `nmin` and `maxdist` krige the difference in
    a local neighbourhood, as ``Kriging`` takes them (the command's
    ``--nmax``, ``--nmin``, ``--maxdist``); without them it is kriged
    globally up to 1000 data and from the 30 nearest data beyond.

    Returns
    -------
    xarray.DataArray or tuple
        With xarray: dimensions (realisation, y, x), realisations numbered
        from 1. Without it: (x, y, fields), fields shaped (n, ny, nx).
    """
    x0, y0, dx, dy, nx, ny = _grid.cells(xmin, xmax, nx, ymin, ymax, ny)
    fields = _core.simulate_grid(x0, y0, dx, dy, nx, ny, _model_of(model), n,
                                 seed, threads, _condition(condition, trend),
                                 method, nmax, nmin, maxdist,
                                 progress_of(progress, "simulating"))
    fields = fields.reshape(n, ny, nx)
    gx, gy = _grid.centres(x0, y0, dx, dy, nx, ny)
    if not xr.available():
        return gx, gy, fields
    return xr.realisations(gx, gy, fields, {"model": str(_model_of(model)),
                                            "seed": seed,
                                            "conditional": int(condition is not None)})
