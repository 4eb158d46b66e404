#!/usr/bin/python3
"""Benchmark of the runs in workers that stay: studies, fits and sensitivity
analyses through the library call, each timed side by side with what it
replaces or with the least it could take.

  short     10 000 runs of span 0.05 (a grid of 10 000 pulse widths):
            scripts/study on all cores (the whole process) against as many
            plain shell loops as there are cores, in parallel, each running
            the program (build/Quenmar -f FILE -r RESULT) over its share of
            ready init files one after the other; at most 1.0 (goal 0.3).
  one-job   200 runs of the example (span 5, a grid of 200 pulse widths):
            scripts/study --jobs 1 (the whole process) against one shell
            loop of the program over the same 200 ready init files; at most
            0.9. The CPU time (user + sys) of each process and its children
            is printed beside it.
  fit       what each further run adds to a fit in a Python session whose
            Runner is reused (warm workers): (t_long - t_short) /
            (runs_long - runs_short) of a fit stopped at a short and at a
            long max_runs (the runs as FitResult.runs counts them; a fresh
            folder each time, so nothing is taken over), against one library
            run of the same settings in this process (_engine.run, median of
            many); at most 1.3, for Nelder-Mead (max_runs 15 and 60) and
            least squares (max_runs 3 and 60: it converges after about 20
            runs, the model being linear in the fitted lines). The
            measurement is made from the model itself: trapezoid.y every
            0.05 s of a run with trapezoid.amplitude and trapezoid.offset
            changed, plus noise of 1e-3.
  sobol     a Sobol' sensitivity analysis of N = 1024 (5120 runs) over three
            lines on all cores, in the same session: its wall time against
            the ideal, the sum of its runs' own seconds (summary.csv) over
            the cores; at most 1.3.
  cluster   2000 runs of the example (span 5): scripts/study on a Dask
            LocalCluster of N single-threaded worker processes on 127.0.0.1
            (started before the timing) against scripts/study --jobs N,
            whole processes, for N = 4 and 8; at most 1.25. One study of each
            way runs untimed first, so that the cluster's workers hold the
            package. A cluster study's process pays about 0.4 s that a local
            one does not (importing distributed, connecting, asking the
            workers), so the runs must take a few seconds for the ratio to
            show what the cluster does per run.
  memory    the client's peak resident memory (VmHWM) in a local study of
            100 000 runs of span 0.05, the most a study takes; at most
            300 MB. The study runs as scripts/study runs it (cli.main, then
            exit_with), in a process that reads its own VmHWM once the study
            is done; the largest peak of that process and its workers
            (wait4) is printed beside it. Measured once.

    bench/bench_workers.py [--only short,one-job,fit,sobol,cluster,memory] [--rounds 3]

Each timing is taken --rounds times, the ways interleaved, and its fastest
round counts, so that other load on the machine disturbs the figures as
little as it can. Prints one line per target: the two times (or the memory),
the ratio, the target and whether it is met. Exits with 0 when every target
run is met, 1 otherwise. Needs the built program and extension
(scripts/build.sh release). Not a test: the test command does not run it.
"""

from __future__ import annotations

import argparse
import csv
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import warnings
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

ROOT = Path(__file__).resolve().parents[1]

from quenmar_tools.init_files import InitFile  # noqa: E402
from quenmar_tools.layout import Layout, read_layout  # noqa: E402
from quenmar_tools.study.designs import range_values  # noqa: E402

PROGRAM = ROOT / "build" / "Quenmar"
STUDY = ROOT / "scripts" / "study"
EXAMPLE = ROOT / "examples" / "Quenmar_init.txt"
CORES = len(os.sched_getaffinity(0))

SHORT_RUNS_GRID = "pulse.width=0.005:50:0.005"
SHORT_RUNS = 10_000
SHORT_LIMIT, SHORT_GOAL = 1.0, 0.3
ONE_JOB_GRID = "pulse.width=0.5:100:0.5"
ONE_JOB_RUNS = 200
ONE_JOB_LIMIT = 0.9
# The fits: the lines fitted, the values the measurement is made with, the
# short and long max_runs of each method.
FIT_RANGES = {"trapezoid.amplitude": "1~4", "trapezoid.offset": "0~1"}
FIT_TRUTH = {"trapezoid.amplitude": 3.1, "trapezoid.offset": 0.27}
FIT_BOUNDS = {"nelder-mead": (15, 60), "least-squares": (3, 60)}
FIT_LIMIT = 1.3
ENGINE_REPEATS = 200
SOBOL_RANGES = {"trapezoid.amplitude": "1~4", "trapezoid.offset": "0~1", "pulse.width": "10~90"}
SOBOL_N = 1024
SOBOL_LIMIT = 1.3
CLUSTER_GRID = "pulse.width=0.05:100:0.05"
CLUSTER_RUNS = 2000
CLUSTER_SIZES = (4, 8)
CLUSTER_LIMIT = 1.25
MEMORY_GRID = "pulse.width=0.0005:50:0.0005"
MEMORY_RUNS = 100_000
MEMORY_LIMIT_MB = 300

# The study as scripts/study runs it, then this process's own peak resident
# memory on a line of its own.
MEMORY_CHILD = """
import sys
from quenmar_tools.study.cli import exit_with, main
status = main(sys.argv[1:])
with open("/proc/self/status") as file:
    print(next(line for line in file if line.startswith("VmHWM:")), end="")
exit_with(status)
"""


@dataclass
class Check:
    """One target's line and whether it is met."""

    line: str
    met: bool


@dataclass
class Process:
    """What a finished process took: wall seconds, CPU seconds (user + sys,
    its waited-for children included), the largest peak resident memory of
    it and its children in MB, and its standard output."""

    wall: float
    cpu: float
    max_rss_mb: float
    stdout: str


def verdict(ratio: float, limit: float) -> str:
    return "met" if ratio <= limit else "NOT met"


def run_process(argv: Sequence[str], work: Path, what: str) -> Process:
    """Runs argv to its end with its output in files (a long study's
    progress bar cannot fill a pipe), and exits when it fails."""
    with open(work / "stdout.txt", "w+") as stdout, open(work / "stderr.txt", "w+") as stderr:
        started = time.perf_counter()
        process = subprocess.Popen(list(map(str, argv)), stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr)
        _, status, usage = os.wait4(process.pid, 0)
        wall = time.perf_counter() - started
        process.returncode = os.waitstatus_to_exitcode(status)
        stdout.seek(0)
        stderr.seek(0)
        if process.returncode != 0:
            sys.exit(f"bench_workers: {what} failed with status {process.returncode}: {stderr.read()[-500:]}")
        return Process(wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024, stdout.read())


def study(base: Path, out: Path, grid: str, runs: int, work: Path, *options: str) -> Process:
    """A whole scripts/study process over grid, checked to have run every
    run successfully."""
    shutil.rmtree(out, ignore_errors=True)
    done = run_process([STUDY, base, "--out", out, "--set", grid, *options], work, f"the study {out.name}")
    check_summary(out, runs)
    return done


def check_summary(out: Path, runs: int) -> list[dict[str, str]]:
    """The rows of out/summary.csv, when there are runs of them and each
    succeeded; else the benchmark ends."""
    with open(out / "summary.csv", newline="") as file:
        rows = list(csv.DictReader(file))
    if len(rows) != runs or any(row["status"] != "0" for row in rows):
        sys.exit(f"bench_workers: the study in {out} did not run all its {runs} runs successfully")
    return rows


def base_file(layout: Layout, folder: Path, stop: str | None) -> Path:
    """The example, with its stop time changed unless stop is None."""
    path = folder / f"base_{stop or 'example'}.txt"
    values = [] if stop is None else [(layout.entry("stop"), stop)]
    path.write_text(InitFile.read(EXAMPLE).with_values(values))
    return path


def grid_inits(layout: Layout, base: Path, grid: str, folder: Path) -> list[Path]:
    """One ready init file per value of a NAME=FROM:TO:STEP grid, the values
    as the study tool makes them."""
    name, text = grid.split("=", 1)
    entry = layout.entry(name)
    init = InitFile.read(base)
    folder.mkdir(parents=True, exist_ok=True)
    paths = []
    for k, value in enumerate(range_values(entry, text)):
        path = folder / f"init{k:06d}.txt"
        path.write_text(init.with_values([(entry, value)]))
        paths.append(path)
    return paths


# Runs the program given first over the init files after it, one after the
# other, each result beside its init file.
LOOP = 'program=$1; shift; for file; do "$program" -f "$file" -r "$file.plt" >/dev/null || exit 1; done'


def shell_loops(paths: Sequence[Path], loops: int) -> float:
    """The wall time of loops shell loops in parallel, each over its share of
    the init files."""
    started = time.perf_counter()
    processes = [subprocess.Popen(["/bin/sh", "-c", LOOP, "sh", str(PROGRAM), *map(str, paths[k::loops])],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                 for k in range(loops)]
    failed = [process.communicate()[1] for process in processes if process.wait() != 0]
    if failed:
        sys.exit(f"bench_workers: a loop of the program failed: {failed[0].decode(errors='replace')[-500:]}")
    return time.perf_counter() - started


def one_shell_loop(paths: Sequence[Path], work: Path) -> Process:
    """One shell loop over the init files, with its CPU time."""
    return run_process(["/bin/sh", "-c", LOOP, "sh", PROGRAM, *paths], work, "the loop of the program")


def measure_short(layout: Layout, work: Path, rounds: int) -> list[Check]:
    """Target 1: 10 000 short runs, the study on all cores against as many
    shell loops."""
    base = base_file(layout, work, "0.05")
    paths = grid_inits(layout, base, SHORT_RUNS_GRID, work / "short_inits")
    assert len(paths) == SHORT_RUNS
    loops, studies = [], []
    for _ in range(rounds):
        loops.append(shell_loops(paths, CORES))
        studies.append(study(base, work / "short", SHORT_RUNS_GRID, SHORT_RUNS, work).wall)
    loop, done = min(loops), min(studies)
    ratio = done / loop
    return [Check(f"short: {SHORT_RUNS} runs of span 0.05, scripts/study on {CORES} cores {done:.2f} s "
                  f"({SHORT_RUNS / done:.0f} runs/s) vs {CORES} shell loops of the program {loop:.2f} s "
                  f"({SHORT_RUNS / loop:.0f} runs/s): {ratio:.2f}x (target <= {SHORT_LIMIT:g}x, goal "
                  f"{SHORT_GOAL:g}x{', goal met' if ratio <= SHORT_GOAL else ', goal not met'}): "
                  f"{verdict(ratio, SHORT_LIMIT)}", ratio <= SHORT_LIMIT)]


def measure_one_job(layout: Layout, work: Path, rounds: int) -> list[Check]:
    """Target 2: 200 runs of the example, the study with one job against one
    shell loop."""
    paths = grid_inits(layout, EXAMPLE, ONE_JOB_GRID, work / "one_job_inits")
    assert len(paths) == ONE_JOB_RUNS
    loops: list[Process] = []
    studies: list[Process] = []
    for _ in range(rounds):
        loops.append(one_shell_loop(paths, work))
        studies.append(study(EXAMPLE, work / "one_job", ONE_JOB_GRID, ONE_JOB_RUNS, work, "--jobs", "1"))
    loop, done = min(loops, key=lambda p: p.wall), min(studies, key=lambda p: p.wall)
    ratio = done.wall / loop.wall
    return [Check(f"one-job: {ONE_JOB_RUNS} runs of the example, scripts/study --jobs 1 {done.wall:.2f} s "
                  f"(CPU {done.cpu:.2f} s) vs a shell loop of the program {loop.wall:.2f} s (CPU {loop.cpu:.2f} s): "
                  f"{ratio:.2f}x (target <= {ONE_JOB_LIMIT:g}x): {verdict(ratio, ONE_JOB_LIMIT)}",
                  ratio <= ONE_JOB_LIMIT)]


def write_measurement(path: Path) -> None:
    """A measurement made by the model: trapezoid.y of the example with
    FIT_TRUTH's values, every 0.05 s, plus seeded noise of 1e-3."""
    from quenmar_tools import simulate

    result = simulate(EXAMPLE, FIT_TRUTH)
    times = np.round(np.arange(101) * 0.05, 10)
    # trapezoid.y is continuous, so the rows an event repeats interpolate alike.
    values = np.interp(times, np.asarray(result["time"]), np.asarray(result["trapezoid.y"]))
    values += np.random.default_rng(0).normal(0.0, 1e-3, times.size)
    path.write_text("time,trapezoid.y\n" + "".join(f"{float(t)!r},{float(v)!r}\n" for t, v in zip(times, values)))


def engine_seconds(repeats: int) -> float:
    """The median seconds of one library run of the example in this process."""
    from quenmar_tools import _engine

    data = EXAMPLE.read_bytes()
    seconds = []
    for _ in range(repeats):
        started = time.perf_counter()
        done = _engine.run(init_text=data, table=True)
        seconds.append(time.perf_counter() - started)
        if done["status"] != 0:
            sys.exit(f"bench_workers: a library run failed: {done['message']}")
    return statistics.median(seconds)


def measure_fit(runner: Any, work: Path, rounds: int) -> list[Check]:
    """Target 3: what a further run adds to a fit, against a library run."""
    from quenmar_tools import fit

    data = work / "measured.csv"
    write_measurement(data)

    def timed_fit(method: str, max_runs: int) -> tuple[float, int]:
        out = work / "fit"
        shutil.rmtree(out, ignore_errors=True)
        started = time.perf_counter()
        found = fit(EXAMPLE, data, FIT_RANGES, method=method, max_runs=max_runs, out=out, runner=runner,
                    progress=False)
        return time.perf_counter() - started, found.runs

    # Untimed: the workers started and the modules a fit uses loaded.
    for method, (short, _) in FIT_BOUNDS.items():
        timed_fit(method, short)
    times: dict[tuple[str, int], list[float]] = {}
    made: dict[tuple[str, int], int] = {}
    for _ in range(rounds):
        for method, bounds in FIT_BOUNDS.items():
            for bound in bounds:
                seconds, made[method, bound] = timed_fit(method, bound)
                times.setdefault((method, bound), []).append(seconds)
    engine = engine_seconds(ENGINE_REPEATS)
    checks = []
    for method, (short, long) in FIT_BOUNDS.items():
        further = made[method, long] - made[method, short]
        if further <= 0:
            checks.append(Check(f"fit {method}: the fits of max_runs {short} and {long} made as many runs "
                                f"({made[method, long]}); nothing to measure: NOT met", False))
            continue
        t_short, t_long = min(times[method, short]), min(times[method, long])
        per_run = (t_long - t_short) / further
        ratio = per_run / engine
        checks.append(Check(f"fit {method}: ({t_long:.3f} s - {t_short:.3f} s) / ({made[method, long]} - "
                            f"{made[method, short]} runs) = {per_run * 1000:.2f} ms a further run vs one library run "
                            f"{engine * 1000:.2f} ms: {ratio:.2f}x (target <= {FIT_LIMIT:g}x): "
                            f"{verdict(ratio, FIT_LIMIT)}", ratio <= FIT_LIMIT))
    return checks


def measure_sobol(runner: Any, work: Path, rounds: int) -> list[Check]:
    """Target 4: a sensitivity analysis on all cores against its runs' own
    seconds over the cores."""
    from quenmar_tools import sensitivity

    out = work / "sobol"
    best: tuple[float, float] | None = None
    for _ in range(rounds):
        shutil.rmtree(out, ignore_errors=True)
        started = time.perf_counter()
        sensitivity(EXAMPLE, SOBOL_RANGES, ["trapezoid.y.max"], runs=SOBOL_N, method="sobol", out=out,
                    runner=runner, progress=False)
        wall = time.perf_counter() - started
        rows = check_summary(out, SOBOL_N * (len(SOBOL_RANGES) + 2))
        ideal = sum(float(row["seconds"]) for row in rows) / CORES
        if best is None or wall / ideal < best[0] / best[1]:
            best = wall, ideal
    assert best is not None
    wall, ideal = best
    ratio = wall / ideal
    runs = SOBOL_N * (len(SOBOL_RANGES) + 2)
    return [Check(f"sobol: N = {SOBOL_N} over {len(SOBOL_RANGES)} lines ({runs} runs) on {CORES} cores {wall:.2f} s "
                  f"vs the ideal (the runs' own seconds / {CORES}) {ideal:.2f} s: {ratio:.2f}x "
                  f"(target <= {SOBOL_LIMIT:g}x): {verdict(ratio, SOBOL_LIMIT)}", ratio <= SOBOL_LIMIT)]


def measure_session(names: set[str], work: Path, rounds: int) -> list[Check]:
    """Targets 3 and 4, in this process with one Runner reused; its workers
    are ended after, before a cluster is started here."""
    from quenmar_tools import Runner
    from quenmar_tools.workers import close_session_pool

    checks = []
    try:
        with Runner() as runner:
            if "fit" in names:
                checks += measure_fit(runner, work, rounds)
            if "sobol" in names:
                checks += measure_sobol(runner, work, rounds)
    finally:
        close_session_pool()
    return checks


def local_cluster(workers: int) -> Any:
    """A LocalCluster of single-threaded worker processes on 127.0.0.1."""
    from distributed import LocalCluster

    warnings.filterwarnings("ignore", message="Port .* is already in use")
    return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                        dashboard_address="127.0.0.1:0", worker_dashboard_address="127.0.0.1:0", silence_logs=40)


def measure_cluster(layout: Layout, work: Path, rounds: int) -> list[Check]:
    """Target 5: a study on a LocalCluster of N workers against --jobs N."""
    base = base_file(layout, work, "5.0")
    out = work / "cluster"
    checks = []
    for size in CLUSTER_SIZES:
        with local_cluster(size) as cluster:
            ways = {"jobs": ["--jobs", str(size)], "cluster": ["--scheduler", cluster.scheduler_address]}
            times: dict[str, list[float]] = {way: [] for way in ways}
            for round_number in range(rounds + 1):
                for way, options in ways.items():
                    wall = study(base, out, CLUSTER_GRID, CLUSTER_RUNS, work, *options).wall
                    if round_number:
                        times[way].append(wall)
        on_cluster, local = min(times["cluster"]), min(times["jobs"])
        ratio = on_cluster / local
        checks.append(Check(f"cluster {size}: {CLUSTER_RUNS} runs of span 5, scripts/study on a LocalCluster of "
                            f"{size} workers {on_cluster:.2f} s vs --jobs {size} {local:.2f} s: {ratio:.2f}x "
                            f"(target <= {CLUSTER_LIMIT:g}x): {verdict(ratio, CLUSTER_LIMIT)}",
                            ratio <= CLUSTER_LIMIT))
    return checks


def measure_memory(layout: Layout, work: Path, rounds: int) -> list[Check]:
    """Target 6: the client's peak resident memory in a study of 100 000
    short runs."""
    base = base_file(layout, work, "0.05")
    out = work / "memory"
    done = run_process([sys.executable, "-c", MEMORY_CHILD, base, "--out", out, "--set", MEMORY_GRID], work,
                       "the study of the most runs")
    check_summary(out, MEMORY_RUNS)
    peak = int(done.stdout.rsplit("VmHWM:", 1)[1].split()[0]) / 1024
    return [Check(f"memory: {MEMORY_RUNS} runs of span 0.05 on {CORES} cores in {done.wall:.2f} s, the client's peak "
                  f"resident memory {peak:.0f} MB (the largest of it and its workers {done.max_rss_mb:.0f} MB; "
                  f"target <= {MEMORY_LIMIT_MB} MB): {verdict(peak, MEMORY_LIMIT_MB)}", peak <= MEMORY_LIMIT_MB)]


Measure = Callable[[Layout, Path, int], list[Check]]
MEASURES: dict[str, Measure] = {"short": measure_short, "one-job": measure_one_job, "cluster": measure_cluster,
                                "memory": measure_memory}
NAMES = ("short", "one-job", "fit", "sobol", "cluster", "memory")


def main() -> int:
    """Runs the chosen measurements and prints a line per target.

    Returns:
        0 when every target measured is met, 1 otherwise.
    """
    parser = argparse.ArgumentParser(description="Times the runs in workers that stay against their baselines.")
    parser.add_argument("--only", default=",".join(NAMES), metavar="NAME[,NAME]",
                        help=f"the measurements to run, of {', '.join(NAMES)} (default: all)")
    parser.add_argument("--rounds", type=int, default=3, help="the rounds of each timing; the fastest counts")
    arguments = parser.parse_args()
    names = {name.strip() for name in arguments.only.split(",") if name.strip()}
    unknown = names - set(NAMES)
    if unknown or not names:
        parser.error(f"--only: give some of {', '.join(NAMES)}")
    rounds = max(1, arguments.rounds)
    layout = read_layout(PROGRAM)

    work = Path(tempfile.mkdtemp(prefix="bench-workers-", dir="/tmp"))
    checks: list[Check] = []
    try:
        for name in NAMES:
            if name not in names or (name == "sobol" and "fit" in names):
                continue
            if name in ("fit", "sobol"):
                found = measure_session(names, work, rounds)
            else:
                found = MEASURES[name](layout, work, rounds)
            for check in found:
                print(check.line, flush=True)
            checks += found
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0 if all(check.met for check in checks) else 1


if __name__ == "__main__":
    sys.exit(main())
