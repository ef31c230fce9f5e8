"""Plots with matplotlib: variograms with their model, prediction and
standard-error maps with the data, cross-validation errors.

Every function draws into the axes (or figure) it is given, or a new one,
and returns it.
"""
import numpy as np


def _plt():
    import matplotlib.pyplot as plt
    return plt


def _map_axes(ax, title):
    """Title, labels, equal scales, and few enough x ticks for map
    coordinates of six digits."""
    from matplotlib.ticker import MaxNLocator
    ax.set_title(title, fontsize=10)
    ax.set_xlabel("x")
    ax.set_ylabel("y")
    ax.set_aspect("equal")
    ax.xaxis.set_major_locator(MaxNLocator(4))


def variogram(v, model=None, ax=None, title=None):
    """Estimate against mean pair distance, one colour per direction, with
    the model as each direction sees it; the number of pairs next to each
    point of a single direction."""
    ax = ax if ax is not None else _plt().subplots(figsize=(7, 4.5))[1]
    many = len(v.azimuth) > 1
    reach = 0.0
    for d in range(len(v.azimuth)):
        used = v.npairs[d] > 0
        label = f"{v.azimuth[d]:g}°" if many else "estimate"
        points = ax.plot(v.dist[d, used], v.gamma[d, used], "o", label=label)[0]
        reach = max(reach, float(np.max(v.dist[d, used], initial=0)))
        if not many:
            for h, g, n in zip(v.dist[d, used], v.gamma[d, used], v.npairs[d, used]):
                ax.annotate(f"{n:.0f}", (h, g), textcoords="offset points",
                            xytext=(4, 4), fontsize=7, color="0.4")
        if model is not None:
            h = np.linspace(0, 1.05 * max(reach, float(np.max(v.high[d]))), 200)[1:]
            directional = v.angle_tol[d] < 90
            ax.plot(h, model.variogram(h, azimuth=v.azimuth[d] if directional else None),
                    "-", color=points.get_color(),
                    label=None if many else "model")
    ax.set_xlim(left=0)
    ax.set_ylim(bottom=0)
    ax.set_xlabel("distance")
    ax.set_ylabel("semivariance" if v.estimator == "semivariogram" else v.estimator)
    if title is None:
        title = f"{'Robust s' if v.robust else 'S'}emivariogram" \
            if v.estimator == "semivariogram" else v.estimator.capitalize()
        if many:
            title += " by direction"
    ax.set_title(title, fontsize=10)
    ax.legend(title="azimuth" if many else None, fontsize=8)
    if model is not None:
        ax.text(0.98, 0.02, f"{'lines: ' if many else ''}model {model.text(4)}",
                transform=ax.transAxes, ha="right", va="bottom", fontsize=8,
                color="0.3")
    return ax


def cloud(c, ax=None):
    """Half squared difference against distance, one dot per pair."""
    ax = ax if ax is not None else _plt().subplots(figsize=(7, 4.5))[1]
    ax.plot(c.dist, c.gamma, ".", markersize=2, alpha=0.5)
    ax.set_xlabel("distance")
    ax.set_ylabel("half squared difference")
    ax.set_title(f"Variogram cloud, {len(c)} pairs", fontsize=10)
    return ax


def prediction(ds, data=None, fig=None, label="z"):
    """Maps of the prediction and the standard error of a `Kriging.grid`
    Dataset, with the data points (x, y) marked."""
    plt = _plt()
    fig = fig if fig is not None else plt.figure(figsize=(11, 4.8))
    panels = [(ds["pred"].values, f"Kriged {label}", label, "viridis"),
              (np.sqrt(ds["var"].values), f"Standard error of {label}",
               "standard error", "magma")]
    x, y = ds["x"].values, ds["y"].values
    dx = x[1] - x[0] if len(x) > 1 else 1.0
    dy = y[1] - y[0] if len(y) > 1 else 1.0
    extent = (x[0] - dx / 2, x[-1] + dx / 2, y[0] - dy / 2, y[-1] + dy / 2)
    axes = fig.subplots(1, 2)
    for ax, (values, title, unit, cmap) in zip(axes, panels):
        image = ax.imshow(values, origin="lower", extent=extent, cmap=cmap,
                          interpolation="nearest")
        fig.colorbar(image, ax=ax, label=unit, shrink=0.85)
        if data is not None:
            ax.plot(data[0], data[1], "+", color="white", markersize=4,
                    markeredgewidth=0.8, label="data")
        _map_axes(ax, title)
    fig.tight_layout()
    return fig


def realisations(da, data=None, fig=None, count=2, label="value"):
    """Maps of the first `count` realisations of a `simulate_grid` result,
    on one colour scale."""
    plt = _plt()
    count = min(count, da.sizes["realisation"])
    fig = fig if fig is not None else plt.figure(figsize=(5.5 * count, 4.8))
    x, y = da["x"].values, da["y"].values
    dx = x[1] - x[0] if len(x) > 1 else 1.0
    dy = y[1] - y[0] if len(y) > 1 else 1.0
    extent = (x[0] - dx / 2, x[-1] + dx / 2, y[0] - dy / 2, y[-1] + dy / 2)
    low, high = np.nanmin(da.values[:count]), np.nanmax(da.values[:count])
    axes = np.atleast_1d(fig.subplots(1, count))
    for r, ax in enumerate(axes):
        image = ax.imshow(da.values[r], origin="lower", extent=extent,
                          vmin=low, vmax=high, interpolation="nearest")
        if data is not None:
            ax.plot(data[0], data[1], "+", color="white", markersize=4,
                    markeredgewidth=0.8)
        _map_axes(ax, f"Realisation {r + 1} of {da.sizes['realisation']}")
    shared = "" if count == 1 else \
        ", one scale for both maps" if count == 2 else f", one scale for all {count} maps"
    fig.colorbar(image, ax=list(axes), label=label + shared, shrink=0.85)
    return fig


def cross_validation(cv, fig=None, label="z"):
    """Predicted against observed with the 1:1 line, and the z-scores on
    the map."""
    plt = _plt()
    fig = fig if fig is not None else plt.figure(figsize=(11, 4.8))
    left, right = fig.subplots(1, 2)
    left.plot(cv.observed, cv.pred, "o", markersize=3)
    ends = [np.nanmin([cv.observed, cv.pred]), np.nanmax([cv.observed, cv.pred])]
    left.plot(ends, ends, "-", color="0.5", linewidth=0.8, label="1:1")
    left.set_xlabel(f"observed {label}")
    left.set_ylabel(f"predicted {label}")
    left.set_title(f"Cross-validation: RMSE {cv.rmse:.3g}, mean error "
                   f"{cv.mean_error:.3g}", fontsize=10)
    left.legend(fontsize=8)
    limit = max(3.0, float(np.nanmax(np.abs(cv.zscore), initial=0)))
    dots = right.scatter(cv.x, cv.y, c=cv.zscore, cmap="RdBu_r", vmin=-limit,
                         vmax=limit, s=14 + 8 * np.nan_to_num(np.abs(cv.zscore)),
                         edgecolors="0.3", linewidths=0.3)
    fig.colorbar(dots, ax=right, label="z-score (error / se)", shrink=0.85)
    right.set_title(f"z-scores: mean {cv.mean_z:.3g}, variance {cv.var_z:.3g}, "
                    f"{100 * cv.share_within_2:.1f} % within ±2", fontsize=10)
    _map_axes(right, right.get_title())
    fig.tight_layout()
    return fig
