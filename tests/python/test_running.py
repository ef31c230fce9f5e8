"""How calls run: inputs read where they are, Ctrl-C between chunks."""
import os
import signal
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


class InterruptAtFirstReport:
    """A progress callable that sends SIGINT, as Ctrl-C does, at the first
    report with work left: the call must stop at its next poll, whatever
    the machine's speed (a signal seen only after the call would be a
    plain KeyboardInterrupt, not tesk.Interrupted)."""

    def __init__(self):
        self.sent_at = None

    def __call__(self, done, total):
        if self.sent_at is None and done < total:
            self.sent_at = (done, total)
            os.kill(os.getpid(), signal.SIGINT)


@pytest.mark.parametrize("threads", [1, 3])
def test_ctrl_c_stops_a_long_kriging_and_the_next_call_works(threads):
    rng = np.random.default_rng(1)
    big_x, big_y = rng.uniform(0, 100, 300), rng.uniform(0, 100, 300)
    k = tesk.Kriging(big_x, big_y, np.sin(big_x / 9), "0.1 Nug + 1 Exp(10)",
                     threads=threads)
    xs, ys = rng.uniform(0, 100, 200_000), rng.uniform(0, 100, 200_000)
    k.progress = interrupt = InterruptAtFirstReport()
    with pytest.raises(tesk.Interrupted):
        k.predict(xs, ys)
    assert interrupt.sent_at is not None
    k.progress = None
    pred, var = k.predict(xs[:10], ys[:10])
    assert np.isfinite(pred).all()


@pytest.mark.parametrize("threads", [1, 3])
def test_ctrl_c_stops_a_long_global_fit(threads):
    rng = np.random.default_rng(3)
    big_x, big_y = rng.uniform(0, 100, 1500), rng.uniform(0, 100, 1500)
    # Above 1,024 data the fit's factorisation goes by tiles, reporting its
    # steps and polling stop between them.
    interrupt = InterruptAtFirstReport()
    with pytest.raises(tesk.Interrupted):
        tesk.Kriging(big_x, big_y, np.sin(big_x / 9), "0.1 Nug + 1 Exp(10)",
                     threads=threads, progress=interrupt)
    assert interrupt.sent_at is not None
    # Without an interrupt its reports rise to their total, and the fit
    # is the one made without progress.
    seen = []
    k = tesk.Kriging(big_x, big_y, np.sin(big_x / 9), "0.1 Nug + 1 Exp(10)",
                     threads=threads, progress=lambda d, t: seen.append((d, t)))
    assert seen[-1][0] == seen[-1][1] > 1
    assert all(a[0] <= b[0] and a[1] == b[1] for a, b in zip(seen, seen[1:]))
    plain = tesk.Kriging(big_x, big_y, np.sin(big_x / 9), "0.1 Nug + 1 Exp(10)",
                         threads=threads)
    at = (np.array([10.0, 50.5]), np.array([20.0, 70.25]))
    np.testing.assert_array_equal(k.predict(*at)[0], plain.predict(*at)[0])


def test_a_signal_handlers_own_exception_comes_through():
    class Stop(Exception):
        pass

    def handler(signum, frame):
        raise Stop("from the handler")

    rng = np.random.default_rng(2)
    big_x, big_y = rng.uniform(0, 100, 300), rng.uniform(0, 100, 300)
    k = tesk.Kriging(big_x, big_y, np.cos(big_y / 7), "1 Sph(30)", threads=2,
                     progress=InterruptAtFirstReport())
    xs, ys = rng.uniform(0, 100, 200_000), rng.uniform(0, 100, 200_000)
    previous = signal.signal(signal.SIGINT, handler)
    try:
        with pytest.raises(Stop, match="from the handler"):
            k.predict(xs, ys)
    finally:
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
