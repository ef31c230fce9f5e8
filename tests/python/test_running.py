"""How calls run: inputs read where they are, Ctrl-C between chunks."""
import os
import signal
import threading
import tracemalloc

import numpy as np
import pytest

import tesk


@pytest.fixture(scope="module")
def kriging(survey):
    return tesk.Kriging(*survey, "0.1 Nug + 1 Exp(3)", trend=1)


def traced_peak(call):
    tracemalloc.start()
    try:
        call()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def test_float64_arrays_are_read_where_they_are(kriging):
    # NumPy's allocations are traced (the results come from C++ and are
    # not): a copy of the locations would show as their size.
    xs = np.linspace(0, 10, 100_000)
    ys = np.linspace(10, 0, 100_000)
    assert traced_peak(lambda: kriging.predict(xs, ys)) < xs.nbytes / 10
    as_float32 = xs.astype(np.float32)
    assert traced_peak(lambda: kriging.predict(as_float32, ys)) >= xs.nbytes
    every_other = np.linspace(0, 10, 200_000)[::2]  # not contiguous
    assert traced_peak(lambda: kriging.predict(every_other, ys)) >= xs.nbytes


def test_ctrl_c_stops_a_long_kriging_and_the_next_call_works():
    rng = np.random.default_rng(1)
    big_x, big_y = rng.uniform(0, 100, 1500), rng.uniform(0, 100, 1500)
    k = tesk.Kriging(big_x, big_y, np.sin(big_x / 9), "0.1 Nug + 1 Exp(10)", threads=2)
    xs, ys = rng.uniform(0, 100, 2_000_000), rng.uniform(0, 100, 2_000_000)
    # Minutes of work: only the stop between chunks can end it early with
    # tesk.Interrupted (a signal seen after the call would be a plain
    # KeyboardInterrupt).
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(tesk.Interrupted):
            k.predict(xs, ys)
    finally:
        timer.cancel()
    pred, var = k.predict(xs[:10], ys[:10])
    assert np.isfinite(pred).all()


def test_ctrl_c_stops_a_long_global_fit():
    rng = np.random.default_rng(3)
    big_x, big_y = rng.uniform(0, 100, 5000), rng.uniform(0, 100, 5000)
    # About two seconds of factorisation on one thread (on all cores it can
    # end before the signal), stopped between its tiles: the fit ends with
    # tesk.Interrupted (a signal seen only after the call would be a plain
    # KeyboardInterrupt).
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(tesk.Interrupted):
            tesk.Kriging(big_x, big_y, np.sin(big_x / 9), "0.1 Nug + 1 Exp(10)",
                         threads=1)
    finally:
        timer.cancel()


def test_a_signal_handlers_own_exception_comes_through():
    class Stop(Exception):
        pass

    def handler(signum, frame):
        raise Stop("from the handler")

    rng = np.random.default_rng(2)
    big_x, big_y = rng.uniform(0, 100, 1500), rng.uniform(0, 100, 1500)
    k = tesk.Kriging(big_x, big_y, np.cos(big_y / 7), "1 Sph(30)", threads=2)
    xs, ys = rng.uniform(0, 100, 2_000_000), rng.uniform(0, 100, 2_000_000)
    previous = signal.signal(signal.SIGINT, handler)
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(Stop, match="from the handler"):
            k.predict(xs, ys)
    finally:
        timer.cancel()
        signal.signal(signal.SIGINT, previous)


def test_progress_is_reported_and_its_exception_stops_the_call(survey):
    x, y, z = survey
    seen = []
    k = tesk.Kriging(x, y, z, "0.1 Nug + 1 Exp(3)", nmax=10,
                     progress=lambda done, total: seen.append((done, total)))
    k.predict(np.linspace(0, 10, 50_000), np.linspace(0, 10, 50_000))
    assert seen and seen[-1] == (50_000, 50_000)
    assert all(a[0] <= b[0] for a, b in zip(seen, seen[1:]))

    def refuse(done, total):
        raise RuntimeError(f"enough at {done}")

    k.progress = refuse
    with pytest.raises(RuntimeError, match="enough at"):
        k.predict(np.linspace(0, 10, 50_000), np.linspace(0, 10, 50_000))

    # Raised at the last report, after which the call polls no stop: the
    # exception still comes through, not a result as if all went well.
    def refuse_at_end(done, total):
        if done == total:
            raise RuntimeError("at the end")

    k.progress = refuse_at_end
    with pytest.raises(RuntimeError, match="at the end"):
        k.predict(np.linspace(0, 10, 50_000), np.linspace(0, 10, 50_000))


def test_plots_are_reached_from_a_bare_import_without_loading_matplotlib():
    # A fresh interpreter: in this one the tests have imported tesk.plot.
    import subprocess
    import sys
    script = ("import sys, tesk; assert 'matplotlib' not in sys.modules; "
              "assert callable(tesk.plot.prediction)")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
