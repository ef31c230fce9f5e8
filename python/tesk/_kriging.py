"""Universal kriging, global or local, and cross-validation."""
from dataclasses import dataclass

import numpy as np

from . import _core, _grid, xr
from ._core import Model
from ._progress import progress_of


def _model_of(model):
    return Model(model) if isinstance(model, str) else model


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
    table_error : float
        Largest error of the covariance table's linear interpolation, as a
        share of the sill (the API's default 1e-6); smaller values make
        larger tables.
    threads : int
        0: every core; 1: serial. Results do not depend on it.
    progress : None, True or callable
        For predictions and cross-validation: True draws a bar on standard
        error; a callable gets (done, total) between chunks, and an
        exception it raises stops the call and comes through.

    Raises
    ------
    tesk.InvalidArgument
        Bad coordinates or values, coincident data points, a trend the data
        cannot carry, a bad model or neighbourhood.
    tesk.NotPositiveDefinite
        The covariance matrix of the data is not positive definite.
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
                 progress=None):
        self.threads = threads
        self.progress = progress
        self._settings = dict(trend=trend, nmax=nmax, nmin=nmin, maxdist=maxdist,
                              region=region, table_error=table_error,
                              threads=threads)
        self._core = _core.Kriging(x, y, z, _model_of(model), trend, nmax,
                                   nmin, maxdist, region, table_error)

    def __reduce__(self):
        # Pickled as its data and settings, refitted when loaded (in another
        # process, a multiprocessing or Dask worker).
        return (_refit, (self.x, self.y, self.z, str(self.model), self._settings))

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
        return (f"<tesk.Kriging {kind}, {len(self.z)} data, model {self.model}, "
                f"{self._core.trend_terms} trend terms>")

    def predict(self, x, y, *, se=False):
        """Predictions at new locations.

        Parameters
        ----------
        x, y : array_like
            Coordinates, 1-D, of equal length.
        se : bool
            Return the standard error instead of the variance.

        Returns
        -------
        pred, var : numpy.ndarray
            Prediction and kriging variance (or standard error) at each
            location; NaN where a local neighbourhood has too few data.

        Raises
        ------
        tesk.InvalidArgument
            Bad coordinates; with a `region`, a location beyond the
            covariance table's reach.
        tesk.Interrupted
            Ctrl-C: the call stops between chunks of locations.
        """
        pred, s, _ = self._core.predict(x, y, self.threads,
                                        progress_of(self.progress, "kriging"))
        return pred, (s if se else np.square(s, out=s))

    def grid(self, xmin, xmax, nx, ymin, ymax, ny):
        """Predictions at the cell centres of a grid.

        The rectangle [xmin, xmax] x [ymin, ymax] cut into nx by ny cells,
        as the command's ``--grid XMIN:XMAX:NX,YMIN:YMAX:NY``.

        Returns
        -------
        xarray.Dataset or tuple
            With xarray: `pred` and `var` on dimensions (y, x), with
            coordinates `x`, `y` (cell centres). Without it: (x, y, pred,
            var), pred and var shaped (ny, nx).
        """
        x0, y0, dx, dy, nx, ny = _grid.cells(xmin, xmax, nx, ymin, ymax, ny)
        pred, s, missing = self._core.grid(x0, y0, dx, dy, nx, ny, self.threads,
                                           progress_of(self.progress, "kriging"))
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
