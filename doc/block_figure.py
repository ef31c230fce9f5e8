"""The README's figure of point and block kriging on meuse: the command's
two tables (x,y,pred,se on one grid) drawn side by side on shared colour
scales, so that the maps can be compared cell by cell.

    python3 doc/block_figure.py point.csv block.csv meuse.csv out.png

It needs matplotlib (apt-get install python3-matplotlib).
"""
import csv
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402


def grid_of(path):
    rows = list(csv.DictReader(open(path)))
    x = np.array([float(r["x"]) for r in rows])
    y = np.array([float(r["y"]) for r in rows])
    xs, ys = np.unique(x), np.unique(y)
    out = {}
    for name in ("pred", "se"):
        v = np.full((len(ys), len(xs)), np.nan)
        v[np.searchsorted(ys, y), np.searchsorted(xs, x)] = [float(r[name]) for r in rows]
        out[name] = v
    step = xs[1] - xs[0]
    out["extent"] = (xs[0] - step / 2, xs[-1] + step / 2, ys[0] - step / 2, ys[-1] + step / 2)
    return out


point, block = grid_of(sys.argv[1]), grid_of(sys.argv[2])
data = list(csv.DictReader(open(sys.argv[3])))
dx = [float(r["x"]) for r in data]
dy = [float(r["y"]) for r in data]
fig, axes = plt.subplots(2, 2, figsize=(9, 10), constrained_layout=True)
for row, (name, label, cmap) in enumerate(
        [("pred", "log(zinc)", "viridis"), ("se", "standard error", "magma")]):
    lo = min(np.nanmin(point[name]), np.nanmin(block[name]))
    hi = max(np.nanmax(point[name]), np.nanmax(block[name]))
    for col, (g, what) in enumerate([(point, "points"), (block, "40 m x 40 m blocks")]):
        ax = axes[row, col]
        im = ax.imshow(g[name], origin="lower", extent=g["extent"], vmin=lo, vmax=hi, cmap=cmap)
        ax.scatter(dx, dy, s=6, c="white", edgecolors="black", linewidths=0.4)
        ax.set_title(("Prediction" if name == "pred" else "Standard error") + ", " + what)
        ax.set_xlabel("x (m)")
        ax.set_ylabel("y (m)")
        ax.ticklabel_format(style="plain")
        ax.tick_params(axis="x", labelrotation=30)
    fig.colorbar(im, ax=axes[row, :], label=label, shrink=0.9)
fig.savefig(sys.argv[4], dpi=90)
