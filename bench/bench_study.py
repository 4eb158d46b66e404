#!/usr/bin/python3
"""Benchmark of scripts/study: 200 runs of the shipped example (a grid of 200
pulse widths), timed

  - one after the other, the program alone (the baseline: nothing but the
    program's runs, started from Python on ready init files);
  - through the study tool with one job: its own cost per run, everything
    but the program's run (start-up, init files, result reading, summary
    and study folder included);
  - through the study tool with all cores;
  - for each N of --workers: through the study tool with --jobs N, and on a
    Dask LocalCluster on 127.0.0.1 of N single-threaded worker processes
    (started before the timing);

and then a study of --short-runs runs of zero span (the stop time at the
start time) on the LocalCluster of the largest N, for the client's peak
memory and the time from its last run's record to its summary.

    bench/bench_study.py [--program build/Quenmar] [--runs 200] [--rounds 3]
                         [--workers 4,8] [--short-runs 10000]

Each way is timed --rounds times, interleaved, and its fastest round counts,
so that other load on the machine disturbs the figures as little as it can.
Prints one line per way (wall time of the whole study process, runs per
second, speed-up over the baseline) and the checks:

  - the tool's overhead per run: the one-job study's wall time less the
    seconds its runs' programs took (each timed around the program's
    process), as a share of those seconds; at most 20 %;
  - per N, the cluster study's time over the --jobs N study's in a Python
    session, as a notebook runs studies: run_study called in one process
    that has run a study of each way before (so that what a way loads once
    per session, distributed for the cluster, is loaded), alternating the
    ways; at most 1.25. Printed beside it, not checked: the same ratio for
    whole study processes, end to end and as the study reports it on its
    closing line (from the checks before the runs to the summary); what
    the runs add to a study of one run (each way also timed on one run);
    and the seconds a fresh process takes to import distributed, which a
    cluster study process spends and a local one does not;
  - the short runs: the client's peak resident memory under 300 MB and its
    summary written under 2 s after the last run's record.

Exits with 0 when every check is met, 1 otherwise. Needs the built program
(scripts/build.sh). Not a test: the test command does not run it.
"""

import argparse
import csv
import json
import os
import re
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
# The most a cluster study may take over a local one on as many cores.
CLUSTER_LIMIT = 1.25
# The short runs' study: the client's most resident memory and the most
# seconds from the last run's record to the summary.
MEMORY_LIMIT_MB = 300
SUMMARY_LIMIT = 2.0
# The closing line's wall time.
WALL_TIME = re.compile(r"wall time ([0-9.]+) s")


def width_values(runs):
    """runs pulse widths from 0.5 percent upwards in steps of 0.5."""
    return [f"{(k + 1) * 0.5:g}" for k in range(runs)]


def width_range(runs, step=0.5):
    """runs widths as one FROM:TO:STEP range of the study tool."""
    return f"pulse.width={step:g}:{runs * step:g}:{step:g}"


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


def write_zero_span_base(program, folder):
    """The example with its stop time at its start time: runs of a few
    milliseconds with a result of one row."""
    layout = read_layout(program)
    path = folder / "zero_span.txt"
    path.write_text(InitFile.read(EXAMPLE).with_values([(layout.entry("stop"), "0")]))
    return path


def baseline(program, paths, folder):
    """The program alone on each init file, one after the other."""
    started = time.perf_counter()
    for k, path in enumerate(paths):
        subprocess.run([program, "-f", str(path), "-r", str(folder / f"result{k}.plt")], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - started


def run_study_process(program, base, out, grid, arguments):
    """A whole study process: its wall time, the wall time on its closing
    line, its peak resident memory in MB, and its summary's rows."""
    shutil.rmtree(out, ignore_errors=True)
    started = time.perf_counter()
    process = subprocess.Popen([str(ROOT / "scripts" / "study"), str(base), "--out", str(out), "--set", grid,
                                "--program", program, *arguments],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # The output is small enough for the pipes; wait4 gives this child's own usage.
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - started
    process.returncode = os.waitstatus_to_exitcode(status)
    output, errors = process.communicate()
    if process.returncode != 0:
        sys.exit(f"bench_study: the study failed with status {process.returncode}: {errors.strip()[-500:]}")
    with open(out / "summary.csv", newline="") as file:
        rows = list(csv.DictReader(file))
    if any(row["status"] != "0" for row in rows):
        sys.exit(f"bench_study: a run of the study in {out} failed")
    reported = WALL_TIME.search(output)
    return wall, float(reported.group(1)) if reported else wall, usage.ru_maxrss / 1024, rows


def timed_study(program, runs, out, *arguments):
    """The wall time of a whole study process of the example's widths, the
    study's own, and its runs' program seconds."""
    wall, reported, _, rows = run_study_process(program, EXAMPLE, out, width_range(runs), arguments)
    if len(rows) != runs:
        sys.exit(f"bench_study: the study of {out} did not run all {runs} runs")
    return wall, reported, sum(float(row["seconds"]) for row in rows)


def session_times(program, runs, size, scheduler, rounds, work):
    """run_study's wall times in one Python session, --rounds of each way
    after a first study of each that is not timed: {"jobs": [...],
    "cluster": [...]}. Run in a process of its own (see session_child), so
    that the LocalCluster's scheduler in this one does not share its
    interpreter."""
    child = subprocess.run([sys.executable, __file__, "--session-child", str(size), "--scheduler", scheduler,
                            "--program", program, "--runs", str(runs), "--rounds", str(rounds), "--work", str(work)],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if child.returncode != 0:
        sys.exit(f"bench_study: the session's studies failed: {child.stderr.strip()[-500:]}")
    return json.loads(child.stdout)


def session_child(arguments):
    """The studies of session_times, in this process: their times as JSON on
    standard output."""
    from quenmar_tools.study import run_study

    ways = {"jobs": {"jobs": arguments.session_child}, "cluster": {"scheduler": arguments.scheduler}}
    times = {way: [] for way in ways}
    out = Path(arguments.work) / "session"
    for round_number in range(arguments.rounds + 1):
        for way, option in ways.items():
            shutil.rmtree(out, ignore_errors=True)
            started = time.perf_counter()
            summary = run_study(EXAMPLE, grid=[width_range(arguments.runs)], out=out, program=arguments.program,
                                progress=False, **option)
            seconds = time.perf_counter() - started
            if len(summary) != arguments.runs or (summary["status"] != 0).any():
                sys.exit(f"bench_study: a run of the session's {way} study failed")
            if round_number:
                times[way].append(seconds)
    print(json.dumps(times))


def import_seconds(module, rounds):
    """The fastest of rounds fresh interpreters' seconds to import module."""
    code = f"import time; started = time.perf_counter(); import {module}; print(time.perf_counter() - started)"
    return min(float(subprocess.run([sys.executable, "-c", code], check=True, capture_output=True,
                                    text=True).stdout) for _ in range(rounds))


def local_cluster(workers):
    """A LocalCluster of single-threaded worker processes on 127.0.0.1."""
    from distributed import LocalCluster

    # The scheduler's HTTP port may be taken by another cluster; it is not used here.
    warnings.filterwarnings("ignore", message="Port .* is already in use")
    return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                        dashboard_address=None, silence_logs=40)


def short_runs_study(program, runs, workers, work):
    """The short runs' study on a LocalCluster: its wall time, the client's
    peak memory in MB, and the seconds from the last run's record to the
    summary."""
    base = write_zero_span_base(program, work)
    out = work / "short"
    with local_cluster(workers) as cluster:
        wall, _, memory, rows = run_study_process(program, base, out, width_range(runs, 0.01),
                                                  ["--scheduler", cluster.scheduler_address])
    if len(rows) != runs:
        sys.exit(f"bench_study: the short runs' study did not run all {runs} runs")
    last_record = max(path.stat().st_mtime for path in out.glob("runs/*/run.json"))
    return wall, memory, (out / "summary.csv").stat().st_mtime - last_record


def main():
    parser = argparse.ArgumentParser(description="Times scripts/study on runs of the shipped example.")
    parser.add_argument("--program", default=str(ROOT / "build" / "Quenmar"))
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--workers", default="4,8", help="the cluster sizes N, a comma list")
    parser.add_argument("--short-runs", type=int, default=10_000, help="the runs of the memory study (0: none)")
    # The session's studies (see session_times), run in a child process.
    parser.add_argument("--session-child", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--scheduler", help=argparse.SUPPRESS)
    parser.add_argument("--work", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.session_child:
        return session_child(arguments)
    program, runs, rounds = str(Path(arguments.program).resolve()), arguments.runs, max(1, arguments.rounds)
    sizes = [int(size) for size in arguments.workers.split(",") if size]
    cores = len(os.sched_getaffinity(0))

    work = Path(tempfile.mkdtemp(prefix="bench-study-"))
    times = {"alone": [], "one": [], "all": []}
    reported, session = {}, {}
    # Per round of the one-job study: its wall time less its runs' program
    # seconds (the tool's own part), and those program seconds.
    own, program_part = [], []
    try:
        paths = write_baseline_inits(program, runs, work)
        for _ in range(rounds):
            times["alone"].append(baseline(program, paths, work))
            wall, _, program_seconds = timed_study(program, runs, work / "one", "--jobs", "1")
            times["one"].append(wall)
            own.append(wall - program_seconds)
            program_part.append(program_seconds)
            times["all"].append(timed_study(program, runs, work / "all", "--jobs", str(cores))[0])
        for size in sizes:
            local, cluster = f"jobs {size}", f"cluster {size}"
            for way in (local, cluster):
                times[way], times[way + " once"], reported[way] = [], [], []
            with local_cluster(size) as dask_cluster:
                for _ in range(rounds):
                    for way, option in ((local, ["--jobs", str(size)]),
                                        (cluster, ["--scheduler", dask_cluster.scheduler_address])):
                        wall, study_wall, _ = timed_study(program, runs, work / "sized", *option)
                        times[way].append(wall)
                        reported[way].append(study_wall)
                        times[way + " once"].append(timed_study(program, 1, work / "sized", *option)[0])
                session[size] = session_times(program, runs, size, dask_cluster.scheduler_address, rounds, work)
        short = short_runs_study(program, arguments.short_runs, max(sizes), work) if arguments.short_runs else None
        importing = import_seconds("distributed", rounds)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    best = {way: min(seconds) for way, seconds in times.items()}
    alone = best["alone"]
    print(f"{runs} runs of the example, {cores} cores, fastest of {rounds} rounds (wall time of the study process)")
    ways = [("alone", "program alone, one after the other"), ("one", "study, --jobs 1"),
            ("all", f"study, --jobs {cores}")]
    for size in sizes:
        ways += [(f"jobs {size}", f"study, --jobs {size}"),
                 (f"cluster {size}", f"study, LocalCluster of {size} workers")]
    for way, what in ways:
        seconds = best[way]
        print(f"  {what:40s} {seconds:7.2f} s  {runs / seconds:7.1f} runs/s  speed-up {alone / seconds:5.2f}")

    # The round with the least own part; its share of that round's program time.
    fastest = min(range(rounds), key=lambda k: own[k])
    overhead, run_time = own[fastest] / runs, program_part[fastest] / runs
    share = overhead / run_time
    met = [share <= OVERHEAD_LIMIT]
    print(f"  the tool's overhead per run (one job; everything but the program's run, start-up included): "
          f"{overhead * 1000:.2f} ms = {100 * share:.1f} % of the program's run time of {run_time * 1000:.1f} ms "
          f"(limit {100 * OVERHEAD_LIMIT:.0f} %: {'met' if met[-1] else 'NOT met'})")
    print(f"  end to end, study with one job against the program alone: "
          f"{(best['one'] - alone) / runs * 1000:+.2f} ms per run on {alone / runs * 1000:.1f} ms")
    for size in sizes:
        local, cluster = f"jobs {size}", f"cluster {size}"
        in_session = {way: min(seconds) for way, seconds in session[size].items()}
        met.append(in_session["cluster"] / in_session["jobs"] <= CLUSTER_LIMIT)
        print(f"  cluster of {size} over --jobs {size}, in a Python session: {in_session['cluster']:.2f} / "
              f"{in_session['jobs']:.2f} s = {in_session['cluster'] / in_session['jobs']:.2f} "
              f"({'met' if met[-1] else 'NOT met'}, limit {CLUSTER_LIMIT:g})")
        # What the runs add to a study of one run: the study's fixed cost
        # (interpreter, imports, connecting, ending) left out.
        added = {way: best[way] - best[way + " once"] for way in (local, cluster)}
        print(f"    whole study processes: end to end {best[cluster]:.2f} / {best[local]:.2f} s = "
              f"{best[cluster] / best[local]:.2f}; as the study reports it {min(reported[cluster]):.2f} / "
              f"{min(reported[local]):.2f} s = {min(reported[cluster]) / min(reported[local]):.2f}; a study of one "
              f"run {best[cluster + ' once']:.2f} / {best[local + ' once']:.2f} s; what the {runs - 1} further runs "
              f"add {added[cluster]:.2f} / {added[local]:.2f} s = {added[cluster] / added[local]:.2f}")
    print(f"  importing distributed in a fresh process (a cluster study process's cost that a local one does not "
          f"have): {importing:.2f} s")
    if short is not None:
        wall, memory, summary_delay = short
        met += [memory < MEMORY_LIMIT_MB, summary_delay < SUMMARY_LIMIT]
        print(f"  {arguments.short_runs} runs of zero span on a LocalCluster of {max(sizes)} workers: {wall:.2f} s; "
              f"the client's peak memory {memory:.0f} MB ({'met' if met[-2] else 'NOT met'}, limit "
              f"{MEMORY_LIMIT_MB} MB); summary written {summary_delay:.2f} s after the last run's record "
              f"({'met' if met[-1] else 'NOT met'}, limit {SUMMARY_LIMIT:g} s)")
    return 0 if all(met) else 1


if __name__ == "__main__":
    sys.exit(main())
