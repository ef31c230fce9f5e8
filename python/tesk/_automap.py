"""The automatic model choice and map."""
from dataclasses import dataclass
from typing import NamedTuple

import numpy as np

from . import _core
from ._progress import progress_of


class ModelChoice(NamedTuple):
    """The chosen model, its trend degree and every candidate (a dict
    each); unpacks as ``model, trend, candidates``, and prints as a table."""
    model: object
    trend: int
    candidates: list

    def __repr__(self):
        lines = ["chosen: " + next(c["name"] for c in self.candidates
                                  if c["model"] is self.model),
                 f"model: {self.model}",
                 "candidates (* chosen; rmse and mean_z2 of leave-one-out, "
                 "ml_aic of the likelihood):",
                 f"  {'candidate':34} {'rmse':>8} {'mean_z2':>8} {'ml_aic':>9}  significant"]
        for c in self.candidates:
            mark = "*" if c["model"] is self.model else " "
            if c["failure"]:
                lines.append(f"{mark} {c['name']:34} failed: {c['failure']}")
                continue
            lines.append(f"{mark} {c['name']:34} {c['rmse']:8.4f} {c['mean_z2']:8.3f} "
                         f"{c['ml_aic']:9.2f}  {'yes' if c['significant'] else 'no'}")
        return "\n".join(lines)

    __str__ = __repr__


def choose_model(x, y, z, *, max_trend=1, anisotropic=True, method="reml",
                 threads=0):
    """Chooses and fits a covariance model as the command's ``tesk map`` does.

    Candidates: Sph, Exp, Gau and Mat (nu 1.5 and 2.5), each with a nugget,
    for trend degrees 0 to `max_trend`, isotropic and (with `anisotropic`)
    with a fitted anisotropy; each fitted by restricted (``"reml"``) or
    ordinary (``"ml"``) maximum likelihood and cross-validated by
    leave-one-out. An anisotropic candidate takes part only if its -2
    log-likelihood lies 5.99 below its isotropic counterpart's; among those
    taking part with a mean squared z-score in [0.5, 2], those within 1 % of
    the smallest RMSE tie, and the smallest AIC wins.

    Returns
    -------
    ModelChoice
        ``(model, trend, candidates)``: the chosen model, its trend degree,
        and every candidate with its ``name``, ``model``, ``trend``,
        ``anisotropic``, ``rmse``, ``mean_z2``, ``ml_aic``, ``significant``
        and ``failure`` (empty when it was fitted), in a list
        (``pandas.DataFrame(choice.candidates)`` makes it a table). Printed,
        it is the table of candidates with the chosen one starred.
    """
    chosen, candidates = _core.choose_model(x, y, z, int(max_trend),
                                            bool(anisotropic), str(method),
                                            int(threads))
    best = candidates[chosen]
    return ModelChoice(best["model"], best["trend"], candidates)


@dataclass(frozen=True)
class AutoMap:
    """The automatic map: predictions and kriging variances at the
    targets, the model choice, the neighbourhood size (None: global
    kriging) and the leave-one-out summary of the kriging (``rmse``,
    ``mean_error``, ``mean_z``, ``var_z``, ``share_within_2``)."""
    pred: np.ndarray
    var: np.ndarray
    choice: ModelChoice
    nmax: object
    cv: dict

    def __repr__(self):
        how = "globally" if self.nmax is None else f"locally, nmax {self.nmax}"
        return (f"{self.choice!r}\nkriged {how} at {len(self.pred)} locations; "
                f"leave-one-out RMSE {self.cv['rmse']:.4g}, mean z "
                f"{self.cv['mean_z']:.3g}, var z {self.cv['var_z']:.3g}, "
                f"{100 * self.cv['share_within_2']:.1f} % of |z| <= 2")


def auto_map(x, y, z, xs, ys, *, max_trend=1, anisotropic=True, method="reml",
             threads=0, progress=None):
    """The command's ``tesk map`` at points (xs, ys): the model choice of
    `choose_model`, then kriging with the chosen model and trend, globally
    up to 2000 data and above that in the 16, 32 or 64 nearest data,
    whichever gives the smallest leave-one-out RMSE.

    Returns
    -------
    AutoMap
        ``pred`` and ``var`` at (xs, ys) (NaN where local kriging had too
        few data), ``choice`` (a `ModelChoice`), ``nmax`` and ``cv``.
    """
    (chosen, candidates), pred, se, nmax, cv = _core.auto_map(
        x, y, z, xs, ys, int(max_trend), bool(anisotropic), str(method), int(threads),
        progress_of(progress, "map"))
    best = candidates[chosen]
    return AutoMap(pred, np.square(se), ModelChoice(best["model"], best["trend"], candidates),
                   nmax, cv)
