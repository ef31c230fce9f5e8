"""Universal kriging, global or local, and cross-validation."""
import warnings
from dataclasses import dataclass

import numpy as np

from . import _core, _grid, xr
from ._core import Model
from ._progress import progress_of


class MissingCovariateWarning(UserWarning):
    """New locations where a covariate of the drift is NaN: their
    predictions are NaN."""


def _model_of(model):
    return Model(model) if isinstance(model, str) else model


def _trend_of(trend, mean):
    """The trend degree: a known mean takes the place of the constant term."""
    return None if mean is not None and trend == 0 else trend


def _listed_arrays(drift):
    """Whether `drift` is a list or tuple of arrays, one per covariate
    (rather than a list of numbers, one covariate)."""
    return isinstance(drift, (list, tuple)) and len(drift) > 0 and \
        all(np.ndim(column) > 0 for column in drift)


def _drift_columns(drift):
    """Covariates as (name, values) pairs: from a dict of name -> array, a
    list of arrays (one per covariate), or an array of shape (n,) or (n, k),
    named "drift 1", ..."""
    if drift is None:
        return []
    if isinstance(drift, dict):
        return [(str(name), values) for name, values in drift.items()]
    if _listed_arrays(drift):
        return [(f"drift {k + 1}", np.ravel(np.asarray(column, dtype=float)))
                for k, column in enumerate(drift)]
    a = np.asarray(drift, dtype=float)
    if a.ndim == 1:
        a = a[:, None]
    if a.ndim != 2:
        raise _core.InvalidArgument(
            f"drift: expected a dict of arrays or an array of shape (n,) or (n, k), "
            f"got shape {a.shape}")
    return [(f"drift {k + 1}", a[:, k]) for k in range(a.shape[1])]


def _drift_at(names, drift, size):
    """Covariates at `size` new locations in the order of `names`: from a
    dict by name, a list of arrays in order, or an array with one column
    per covariate (or of any shape for one covariate)."""
    if drift is None:
        return []
    if isinstance(drift, dict):
        missing = [name for name in names if name not in drift]
        if missing:
            raise _core.InvalidArgument(
                f"drift: covariate '{missing[0]}' is not given at the new locations")
        return [np.ravel(np.asarray(drift[name], dtype=float)) for name in names]
    if _listed_arrays(drift):
        return [np.ravel(np.asarray(column, dtype=float)) for column in drift]
    a = np.asarray(drift, dtype=float)
    if a.ndim == 2 and a.shape[0] == size:   # one column per covariate
        return [a[:, k] for k in range(a.shape[1])]
    return [np.ravel(a)]                      # one covariate, any shape


def _block_of(block, points):
    if block is None:
        return None
    size = np.atleast_1d(np.asarray(block, dtype=float))
    if size.ndim != 1 or len(size) not in (1, 2):
        raise _core.InvalidArgument(
            f"block: expected a size or (width, height), got {block!r}")
    width, height = (size[0], size[-1])
    return float(width), float(height), int(points)


class Kriging:
    """Universal kriging of `z` with a covariance model and a polynomial trend.

    With none of `nmax`, `nmin`, `maxdist` every location uses every datum
    (global kriging, one fit); with any of them each location uses its own
    neighbourhood (local kriging, the trend re-estimated in it).

    Parameters
    ----------
    x, y, z : array_like
        Data coordinates and values, 1-D, of equal length. NaN values are
        left out with a warning that says how many.
    model : tesk.Model or str
        Covariance model, e.g. ``"0.05 Nug + 0.59 Sph(897)"``.
    trend : int or None
        Degree of the polynomial trend in x and y: 0 (ordinary kriging),
        1 (linear) or 2 (quadratic); None for simple kriging with mean 0.
    nmax, nmin, maxdist : optional
        The neighbourhood: at most `nmax` nearest data (default all), at
        least `nmin` (default 1; fewer gives NaN), within `maxdist` in the
        model's anisotropic distance.
    region : (xmin, xmax, ymin, ymax), optional
        Where predictions will be asked for; the covariance table is made
        to reach it. The tesk command passes the box around the data and
        the targets. Without it the table reaches the model's effective
        range and any location can be predicted.
    mean : float, optional
        A known mean: simple kriging (the command's ``--mean``, gstat's
        ``beta``); `trend` must then be None, or 0 which here means no
        estimated term.
    drift : dict or array_like, optional
        External drift: covariates at the data, as ``{"sqrt(dist)":
        values}``, a list of arrays (one per covariate) or an array of
        shape (n,) or (n, k). The trend is the
        polynomial of `trend` and these columns, estimated by GLS; their
        values at new locations go to `predict` and `grid` (``drift=``).
        Rows with NaN in a covariate are left out as NaN values of z are.
    block : float or (width, height), optional
        Block kriging: predictions of the mean over the block centred at
        each location (the command's ``--block``, gstat's ``block``),
        discretised by `block_points` x `block_points` Gauss-Legendre
        points (default 4, as gstat).
    lognormal : bool
        Krige log(z) of a positive `z` and predict z itself with the
        lognormal correction (the command's ``--lognormal``; formulas in
        the README's kriging variants). Only with `trend` 0 or a `mean`
        (of the logarithm), without drift or blocks.
    table_error : float
        Largest error of the covariance table's linear interpolation, as a
        share of the sill (the API's default 1e-6); smaller values make
        larger tables.
    threads : int
        0: every core; 1: serial. Results do not depend on it.
    progress : None, True or callable
        For predictions and cross-validation, and for a global fit of more
        than 1,024 data (its factorisation's steps): True draws a bar on
        standard error; a callable gets (done, total) between chunks, and
        an exception it raises stops the call and comes through.

    Raises
    ------
    tesk.InvalidArgument
        Bad coordinates or values, coincident data points, a trend the data
        cannot carry, a bad model or neighbourhood.
    tesk.NotPositiveDefinite
        The covariance matrix of the data is not positive definite; for a
        Gau (or smooth Mat) model without a nugget the message names a
        small nugget that makes the system well conditioned.
    tesk.ResourceError
        Beyond the API's size limits.

    Examples
    --------
    >>> import numpy as np, tesk
    >>> x = np.array([0., 100, 0, 100, 50])
    >>> y = np.array([0., 0, 100, 100, 50])
    >>> z = np.array([1., 2, 3, 4, 2.5])
    >>> k = tesk.Kriging(x, y, z, "0.1 Nug + 1 Exp(80)")
    >>> pred, var = k.predict([50, 10], [50, 90])
    >>> ds = k.grid(0, 100, 20, 0, 100, 20)     # xarray.Dataset: pred, var
    >>> cv = k.cross_validate()                 # leave-one-out
    >>> cv.rmse, cv.share_within_2
    """

    def __init__(self, x, y, z, model, trend=0, nmax=None, nmin=None,
                 maxdist=None, region=None, table_error=1e-6, threads=0,
                 progress=None, *, mean=None, drift=None, block=None,
                 block_points=4, lognormal=False):
        self.threads = threads
        self.progress = progress
        self._settings = dict(trend=trend, nmax=nmax, nmin=nmin, maxdist=maxdist,
                              region=region, table_error=table_error,
                              threads=threads, mean=mean, block=block,
                              block_points=block_points, lognormal=lognormal)
        self._core = _core.Kriging(x, y, z, _model_of(model), _trend_of(trend, mean), nmax,
                                   nmin, maxdist, region, table_error, mean,
                                   _drift_columns(drift), _block_of(block, block_points),
                                   bool(lognormal), threads,
                                   progress_of(progress, "kriging fit"))

    @property
    def drift(self):
        """The covariates at the data, by name (NaN rows left out)."""
        return dict(self._core.drift)

    def _drift_at(self, drift, size):
        return _drift_at([name for name, _ in self._core.drift], drift, size)

    def __reduce__(self):
        # Pickled as its data and settings, refitted when loaded (in another
        # process, a multiprocessing or Dask worker).
        settings = dict(self._settings, drift=self.drift or None)
        return (_refit, (self.x, self.y, self.z, str(self.model), settings))

    @property
    def model(self):
        """The covariance model."""
        return self._core.model

    @property
    def x(self):
        """Data x (NaN rows left out)."""
        return self._core.x

    @property
    def y(self):
        """Data y (NaN rows left out)."""
        return self._core.y

    @property
    def z(self):
        """Data values (NaN rows left out)."""
        return self._core.z

    def __repr__(self):
        kind = "global" if self._core.neighbourhood is None else \
            "local (nmax, nmin, maxdist) = {}".format(self._core.neighbourhood)
        names = [name for name, _ in self._core.drift]
        extra = "".join([
            f", drift {', '.join(names)}" if names else "",
            f", known mean {self._settings['mean']}" if self._settings["mean"] is not None
            else "",
            f", blocks {self._settings['block']}" if self._settings["block"] is not None
            else "",
            ", lognormal" if self._settings["lognormal"] else ""])
        return (f"<tesk.Kriging {kind}, {len(self.z)} data, model {self.model}, "
                f"{self._core.trend_terms} trend term"
                f"{'' if self._core.trend_terms == 1 else 's'}{extra}>")

    def predict(self, x, y, *, se=False, drift=None):
        """Predictions at new locations.

        Parameters
        ----------
        x, y : array_like
            Coordinates, 1-D, of equal length.
        se : bool
            Return the standard error instead of the variance.
        drift : dict or array_like, optional
            With external drift: the covariates at the locations, by the
            names given at the data (a dict) or in their order (a list of
            arrays, or an array with one column per covariate).

        Returns
        -------
        pred, var : numpy.ndarray
            Prediction and kriging variance (or standard error) at each
            location; NaN where a local neighbourhood has too few data, and
            where a covariate of the drift is NaN (missing), as gstat gives
            NA there, with a `tesk.MissingCovariateWarning` that says how
            many.

        Raises
        ------
        tesk.InvalidArgument
            Bad coordinates; with a `region`, a location beyond the
            covariance table's reach.
        tesk.NumericalError
            A clearly negative kriging variance: its `location` is the
            index of the location (the message counts from 1), with the
            nugget hint for a smooth model without a nugget.
        tesk.Interrupted
            Ctrl-C: the call stops between chunks of locations.
        """
        pred, s, _, missing_drift = self._core.predict(
            x, y, self._drift_at(drift, np.size(x)), self.threads,
            progress_of(self.progress, "kriging"))
        self._warn_missing_drift(missing_drift)
        return pred, (s if se else np.square(s, out=s))

    def _warn_missing_drift(self, count):
        # As gstat (and the R package) do: NaN there, and a warning.
        if count:
            names = ", ".join(name for name, _ in self._core.drift)
            warnings.warn(f"kriging: {count} new location(s) with a missing covariate "
                          f"({names}) get NaN predictions", MissingCovariateWarning,
                          stacklevel=3)

    def grid(self, xmin, xmax, nx, ymin, ymax, ny, *, drift=None):
        """Predictions at the cell centres of a grid.

        The rectangle [xmin, xmax] x [ymin, ymax] cut into nx by ny cells,
        as the command's ``--grid XMIN:XMAX:NX,YMIN:YMAX:NY``. With external
        drift, `drift` gives the covariates at the cells (arrays shaped
        (ny, nx), or flat with x fastest), as for `predict`.

        Returns
        -------
        xarray.Dataset or tuple
            With xarray: `pred` and `var` on dimensions (y, x), with
            coordinates `x`, `y` (cell centres). Without it: (x, y, pred,
            var), pred and var shaped (ny, nx).
        """
        x0, y0, dx, dy, nx, ny = _grid.cells(xmin, xmax, nx, ymin, ymax, ny)
        pred, s, missing, missing_drift = self._core.grid(
            x0, y0, dx, dy, nx, ny, self._drift_at(drift, nx * ny), self.threads,
            progress_of(self.progress, "kriging"))
        self._warn_missing_drift(missing_drift)
        var = np.square(s, out=s).reshape(ny, nx)
        pred = pred.reshape(ny, nx)
        gx, gy = _grid.centres(x0, y0, dx, dy, nx, ny)
        if not xr.available():
            return gx, gy, pred, var
        return xr.prediction(gx, gy, pred, var,
                             {"model": str(self.model), "missing": missing})

    def cross_validate(self, folds=None, seed=1):
        """Cross-validation: leave-one-out, or `folds`-fold.

        Parameters
        ----------
        folds : int, optional
            None: leave-one-out; k >= 2: k folds.
        seed : int
            Seed of the split into folds (the command's ``cv --seed``,
            default 1): the same seed gives the same split everywhere.

        Returns
        -------
        CrossValidation
        """
        result = self._core.cross_validate(
            0 if folds is None else folds, seed, self.threads,
            progress_of(self.progress, "cross-validation"))
        return CrossValidation(x=self.x, y=self.y, **result)


def _refit(x, y, z, model, settings):
    return Kriging(x, y, z, model, **settings)


@dataclass(frozen=True)
class CrossValidation:
    """Cross-validation per datum, as the command's ``cv`` writes it, and its
    summary.

    Attributes
    ----------
    x, y, observed, pred, error, se, zscore : numpy.ndarray
        Per datum: error = pred - observed, zscore = error / se; NaN where
        a datum got no prediction.
    fold : numpy.ndarray
        The fold of each datum (leave-one-out: its index).
    mean_error, rmse, mean_z, var_z, share_within_2 : float
        Summary over the data with a prediction; `share_within_2` is the
        share of |z| <= 2.
    missing : int
        Data without a prediction.
    """
    x: np.ndarray
    y: np.ndarray
    observed: np.ndarray
    pred: np.ndarray
    error: np.ndarray
    se: np.ndarray
    zscore: np.ndarray
    fold: np.ndarray
    mean_error: float
    rmse: float
    mean_z: float
    var_z: float
    share_within_2: float
    missing: int

    def __repr__(self):
        return (f"<tesk.CrossValidation of {len(self.observed)} data: mean error "
                f"{self.mean_error:.4g}, RMSE {self.rmse:.4g}, mean z {self.mean_z:.4g}, "
                f"var z {self.var_z:.4g}, {100 * self.share_within_2:.1f} % of |z| <= 2>")

    def plot(self, fig=None, **kwargs):
        """Predicted against observed, and the errors on the map."""
        from . import plot
        return plot.cross_validation(self, fig=fig, **kwargs)
