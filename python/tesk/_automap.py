"""The automatic model choice."""
from . import _core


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
    (tesk.Model, int, list of dict)
        The chosen model, its trend degree, and every candidate with its
        ``name``, ``model``, ``trend``, ``anisotropic``, ``rmse``,
        ``mean_z2``, ``ml_aic``, ``significant`` and ``failure`` (empty
        when it was fitted).
    """
    chosen, candidates = _core.choose_model(x, y, z, int(max_trend),
                                            bool(anisotropic), str(method),
                                            int(threads))
    best = candidates[chosen]
    return best["model"], best["trend"], candidates
