#!/usr/bin/python3
"""Byte-for-byte comparison of two builds of Quenmar on seeded random init files.

Usage (copy the unchanged program aside before a change that must keep every output byte):

    mkdir -p /tmp/perf_ref && cp build/Quenmar build/Quenmar_layout /tmp/perf_ref/
    ... change, rebuild ...
    /usr/bin/python3 bench/compare_outputs.py --reference /tmp/perf_ref [--program build] [--count 120] [--seed 24]

Each case is the shipped example (examples/Quenmar_init.txt) with its times and parameters drawn from sensible
and edge ranges (periods, widths, start times, nperiod, stop times and output steps), run with -im simplex or
-im newuoa, a -tol on some, and the Euler method on some; on some, a few parameters are given with -set instead
of in the file, some variables are chosen with -output, or the run reports its progress (-v, -lv). Both programs
run every case in an empty folder of their own with the same file names; the result file, standard output,
standard error and the exit status must be the same byte for byte. Quenmar_layout is compared too, when both
folders have it. The exit status is 0 when everything matched, 1 when some case differed (each is listed), 2 for
bad arguments.
"""

import argparse
import concurrent.futures
import os
import random
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Dict, List, Optional, Tuple

REPOSITORY = Path(__file__).resolve().parent.parent
EXAMPLE = REPOSITORY / "examples" / "Quenmar_init.txt"
# A run that takes longer than this counts as a difference (it would hide one).
TIMEOUT_SECONDS = 120.0

# Tolerances for -tol: usual ones, some beside the 1000 unit roundoffs above which the integrator leaves out its
# accuracy test (2.2e-13), and some below the machine precision, which the integrator raises.
TOLERANCES = ["1e-4", "1e-6", "1e-8", "1e-10", "1e-12", "3e-7", "5e-13", "2e-13", "1e-14", "1e-17"]

# The init file's line numbers (from 0) of the values varied here.
LINES = {
    "start": 0, "stop": 1, "step": 2, "method": 3, "$dummy": 9,
    "pulse.amplitude": 18, "pulse.width": 19, "pulse.period": 20, "pulse.offset": 21, "pulse.startTime": 22,
    "trapezoid.amplitude": 23, "trapezoid.rising": 24, "trapezoid.width": 25, "trapezoid.falling": 26,
    "trapezoid.period": 27, "trapezoid.nperiod": 28, "trapezoid.offset": 29, "trapezoid.startTime": 30,
}


# The variables a result can hold, for -output.
VARIABLES = ["$dummy", "der($dummy)", "pulse.y", "pulse.T0", "pulse.T_width", "trapezoid.y", "trapezoid.T0",
             "trapezoid.counter", "trapezoid.counter2", "time"]


def pick(rng: random.Random, usual: Tuple[float, float], edges: List[float], edge_share: float = 0.2) -> float:
    """Draw a value: mostly uniform over a sensible range, sometimes one of the edge values.

    :param rng: the seeded generator.
    :param usual: the sensible range (low, high).
    :param edges: values at or beyond the range's edges.
    :param edge_share: the probability of an edge value.
    :returns: the value drawn.
    """
    if edges and rng.random() < edge_share:
        return rng.choice(edges)
    digits = rng.choice([1, 2, 3, 6])
    return float(f"{rng.uniform(*usual):.{digits}g}")


def draw_case(rng: random.Random, index: int) -> Tuple[Dict[str, str], List[str]]:
    """Draw the values and options of one case.

    :param rng: the seeded generator.
    :param index: the case's number; every tenth case uses the Euler method.
    :returns: the init-file values by name and the command-line options.
    """
    start = pick(rng, (0.0, 0.5), [-1.0, 0.0, 0.0, 2.0])
    stop = start + pick(rng, (0.5, 12.0), [0.001, 0.05, 30.0])
    values = {
        "start": start, "stop": stop,
        "step": pick(rng, (0.001, 0.05), [0.0005, 0.5, stop - start, 2 * (stop - start)], 0.1),
        "$dummy": pick(rng, (-1.0, 1.0), [0.0]),
        "pulse.amplitude": pick(rng, (-3.0, 3.0), [0.0]),
        "pulse.width": pick(rng, (1.0, 99.0), [0.0, 100.0, 150.0, 0.001]),
        # 1e-12: more sampling instants than the result can hold in any span drawn, refused at once.
        "pulse.period": pick(rng, (0.05, 3.0), [1e-12, 0.01, 0.02, 7.0, 1e6]),
        "pulse.offset": pick(rng, (-1.0, 1.0), [0.0]),
        "pulse.startTime": pick(rng, (-2.0, 3.0), [0.0, start, stop, stop + 1.0, -100.0]),
        "trapezoid.amplitude": pick(rng, (-3.0, 3.0), [0.0]),
        "trapezoid.rising": pick(rng, (0.0, 0.5), [0.0, 1e-6, 2.0]),
        "trapezoid.width": pick(rng, (0.0, 0.8), [0.0, 1e-6, 3.0]),
        "trapezoid.falling": pick(rng, (0.0, 0.5), [0.0, 1e-6, 2.0]),
        "trapezoid.period": pick(rng, (0.1, 3.0), [-1.0, 0.0, 0.02, 0.5, 1e6]),
        "trapezoid.nperiod": rng.choice([-1, 0, 1, 2, 3, 3, 5, 10, 1000]),
        "trapezoid.offset": pick(rng, (-1.0, 1.0), [0.0]),
        "trapezoid.startTime": pick(rng, (-2.0, 3.0), [0.0, start, stop, -50.0]),
    }
    texts = {name: repr(value) if isinstance(value, float) else str(value) for name, value in values.items()}
    texts["method"] = '"euler"' if index % 10 == 9 else '"dassl"'
    if index % 40 == 17:
        texts["step"] = "0"  # refused by the reader
    options = ["-im", rng.choice(["simplex", "newuoa"])]
    if rng.random() < 0.4:
        options += ["-tol", rng.choice(TOLERANCES)]
    if rng.random() < 0.3:
        parameters = sorted(name for name in texts if name.startswith(("pulse.", "trapezoid.")))
        for name in rng.sample(parameters, rng.randint(1, 3)):
            options += ["-set", f"{name}={texts.pop(name)}"]
    if rng.random() < 0.25:
        options += ["-output", ",".join(rng.sample(VARIABLES, rng.randint(1, 4)))]
    if rng.random() < 0.05:
        options += rng.choice([["-v"], ["-lv", "LOG_EVENTS"], ["-lv", "LOG_NONLIN_SYS"]])
    return texts, options


def init_text(values: Dict[str, str]) -> str:
    """The example's init file with the first word of the varied lines replaced.

    :param values: the new values by name.
    :returns: the text of the init file.
    """
    lines = EXAMPLE.read_text().splitlines(keepends=True)
    for name, value in values.items():
        number = LINES[name]
        rest = lines[number].split(None, 1)[1] if len(lines[number].split(None, 1)) > 1 else "\n"
        lines[number] = f"{value:<10s}{rest}"
    return "".join(lines)


def run_in_folder(program: Path, arguments: List[str], files: Dict[str, str]) -> Dict[str, bytes]:
    """Run a program in an empty folder of its own holding the given files.

    :param program: the program.
    :param arguments: its arguments.
    :param files: the files to put in the folder, by name.
    :returns: standard output, standard error, the exit status and the result file (when written).
    """
    with tempfile.TemporaryDirectory(prefix="compare_outputs.") as folder:
        for name, text in files.items():
            Path(folder, name).write_text(text)
        try:
            done = subprocess.run([str(program)] + arguments, cwd=folder, capture_output=True,
                                  timeout=TIMEOUT_SECONDS)
            outcome = {"stdout": done.stdout, "stderr": done.stderr, "status": str(done.returncode).encode()}
        except subprocess.TimeoutExpired:
            outcome = {"status": b"timed out"}
        result = Path(folder, "res.plt")
        outcome["result"] = result.read_bytes() if result.exists() else b"(none)"
        return outcome


def differences(reference: Dict[str, bytes], program: Dict[str, bytes]) -> List[str]:
    """The outputs that differ between two runs.

    :param reference: the reference program's outputs.
    :param program: the program's outputs.
    :returns: the names of the outputs that differ (a timed-out run always differs).
    """
    if reference.get("status") == b"timed out" or program.get("status") == b"timed out":
        return ["timed out"]
    return [name for name in ("result", "stdout", "stderr", "status") if reference.get(name) != program.get(name)]


def compare_case(reference: Path, program: Path, index: int, seed: int) -> Tuple[int, str, List[str], str]:
    """Run one case with both programs.

    :param reference: the folder of the reference programs.
    :param program: the folder of the programs under test.
    :param index: the case's number.
    :param seed: the comparison's seed.
    :returns: the case's number, its description, the outputs that differ and the reference's exit status.
    """
    rng = random.Random(f"{seed}:{index}")
    values, options = draw_case(rng, index)
    files = {"init.txt": init_text(values)}
    arguments = ["-f", "init.txt", "-r", "res.plt"] + options
    expected = run_in_folder(reference / "Quenmar", arguments, files)
    found = differences(expected, run_in_folder(program / "Quenmar", arguments, files))
    names = ("start", "stop", "step", "method", "pulse.period", "pulse.width", "trapezoid.period", "trapezoid.nperiod")
    shown = ", ".join(f"{name}={values.get(name, '(-set)')}" for name in names)
    return index, f"{shown} {' '.join(options)}", found, expected["status"].decode()


def compare_layout(reference: Path, program: Path) -> List[str]:
    """Compare Quenmar_layout of both folders, alone and with a refused argument.

    :param reference: the folder of the reference programs.
    :param program: the folder of the programs under test.
    :returns: a line per call that differs.
    """
    if not (reference / "Quenmar_layout").exists() or not (program / "Quenmar_layout").exists():
        return []
    found = []
    for arguments in ([], ["extra"]):
        # The usage message names the program as it was called: both are called by the same name.
        outcomes = []
        for folder in (reference, program):
            with tempfile.TemporaryDirectory(prefix="compare_outputs.") as scratch:
                shutil.copy(folder / "Quenmar_layout", scratch)
                done = subprocess.run(["./Quenmar_layout"] + arguments, cwd=scratch, capture_output=True,
                                      timeout=TIMEOUT_SECONDS)
                outcomes.append((done.stdout, done.stderr, done.returncode))
        if outcomes[0] != outcomes[1]:
            found.append(f"Quenmar_layout {' '.join(arguments)}: differs")
    return found


def folder_of(text: str) -> Path:
    """The folder of the programs: the folder given, or the one holding the program given.

    :param text: a folder, or the path of a Quenmar program.
    :returns: the folder.
    """
    path = Path(text).resolve()
    return path if path.is_dir() else path.parent


def main(argv: Optional[List[str]] = None) -> int:
    """Compare the two programs on the seeded cases and print what differs.

    :param argv: the command-line arguments (sys.argv[1:] when None).
    :returns: 0 when every case matched, 1 otherwise, 2 for bad arguments.
    """
    parser = argparse.ArgumentParser(description="Compare two Quenmar builds byte for byte on random init files.")
    parser.add_argument("--reference", required=True, help="folder (or Quenmar) of the unchanged build")
    parser.add_argument("--program", default=str(REPOSITORY / "build"), help="folder (or Quenmar) under test")
    parser.add_argument("--count", type=int, default=120, help="number of cases (default 120)")
    parser.add_argument("--seed", type=int, default=24, help="seed of the cases (default 24)")
    parser.add_argument("--jobs", type=int, default=min(6, os.cpu_count() or 1), help="parallel cases (default 6)")
    parser.add_argument("--verbose", action="store_true", help="list every case")
    args = parser.parse_args(argv)
    reference, program = folder_of(args.reference), folder_of(args.program)
    for folder in (reference, program):
        if not os.access(folder / "Quenmar", os.X_OK):
            print(f"compare_outputs.py: no program at {folder / 'Quenmar'}", file=sys.stderr)
            return 2
    if reference == program:
        print("compare_outputs.py: the reference and the program are the same folder", file=sys.stderr)
        return 2

    failed = compare_layout(reference, program)
    statuses: Dict[str, int] = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        cases = [pool.submit(compare_case, reference, program, i, args.seed) for i in range(args.count)]
        for case in concurrent.futures.as_completed(cases):
            index, shown, found, status = case.result()
            statuses[status] = statuses.get(status, 0) + 1
            if found:
                failed.append(f"case {index}: {', '.join(found)} differ ({shown})")
            elif args.verbose:
                print(f"case {index}: same ({shown})")
    for line in sorted(failed):
        print(line)
    same = args.count - sum(1 for line in failed if line.startswith("case"))
    shown = ", ".join(f"{count} x {status}" for status, count in sorted(statuses.items()))
    print(f"compare_outputs.py: {same} of {args.count} cases byte for byte the same (exit statuses: {shown}); "
          f"reference {reference}, program {program}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
