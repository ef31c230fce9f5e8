"""Two-dimensional geostatistics: variograms, model fitting, universal
kriging and Gaussian simulation, on NumPy arrays.

A thin door over the tesk C++ API: every rule lives in the API, this
package converts and presents. Coordinates and values are any array-like
of numbers; float64 C-contiguous arrays are read without a copy. Long
calls release the GIL and stop on Ctrl-C (`tesk.Interrupted`, a
`KeyboardInterrupt`). `threads=0` uses every core, `1` runs serially;
results do not depend on it.

Models are written as text, the same in every tesk door, e.g.
``tesk.Model("0.05 Nug + 0.59 Sph(897)")``.

Examples
--------
>>> import tesk
>>> v = tesk.variogram(x, y, z)
>>> model = tesk.fit(v, "0 Nug + 0 Sph(0)")
>>> ds = tesk.Kriging(x, y, z, model).grid(0, 1000, 100, 0, 800, 80)
"""
import numpy as _numpy  # noqa: F401  (loaded first: its BLAS stays its own)

from ._core import (Error, InvalidArgument, ParseError, ResourceError,
                    NumericalError, NotPositiveDefinite, LibraryError,
                    Interrupted, Model, __version__)
from ._variogram import Variogram, Cloud, variogram, cloud, distance_range
from ._fitting import FitDiagnostics, FitWarning, fit, fit_anisotropy
from ._kriging import Kriging, CrossValidation, MissingCovariateWarning
from ._simulation import simulate, simulate_grid
from ._automap import AutoMap, ModelChoice, auto_map, choose_model

__all__ = [
    "Error", "InvalidArgument", "ParseError", "ResourceError", "NumericalError",
    "NotPositiveDefinite", "LibraryError", "Interrupted", "Model",
    "Variogram", "Cloud", "variogram", "cloud", "distance_range",
    "FitDiagnostics", "FitWarning", "fit", "fit_anisotropy", "Kriging", "CrossValidation",
    "MissingCovariateWarning", "simulate",
    "simulate_grid", "ModelChoice", "choose_model", "AutoMap", "auto_map",
]


def __getattr__(name):
    # tesk.plot on first use, so that `import tesk` does not load matplotlib.
    if name == "plot":
        import importlib
        return importlib.import_module(".plot", __name__)
    raise AttributeError(f"module 'tesk' has no attribute '{name}'")
