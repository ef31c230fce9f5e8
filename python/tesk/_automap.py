"""The automatic model choice."""
from typing import NamedTuple

from . import _core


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
