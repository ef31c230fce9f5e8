"""Grids given as extent and cell counts, as the tesk command's
``--grid XMIN:XMAX:NX,YMIN:YMAX:NY`` gives them: values at cell centres."""
import numpy as np

from . import _core


def cells(xmin, xmax, nx, ymin, ymax, ny):
    """(x0, y0, dx, dy, nx, ny) of the API's grid of cell centres: the
    rectangle cut into nx by ny cells, the same numbers as the command's."""
    return _core.grid_from_counts(xmin, xmax, int(nx), ymin, ymax, int(ny))


def centres(x0, y0, dx, dy, nx, ny):
    """Cell-centre coordinates along x and y, as the API lists them."""
    return x0 + np.arange(nx) * dx, y0 + np.arange(ny) * dy
