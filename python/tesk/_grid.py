"""Grids given as extent and cell counts, as the tesk command's
``--grid XMIN:XMAX:NX,YMIN:YMAX:NY`` gives them: values at cell centres."""
import numpy as np

from ._core import InvalidArgument


def cells(xmin, xmax, nx, ymin, ymax, ny):
    """(x0, y0, dx, dy, nx, ny) of the API's grid of cell centres: the
    rectangle cut into nx by ny cells, the same numbers as the command's."""
    nx, ny = int(nx), int(ny)
    if nx < 1 or ny < 1:
        raise InvalidArgument(f"grid: nx and ny must be >= 1, got {nx} and {ny}")
    if not (xmin < xmax and ymin < ymax):
        raise InvalidArgument("grid: xmin must be smaller than xmax and ymin than ymax")
    dx = (xmax - xmin) / nx
    dy = (ymax - ymin) / ny
    return xmin + dx / 2, ymin + dy / 2, dx, dy, nx, ny


def centres(x0, y0, dx, dy, nx, ny):
    """Cell-centre coordinates along x and y, as the API lists them."""
    return x0 + np.arange(nx) * dx, y0 + np.arange(ny) * dy
