#!/usr/bin/python3
"""Soak of the extension quenmar_tools._engine: many short runs (the shipped
example with stop=0.05) in one process, and the process's peak resident
memory after the first hundredth of them against its peak after all.

    bench/soak_engine.py [--runs 100000]

Every tenth run fails at its -set (an unknown name) and every tenth stores
one column, so that the ways of a refusal and of a chosen output are taken as
often as the plain run. The peak is the address space's own (VmHWM of
/proc/self/status): getrusage's ru_maxrss of a process started by another
also counts the memory its parent had at the fork. Prints both peaks and
their ratio; exits with 1 when the peak after all runs is more than 10 %
above the first, or a run does not end as it should, 0 otherwise. Needs the
built extension (scripts/build.sh). Not a test: the test command does not run
it (tests/python/test_engine.py soaks 20 000 runs the same way).
"""

import argparse
import sys
import time

from quenmar_tools.simulation import extension

# The most the peak may grow over the runs after the first hundredth.
GROWTH_LIMIT = 1.10
SHORT = [("stop", "0.05")]


def peak_kib():
    """The peak resident memory of this process's address space, in KiB."""
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))


def one_run(engine, index):
    """Run index of the soak; None, or what is wrong with it."""
    if index % 10 == 9:
        outcome = engine.run(settings=[*SHORT, ("pulse.widht", "20")])
        return None if outcome["status"] == 2 and not outcome["kept"] else f"run {index}: {outcome}"
    outcome = engine.run(settings=SHORT, output=["pulse.y"] if index % 10 == 8 else None)
    return None if outcome["status"] == 0 and outcome["kept"] else f"run {index}: {outcome}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=100_000)
    options = parser.parse_args()
    if options.runs < 100:
        parser.error("--runs must be at least 100")

    engine = extension()
    early_runs = options.runs // 100
    started = time.perf_counter()
    early = None
    for index in range(options.runs):
        problem = one_run(engine, index)
        if problem:
            print(f"soak_engine: {problem}", file=sys.stderr)
            return 1
        if index + 1 == early_runs:
            early = peak_kib()
    late = peak_kib()
    seconds = time.perf_counter() - started
    ratio = late / early
    print(f"{options.runs} runs in {seconds:.1f} s ({seconds / options.runs * 1e6:.0f} us each)")
    print(f"peak resident memory after {early_runs} runs: {early} KiB; after {options.runs}: {late} KiB "
          f"({ratio:.3f}, at most {GROWTH_LIMIT})")
    if ratio > GROWTH_LIMIT:
        print("soak_engine: the peak memory grew by more than 10 %", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
