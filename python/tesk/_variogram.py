"""Distance range, variogram cloud and experimental variograms."""
import math
from dataclasses import dataclass

import numpy as np

from . import _core


def distance_range(x, y):
    """Smallest and largest distance between two points of a set.

    Parameters
    ----------
    x, y : array_like
        Coordinates, 1-D, of equal length.

    Returns
    -------
    (float, float)
        The smallest and the largest distance.

    Raises
    ------
    tesk.InvalidArgument
        Fewer than two points, coordinates that are not finite, lengths
        that differ.
    """
    return _core.distance_range(x, y)


@dataclass(frozen=True)
class Cloud:
    """The variogram cloud: pairs (i, j), i < j, 0-based, with their
    distance and half squared difference (empty without values)."""
    i: np.ndarray
    j: np.ndarray
    dist: np.ndarray
    gamma: np.ndarray

    def __len__(self):
        return len(self.dist)

    def plot(self, ax=None, **kwargs):
        """Semivariance against distance, one dot per pair; returns the axes."""
        from . import plot
        return plot.cloud(self, ax=ax, **kwargs)


def cloud(x, y, z=None, *, max_dist=None, azimuth=0.0, angle_tol=90.0,
          bandwidth=math.inf):
    """Every pair of points within `max_dist` and a direction's limits.

    Parameters
    ----------
    x, y : array_like
        Coordinates.
    z : array_like, optional
        Values; without them only distances are listed.
    max_dist : float, optional
        Largest distance of a pair. None (the default) is the variogram's
        default cutoff, a third of the diagonal of the points' bounding
        box, as gstat's ``variogram(..., cloud = TRUE)`` takes it and as
        the R door and the command do; ``math.inf`` lists every pair.
    azimuth, angle_tol, bandwidth : float
        A direction (degrees clockwise from north), its half-tolerance in
        degrees (90 keeps every pair) and, when `angle_tol` < 90, the
        largest offset of a pair from the direction's line.

    Returns
    -------
    Cloud

    Raises
    ------
    tesk.InvalidArgument
        Bad coordinates or values, or settings out of range.
    tesk.ResourceError
        More pairs than a 4-byte count holds.
    """
    i, j, dist, gamma = _core.cloud(x, y, z, max_dist,
                                    (azimuth, angle_tol, bandwidth))
    return Cloud(i, j, dist, gamma)


class Variogram:
    """An experimental variogram, per direction and lag.

    Arrays are shaped (directions, lags), empty lags included (0 pairs, 0
    in every column). With centred lag classes (the default) lag k holds
    the separations nearest to k times `lag_size`, within `lag_tol`; with
    bounded classes (gstat's), those between `low` and `high`. The zero
    lag (every point with itself) is left out.

    Attributes
    ----------
    azimuth, angle_tol, bandwidth : numpy.ndarray
        The directions, shape (directions,).
    lag, low, high : numpy.ndarray
        Each lag's centre and limits.
    npairs, dist, gamma, tail_mean, head_mean, tail_var, head_var : numpy.ndarray
        Number of pairs, their mean distance, the estimate, and the means
        and variances of the tail and head values.
    lag_classes : str
        ``"centred"`` or ``"bounded"``.
    lag_size, lag_tol : float
        The centred classes' settings, as the library used them (4-byte).
    n_lags : int
    estimator : str
    robust : bool
    """

    _columns = ("lag", "low", "high", "npairs", "dist", "gamma", "tail_mean",
                "head_mean", "tail_var", "head_var")

    def __init__(self, table):
        self._table = table
        directions = np.array(table.directions, dtype=float).reshape(-1, 3)
        self.azimuth, self.angle_tol, self.bandwidth = directions.T
        for name, values in table.table().items():
            setattr(self, name, values)
        self.lag_classes = table.lag_classes
        self.lag_size = table.lag_size
        self.lag_tol = table.lag_tol
        self.n_lags = table.n_lags
        self.estimator = table.estimator
        self.robust = table.robust

    def __repr__(self):
        kind = (f"{self.lag.shape[1]} lags of {self.lag_size:g} (tolerance {self.lag_tol:g})"
                if self.lag_classes == "centred" else f"{self.lag.shape[1]} bounded lags")
        return (f"<tesk.Variogram {self.estimator}{' (robust)' if self.robust else ''}: "
                f"{len(self.azimuth)} direction(s), {kind}>")

    def plot(self, model=None, ax=None, **kwargs):
        """The estimate per direction against distance, with `model`'s
        curve as each direction sees it; returns the axes."""
        from . import plot
        return plot.variogram(self, model=model, ax=ax, **kwargs)


def variogram(x, y, z, *, directions=None, angle_tol=None, bandwidth=None,
              lag_size=None, lags=None, lag_tol=None, cutoff=None,
              lag_classes="centred", width=None, boundaries=None,
              estimator="semivariogram", robust=False, trim=None, threads=0):
    """Directional experimental variogram of `z`.

    Parameters
    ----------
    x, y, z : array_like
        Coordinates and values, 1-D, of equal length. NaN values are left
        out with a warning that says how many.
    directions : sequence of float, optional
        Azimuths in degrees clockwise from north; by default every
        direction together.
    angle_tol : float, optional
        Half-width of each direction's class in degrees; default 90 divided
        by the number of directions.
    bandwidth : float, optional
        Largest distance of a pair from its direction's line; default none.
    lag_size, lags, lag_tol, cutoff : optional
        Centred lag classes: unset values follow gstat (cutoff a third of
        the bounding box's diagonal, 15 lags, tolerance half a lag).
    lag_classes : str
        ``"centred"`` (the default) or ``"bounded"``: gstat's classes, the
        multiples of `width` (default cutoff / 15) up to the cutoff, or the
        given `boundaries`.
    estimator : str
        ``"semivariogram"``, ``"covariance"``, ``"correlogram"``,
        ``"general-relative"``, ``"pairwise-relative"``, ``"logarithmic"``,
        ``"rodogram"`` or ``"madogram"``.
    robust : bool
        Cressie-Hawkins estimate of the semivariogram.
    trim : (float, float), optional
        Only values v with low <= v < high count.
    threads : int
        0: every core; 1: serial. The result does not depend on it.

    Returns
    -------
    Variogram

    Raises
    ------
    tesk.InvalidArgument
        Bad coordinates or values, fewer than two points, settings out of
        range or of the other kind of lag classes, an unknown estimator.
    tesk.ResourceError
        A result table beyond the API's limit.
    tesk.Interrupted
        Ctrl-C.
    """
    azimuths = [] if directions is None else [float(a) for a in np.atleast_1d(directions)]
    low, high = (-math.inf, math.inf) if trim is None else trim
    table = _core.variogram(
        x, y, z, azimuths, angle_tol, math.inf if bandwidth is None else bandwidth,
        lag_classes, lag_size, lags, lag_tol, cutoff, width,
        [] if boundaries is None else [float(b) for b in boundaries],
        estimator, robust, low, high, threads)
    return Variogram(table)
