#!/usr/bin/python3
"""Instruction counts of the example and of a span of 50 against their floor, under callgrind.

Usage (after scripts/build.sh release, with valgrind installed):

    /usr/bin/python3 bench/bench_instructions.py [--build build] [--stops 0,50]

For each workload (stop 0: the shipped example as it is; any other stop time: the example with -set stop=STOP)
it counts, with valgrind's callgrind, the instructions of

- the run: build/Quenmar -f examples/Quenmar_init.txt -r RESULT [-set stop=STOP], the whole process;
- the replay: bench_floor --replay-once=STOP records the same run with floor_recorder, checks its replay, then
  replays every residual and root-function call of the run once in replay_once, the only function counted
  (callgrind --toggle-collect); the replay loop sets the record's values and copies each call's arguments;
- the floor: of the replay, the instructions inside the model's two routines, functionDAE_res and
  function_zeroCrossing, with all they call (their inclusive counts, from callgrind_annotate).

and prints the counts with the ratio of the run to the floor. Instruction counts do not depend on the machine's
load; they change with the program, the compiler and the C library.
"""

import argparse
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Dict, List, Optional, Tuple

REPOSITORY = Path(__file__).resolve().parent.parent
EXAMPLE = REPOSITORY / "examples" / "Quenmar_init.txt"
FLOOR_FUNCTIONS = ("functionDAE_res", "function_zeroCrossing")
REPLAY_FUNCTION = "*replay_once*"
# A line of callgrind_annotate --inclusive=yes: count, share, then file:function(arguments) [clones] [object].
ANNOTATED_LINE = re.compile(r"^\s*([\d,]+)\s+\([^)]*\)\s+(\S*?):([^(\s]+)\(")


def callgrind(command: List[str], scratch: Path, collect: Optional[str] = None) -> Tuple[int, Path]:
    """Count the instructions of a command under callgrind.

    :param command: the program and its arguments.
    :param scratch: a folder for callgrind's output file.
    :param collect: a function name pattern to count inside alone (None: the whole process).
    :returns: the number of instructions counted and callgrind's output file.
    :raises RuntimeError: when the command fails or callgrind writes no total.
    """
    out = scratch / "callgrind.out"
    options = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"]
    if collect:
        options.append(f"--toggle-collect={collect}")
    done = subprocess.run(options + command, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed with status {done.returncode}:\n{done.stderr[-2000:]}")
    for line in out.read_text().splitlines():
        if line.startswith("totals:") or line.startswith("summary:"):
            return int(line.split()[1]), out
    raise RuntimeError(f"callgrind wrote no total for {' '.join(command)}")


def inclusive_counts(out: Path, functions: Tuple[str, ...]) -> int:
    """The summed inclusive counts of the named functions in a callgrind output file.

    :param out: callgrind's output file.
    :param functions: the functions' names, without arguments.
    :returns: the sum of their inclusive counts.
    :raises RuntimeError: when a function does not appear.
    """
    done = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", str(out)],
                          capture_output=True, text=True, check=True)
    found: Dict[str, int] = {}
    for line in done.stdout.splitlines():
        match = ANNOTATED_LINE.match(line)
        if match and match.group(3) in functions:
            # A routine listed more than once (under its source and under its object) counts once, its largest.
            found[match.group(3)] = max(found.get(match.group(3), 0), int(match.group(1).replace(",", "")))
    missing = [name for name in functions if name not in found]
    if missing:
        raise RuntimeError(f"callgrind_annotate lists no {', '.join(missing)}")
    return sum(found.values())


def measure(build: Path, stop: float, scratch: Path) -> dict:
    """Count the run, the floor and the replay of one workload.

    :param build: the release build folder.
    :param stop: the stop time (0: the example as it is).
    :param scratch: a folder for the result file and callgrind's output.
    :returns: the counts by name ("run", "floor", "replay").
    """
    run = [str(build / "Quenmar"), "-f", str(EXAMPLE), "-r", str(scratch / "result.plt")]
    if stop != 0:
        run += ["-set", f"stop={stop:g}"]
    replay = [str(build / "bench" / "bench_floor"), f"--replay-once={stop:g}"]
    counts = {"run": callgrind(run, scratch)[0]}
    counts["replay"], out = callgrind(replay, scratch, REPLAY_FUNCTION)
    counts["floor"] = inclusive_counts(out, FLOOR_FUNCTIONS)
    return counts


def main(argv: Optional[List[str]] = None) -> int:
    """Measure the workloads and print the table.

    :param argv: the command-line arguments (sys.argv[1:] when None).
    :returns: 0 on success, 1 when a measurement failed, 2 when the tools are missing.
    """
    parser = argparse.ArgumentParser(description="Instruction counts of runs against their floor (callgrind).")
    parser.add_argument("--build", default=str(REPOSITORY / "build"), help="the release build folder")
    parser.add_argument("--stops", default="0,50", help="stop times, 0 for the example as it is (default 0,50)")
    args = parser.parse_args(argv)
    build = Path(args.build).resolve()
    if shutil.which("valgrind") is None:
        print("bench_instructions.py: valgrind is not installed", file=sys.stderr)
        return 2
    for program in (build / "Quenmar", build / "bench" / "bench_floor"):
        if not program.exists():
            print(f"bench_instructions.py: no {program} (scripts/build.sh release builds it)", file=sys.stderr)
            return 2
    stops = [float(text) for text in args.stops.split(",")]

    print(f"{'workload':<22}{'run':>16}{'floor':>16}{'ratio':>8}{'replay loop':>16}{'ratio':>8}")
    with tempfile.TemporaryDirectory(prefix="bench_instructions.") as folder:
        for stop in stops:
            name = "example (stop 5)" if stop == 0 else f"span of {stop:g}"
            try:
                counts = measure(build, stop, Path(folder))
            except RuntimeError as error:
                print(f"bench_instructions.py: {error}", file=sys.stderr)
                return 1
            print(f"{name:<22}{counts['run']:>16,}{counts['floor']:>16,}{counts['run'] / counts['floor']:>8.2f}"
                  f"{counts['replay']:>16,}{counts['run'] / counts['replay']:>8.2f}")
    print("run: the whole process; floor: the model's residual and root-function calls replayed alone; "
          "replay loop: the floor with the replay's own work.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
