"""Writes the side-by-side report (Markdown) from the run's times, checks
and peaks of resident memory: the machine, then per task and size the
seconds of each program, one thread and all cores, and the ratio of each
peer's time to the library's, then every program's peak resident memory.
A time whose answers did not agree is shown, with no ratio.

    python3 side_by_side_report.py times.csv checks.csv [peaks.csv]
"""
import csv
import os
import platform
import subprocess
import sys


def command(*args):
    try:
        return subprocess.run(args, capture_output=True, text=True, check=False).stdout.strip()
    except OSError:
        return ""


def cpu_model():
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.processor()


def memory_gb():
    for line in open("/proc/meminfo"):
        if line.startswith("MemTotal"):
            return int(line.split()[1]) / 1024 / 1024
    return 0


def package(name):
    return command("dpkg-query", "-W", "-f=${Version}", name) or "not installed"


times_path, checks_path = sys.argv[1], sys.argv[2]
times = {}
for row in csv.DictReader(open(times_path)):
    times[(row["who"], row["task"], int(row["n"]), row["threads"])] = float(row["seconds"])
peaks = {}
if len(sys.argv) > 3:
    for row in csv.DictReader(open(sys.argv[3])):
        peaks[(row["who"], row["task"], int(row["n"]), row["threads"])] = float(row["MB"])
checks = {}
for fields in csv.reader(open(checks_path)):
    who, task, n, threads, verdict, detail = fields
    who = "tesk" if who == "gstat-vs-tesk" else who
    key = (who, task, int(n), threads)
    if checks.get(key, ("ok",))[0] == "ok":
        checks[key] = (verdict, detail)

os_name = ""
if os.path.exists("/etc/os-release"):
    for line in open("/etc/os-release"):
        if line.startswith("PRETTY_NAME="):
            os_name = line.split("=", 1)[1].strip().strip('"')
load = open("/proc/loadavg").read().split()[:3]
print("# tesk side by side with its peers\n")
print(f"- machine: {cpu_model()}, {os.cpu_count()} cores, {memory_gb():.0f} GB; {os_name}, "
      f"Linux {platform.release()}")
print(f"- load average at the end of the run: {' '.join(load)}")
print(f"- OpenBLAS {package('libopenblas0-pthread')}, R {package('r-base-core')}, "
      f"gstat {package('r-cran-gstat')}, NumPy {package('python3-numpy')}, "
      f"SciPy {package('python3-scipy')}")
print("- seconds are medians of three runs (one run where it took over 20 s, and one "
      "run of everything in R); on one thread CPU time (user + system), on all cores "
      "elapsed time; ratio = the peer's time / the library's")
print()

tasks = [("variogram", "directional semivariogram, 4 directions, 15 lags"),
         ("kriging", "universal kriging, linear trend, fit and 2,500 predictions with standard errors"),
         ("simulation-1", "Gaussian simulation by the Cholesky factor, one field "
                          "(the library's routine makes one per call)"),
         ("simulation", "Gaussian simulation by the Cholesky factor, 16 realisations "
                        "from one factorisation"),
         ("local", "local universal kriging, linear trend, 30 neighbours, 1000 x 1000 grid "
                   "(gstat's one process in both rows; ratios against the API)"),
         ("loo", "leave-one-out cross-validation, global universal kriging, linear trend "
                 "(gstat's krige.cv refits per datum: the time of 20 refits times n / 20, "
                 "its one process in both rows; ratios against the API)"),
         ("loo-local", "leave-one-out cross-validation, 30 neighbours, linear trend "
                       "(gstat's krige.cv, its one process in both rows; ratios against the API)")]
programs = ["tesk", "command", "api", "r-package", "gstat", "numpy"]
one_process = {"local", "loo", "loo-local"}  # gstat runs once, on one thread
for task, title in tasks:
    if not any(k[1] == task for k in times):
        continue
    print(f"## {task}: {title}\n")
    print("| n | threads | " + " | ".join(programs) + " |")
    print("|---|---|" + "---|" * len(programs))
    sizes = sorted({k[2] for k in times if k[1] == task})
    for n in sizes:
        for threads in ("1", "0"):
            base = times.get(("tesk", task, n, threads), times.get(("api", task, n, threads)))
            if base is None:
                continue
            cells = []
            for who in programs:
                t = times.get((who, task, n, threads))
                if t is None and task in one_process and who == "gstat":
                    t = times.get((who, task, n, "1"))
                if t is None:
                    cells.append("–")
                    continue
                verdict = checks.get((who, task, n, threads), ("", ""))[0]
                cell = f"{t:.3g} s"
                if verdict == "FAIL":
                    cell += " (disagrees)"
                elif t != base:
                    cell += f" ({t / base:.2g}×)"
                cells.append(cell)
            label = "1" if threads == "1" else "all"
            print(f"| {n:,} | {label} | " + " | ".join(cells) + " |")
    print()

if peaks:
    print("## peak resident memory (MB)\n")
    print("Each program's peak resident size while it ran the task (the high-water mark "
          "reset before it, so the process's inputs and interpreter are included; the "
          "command: the whole process).\n")
    print("| task | n | threads | " + " | ".join(programs) + " |")
    print("|---|---|---|" + "---|" * len(programs))
    for task, _ in tasks:
        for n in sorted({k[2] for k in peaks if k[1] == task}):
            for threads in ("1", "0"):
                cells = [f"{peaks[(who, task, n, threads)]:.0f}"
                         if (who, task, n, threads) in peaks else "–" for who in programs]
                if all(c == "–" for c in cells):
                    continue
                label = "1" if threads == "1" else "all"
                print(f"| {task} | {n:,} | {label} | " + " | ".join(cells) + " |")
    print()

print("## agreement\n")
print("| program | task | n | threads | verdict | detail |")
print("|---|---|---|---|---|---|")
for (who, task, n, threads), (verdict, detail) in sorted(checks.items()):
    label = "1" if threads == "1" else "all"
    print(f"| {who} | {task} | {n:,} | {label} | {verdict} | {detail} |")
