#!/usr/bin/python3
"""Benchmark of a run in the process (quenmar_tools.simulate through the
extension quenmar_tools._engine) against the same run of the program started
from Python, for

  - a short run: the shipped example with stop=0.05 (17 rows), where the
    program's start-up is most of its time;
  - the example itself (stop 5, 606 rows), where the integration is.

Each way is timed in the same process, paired and alternating: every round
times a batch of calls of each way back to back, and the fastest round of
each way counts, so that other load on the machine disturbs the figures as
little as it can. The ways:

  - process: simulate(stop=...), the result's columns from the extension;
  - engine: quenmar_tools._engine.run alone, without the Result (printed
    for the cost of simulate's own layer);
  - program: the program started with subprocess on the example with
    -set stop=... and -r, and its result file read with read_result (what
    simulate did for every run), the baseline of the ratios;
  - simulate by program: simulate(stop=..., engine="program"), which also
    reads the layout and writes the init file into a run folder (printed).

    bench/bench_engine.py [--program build/Quenmar] [--rounds 7] [--seconds 0.2]

Prints milliseconds per run of each way and the ratio process / program.
Targets: at most 0.1 for the short run (goal 0.05) and 0.8 for the example
(goal 0.7); exits with 1 when a target is missed, 0 otherwise. Needs the
built program and extension (scripts/build.sh). Not a test: the test command
does not run it.
"""

import argparse
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

import quenmar_tools  # noqa: E402
from quenmar_tools import read_result  # noqa: E402
from quenmar_tools.simulation import extension  # noqa: E402

EXAMPLE = ROOT / "examples" / "Quenmar_init.txt"
# Each workload: its stop time, the most the ratio may be, and the ratio aimed at.
WORKLOADS = {"short run (stop 0.05)": ("0.05", 0.1, 0.05), "example (stop 5)": ("5", 0.8, 0.7)}


def ways(program, stop, folder):
    """The ways of making one run, by name: each a call without arguments.
    The first is the run in the process, the third the baseline."""
    engine = extension()
    result_file = str(folder / "result.plt")

    def by_program():
        subprocess.run([program, "-f", str(EXAMPLE), "-set", f"stop={stop}", "-r", result_file], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return read_result(result_file)

    return {
        "process": lambda: quenmar_tools.simulate(stop=float(stop)),
        "engine": lambda: engine.run(settings=[("stop", stop)]),
        "program": by_program,
        "simulate by program": lambda: quenmar_tools.simulate(stop=float(stop), program=program),
    }


def batch_size(call, seconds):
    """How many calls take about seconds (at least 3)."""
    started = time.perf_counter()
    call()
    once = max(time.perf_counter() - started, 1e-6)
    return max(3, int(seconds / once))


def fastest(calls, rounds, seconds):
    """The seconds per call of each way: the fastest of rounds batches, the
    ways timed one after the other in every round."""
    sizes = {name: batch_size(call, seconds) for name, call in calls.items()}
    best = dict.fromkeys(calls, float("inf"))
    for _ in range(rounds):
        for name, call in calls.items():
            started = time.perf_counter()
            for _ in range(sizes[name]):
                call()
            best[name] = min(best[name], (time.perf_counter() - started) / sizes[name])
    return best


def check_same_rows(calls):
    """The run in the process and the program's give the same rows, to the
    program's 16 digits: the benchmark times the same run both ways."""
    ours, theirs = calls["process"](), calls["program"]()
    if ours.names != theirs.names or ours.rows != theirs.rows:
        sys.exit("bench_engine: the two ways give results of other shapes")
    for name in ours.names:
        if any(float(format(value, ".16g")) != other for value, other in zip(ours[name], theirs[name])):
            sys.exit(f"bench_engine: the two ways give other values of {name}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", default=str(ROOT / "build" / "Quenmar"))
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--seconds", type=float, default=0.2, help="about how long one batch of a way takes")
    options = parser.parse_args()

    missed = []
    with tempfile.TemporaryDirectory(prefix="bench-engine-") as scratch:
        for workload, (stop, target, goal) in WORKLOADS.items():
            calls = ways(options.program, stop, Path(scratch))
            check_same_rows(calls)
            best = fastest(calls, options.rounds, options.seconds)
            ratio = best["process"] / best["program"]
            print(f"{workload}:")
            for name, seconds in best.items():
                print(f"  {name:<20} {seconds * 1e3:8.3f} ms")
            verdict = "goal met" if ratio <= goal else "target met" if ratio <= target else "TARGET MISSED"
            print(f"  process / program    {ratio:8.3f}   (target {target}, goal {goal}: {verdict}); "
                  f"process / simulate by program {best['process'] / best['simulate by program']:.3f}")
            if ratio > target:
                missed.append(workload)
    if missed:
        print(f"bench_engine: target missed: {', '.join(missed)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
