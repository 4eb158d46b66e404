#!/usr/bin/python3
"""Benchmark of scripts/study: 200 runs of the shipped example (a grid of 200
pulse widths), timed

  - one after the other, the program alone (the baseline: nothing but the
    program's runs, started from Python on ready init files);
  - through the study tool with one job: its own cost per run, everything
    but the program's run (start-up, init files, result reading, summary
    and study folder included);
  - through the study tool with all cores;
  - through the study tool on a Dask LocalCluster on 127.0.0.1 with one
    single-threaded worker process per core (started before the timing).

    bench/bench_study.py [--program build/Quenmar] [--runs 200] [--rounds 3]

Each way is timed --rounds times, interleaved, and its fastest round counts,
so that other load on the machine disturbs the figures as little as it can.
Prints one line per way (wall time, runs per second, speed-up over the
baseline) and the tool's overhead per run: the one-job study's wall time
less the seconds its runs' programs took (each timed around the program's
process), as a share of those seconds; it must stay at most 20 %. The
difference to the baseline is printed too; it also holds the program's own
variation from round to round. Needs the built program
(scripts/build.sh). Not a test: the test command does not run it.
"""

import argparse
import csv
import os
import shutil
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

from quenmar_tools.init_files import InitFile  # noqa: E402
from quenmar_tools.layout import read_layout  # noqa: E402

EXAMPLE = ROOT / "examples" / "Quenmar_init.txt"
OVERHEAD_LIMIT = 0.20


def width_values(runs):
    """runs pulse widths from 0.5 percent upwards in steps of 0.5."""
    return [f"{(k + 1) * 0.5:g}" for k in range(runs)]


def width_range(runs):
    """The same widths as one FROM:TO:STEP range of the study tool."""
    return f"pulse.width=0.5:{runs * 0.5:g}:0.5"


def write_baseline_inits(program, runs, folder):
    layout = read_layout(program)
    base = InitFile.read(EXAMPLE)
    entry = layout.entry("pulse.width")
    paths = []
    for k, width in enumerate(width_values(runs)):
        path = folder / f"init{k}.txt"
        path.write_text(base.with_values([(entry, width)]))
        paths.append(path)
    return paths


def baseline(program, paths, folder):
    """The program alone on each init file, one after the other."""
    started = time.perf_counter()
    for k, path in enumerate(paths):
        subprocess.run([program, "-f", str(path), "-r", str(folder / f"result{k}.plt")], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - started


def timed_study(program, runs, out, *arguments):
    """The wall time of a whole study process, and its runs' program seconds."""
    shutil.rmtree(out, ignore_errors=True)
    started = time.perf_counter()
    done = subprocess.run([str(ROOT / "scripts" / "study"), str(EXAMPLE), "--out", str(out), "--set",
                           width_range(runs), "--program", program, *arguments],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    wall = time.perf_counter() - started
    if done.returncode != 0:
        sys.exit(f"bench_study: the study failed with status {done.returncode}: {done.stderr.strip()[-500:]}")
    with open(out / "summary.csv", newline="") as file:
        rows = list(csv.DictReader(file))
    if len(rows) != runs or any(row["status"] != "0" for row in rows):
        sys.exit(f"bench_study: the study of {out} did not run all {runs} runs successfully")
    return wall, sum(float(row["seconds"]) for row in rows)


def main():
    parser = argparse.ArgumentParser(description="Times scripts/study on runs of the shipped example.")
    parser.add_argument("--program", default=str(ROOT / "build" / "Quenmar"))
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=3)
    arguments = parser.parse_args()
    program, runs, rounds = str(Path(arguments.program).resolve()), arguments.runs, max(1, arguments.rounds)
    cores = len(os.sched_getaffinity(0))

    work = Path(tempfile.mkdtemp(prefix="bench-study-"))
    times = {"alone": [], "one": [], "all": [], "cluster": []}
    # Per round of the one-job study: its wall time less its runs' program
    # seconds (the tool's own part), and those program seconds.
    own, program_part = [], []
    try:
        paths = write_baseline_inits(program, runs, work)
        for _ in range(rounds):
            times["alone"].append(baseline(program, paths, work))
            wall, program_seconds = timed_study(program, runs, work / "one", "--jobs", "1")
            times["one"].append(wall)
            own.append(wall - program_seconds)
            program_part.append(program_seconds)
            times["all"].append(timed_study(program, runs, work / "all", "--jobs", str(cores))[0])

        from distributed import LocalCluster

        # The scheduler's HTTP port may be taken by another cluster; it is not used here.
        warnings.filterwarnings("ignore", message="Port .* is already in use")
        with LocalCluster(n_workers=cores, threads_per_worker=1, processes=True, host="127.0.0.1",
                          dashboard_address=None, silence_logs=40) as cluster:
            for _ in range(rounds):
                times["cluster"].append(
                    timed_study(program, runs, work / "cluster", "--scheduler", cluster.scheduler_address)[0])
    finally:
        shutil.rmtree(work, ignore_errors=True)

    best = {way: min(seconds) for way, seconds in times.items()}
    alone = best["alone"]
    print(f"{runs} runs of the example, {cores} cores, fastest of {rounds} rounds")
    for way, what in (("alone", "program alone, one after the other"), ("one", "study, --jobs 1"),
                      ("all", f"study, --jobs {cores}"), ("cluster", f"study, LocalCluster of {cores} workers")):
        seconds = best[way]
        print(f"  {what:40s} {seconds:7.2f} s  {runs / seconds:7.1f} runs/s  speed-up {alone / seconds:5.2f}")

    # The round with the least own part; its share of that round's program time.
    fastest = min(range(rounds), key=lambda k: own[k])
    overhead, run_time = own[fastest] / runs, program_part[fastest] / runs
    share = overhead / run_time
    print(f"  the tool's overhead per run (one job; everything but the program's run, start-up included): "
          f"{overhead * 1000:.2f} ms = {100 * share:.1f} % of the program's run time of {run_time * 1000:.1f} ms "
          f"(limit {100 * OVERHEAD_LIMIT:.0f} %: {'met' if share <= OVERHEAD_LIMIT else 'NOT met'})")
    print(f"  end to end, study with one job against the program alone: "
          f"{(best['one'] - alone) / runs * 1000:+.2f} ms per run on {alone / runs * 1000:.1f} ms")
    return 0 if share <= OVERHEAD_LIMIT else 1


if __name__ == "__main__":
    sys.exit(main())
