"""Progress of long calls: a callable (done, total), or True for a bar on
standard error."""
import sys
import time


class ProgressBar:
    """A one-line bar on a stream (standard error): share done and the time
    left, redrawn at most ten times a second, ended with a newline."""

    def __init__(self, label, stream=None):
        self.label = label
        self.stream = stream if stream is not None else sys.stderr
        self.start = time.monotonic()
        self.drawn = 0.0

    def __call__(self, done, total):
        now = time.monotonic()
        if done < total and now - self.drawn < 0.1:
            return
        self.drawn = now
        share = done / total if total else 1.0
        left = (now - self.start) * (1 - share) / share if share > 0 else float("nan")
        bar = "#" * int(30 * share)
        end = "\n" if done >= total else ""
        self.stream.write(f"\r{self.label} [{bar:30}] {100 * share:5.1f} %"
                          f"{'' if done >= total else f', {left:.0f} s left':14}{end}")
        self.stream.flush()


def progress_of(progress, label):
    """The callable for the API: None, a callable, or True for a bar."""
    if progress is True:
        return ProgressBar(label)
    if progress is None or progress is False:
        return None
    if not callable(progress):
        raise TypeError("progress: None, True or a callable (done, total)")
    return progress
