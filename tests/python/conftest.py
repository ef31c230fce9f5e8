"""Shared fixtures of the Python package's tests.

The package under test is the one on sys.path (PYTHONPATH=build/python in
the build tree, or an installed one). The tests that compare with the
command need it: TESK_COMMAND names it, or `tesk` on PATH.
"""
import os
import shutil

import numpy as np
import pytest

import matplotlib

matplotlib.use("Agg")


@pytest.fixture(scope="session")
def command():
    path = os.environ.get("TESK_COMMAND") or shutil.which("tesk")
    if not path:
        pytest.skip("the tesk command is not there (set TESK_COMMAND)")
    return path


@pytest.fixture(scope="session")
def survey():
    """60 scattered data on [0, 10]^2 with a smooth field and noise."""
    rng = np.random.default_rng(7)
    x = rng.uniform(0, 10, 60)
    y = rng.uniform(0, 10, 60)
    z = np.sin(x / 2) + 0.5 * np.cos(y / 3) + 0.1 * rng.standard_normal(60)
    return x, y, z
