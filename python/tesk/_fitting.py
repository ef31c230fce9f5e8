"""Fitting a variogram model."""
import warnings
from dataclasses import dataclass

from . import _core


class FitWarning(UserWarning):
    """A fit to look at: it did not converge, its practical range is beyond
    the data's extent, or its sill dwarfs the sample variance."""


@dataclass(frozen=True)
class FitDiagnostics:
    """How a fit went: the weighted residual sum of squares at the result,
    the solver's iterations, whether it converged, and the API's messages
    about it (each also issued as a `FitWarning`)."""
    weighted_sse: float
    iterations: int
    converged: bool
    weights: str
    direction: int
    messages: tuple = ()


def _warn(messages):
    for message in messages:
        warnings.warn(message, FitWarning, stacklevel=3)


def fit(variogram, start, *, weights="npairs_h2", direction=0, fit_sills=True,
        fit_ranges=True, max_iterations=200):
    """Fits a model's partial sills and ranges to a semivariogram.

    Weighted least squares on the lag classes with pairs (the zero lag left
    out), on the logarithms of the parameters so that they stay positive.

    Parameters
    ----------
    variogram : tesk.Variogram
        A semivariogram (robust or not).
    start : tesk.Model or str
        The starting model; in text a sill or range written as 0 is taken
        from the data (``"0 Nug + 0 Sph(0)"``). Its structures, anisotropy
        and nu are kept.
    weights : str
        ``"npairs_h2"`` (N/h^2, gstat's default), ``"cressie"``
        (N/gamma(h)^2), ``"npairs"`` or ``"equal"``.
    direction : int
        Which direction of `variogram` to fit (0-based).
    fit_sills, fit_ranges : bool
        False keeps the partial sills (ranges) as given.
    max_iterations : int

    Returns
    -------
    tesk.Model
        The fitted model; its attribute ``diagnostics`` is a
        `FitDiagnostics`.

    Raises
    ------
    tesk.InvalidArgument
        Not a semivariogram, fewer usable lags than parameters, a bad
        starting model.
    tesk.NumericalError
        A parameter grows without bound.

    Warns
    -----
    FitWarning
        The fit did not converge (the result is its last values), its
        practical range lies beyond the data's extent, or its sill is above
        5 times the sample variance.
    """
    if isinstance(start, str):
        start = _core.Model.start(start)
    model, sse, iterations, converged, messages = _core.fit(
        variogram._table, start, weights, direction, fit_sills, fit_ranges,
        max_iterations)
    model.diagnostics = FitDiagnostics(sse, iterations, converged, weights,
                                       direction, tuple(messages))
    _warn(messages)
    return model


def fit_anisotropy(variogram, start, *, major=0, minor=1, weights="npairs_h2"):
    """An anisotropic model from two directions of one variogram.

    `start` (isotropic) is fitted along direction `major` and along
    `minor`; the result is the fit along `major` with the anisotropy
    (major's azimuth, ratio of the minor fit's range to the major's, kept
    within [0.05, 1]). List the direction of the longest range as major.

    Parameters
    ----------
    variogram : tesk.Variogram
        A semivariogram with at least two directions.
    start : tesk.Model or str
        Isotropic starting model, e.g. ``"0 Nug + 0 Sph(0)"``.
    major, minor : int
        The two directions (0-based).
    weights : str
        As for `fit`.

    Returns
    -------
    tesk.Model
        With attributes ``ratio``, ``along_major`` and ``along_minor`` (the
        two fitted models).
    """
    if isinstance(start, str):
        start = _core.Model.start(start)
    model, ratio, along_major, along_minor, messages = _core.estimate_anisotropy(
        variogram._table, start, weights, major, minor)
    model.ratio, model.along_major, model.along_minor = ratio, along_major, along_minor
    _warn(messages)
    return model
