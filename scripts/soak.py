#!/usr/bin/python3
"""A soak of the program on mutated init files, outside the test command.

Each file is the shipped example with one to three of its values replaced by
the kinds of value a careless or hostile user gives: tiny, negative, huge,
zero, NaN and infinities, values below the time resolution of the run's
times, and the example's value scaled up or down. The sampling periods are
hit in half of the files, every other value line (times, step, start values,
parameters, counts) in the rest. Every file is run with a time limit, in
parallel; the files that ran past it, those whose run ended by a signal and
those whose run printed a sanitizer's report are kept and reported one a
line with what was changed. File i of a seed is the same whatever the number
of files or jobs, so a report can be reproduced with ``--first i --files 1``.

    scripts/soak.py --seed 7 --files 20000 --program build/Quenmar --limit 20

Exit status: 0 when every run ended within the limit, by itself and without
a sanitizer's report, 1 otherwise, 2 for wrong usage.
"""

from __future__ import annotations

import argparse
import collections
import concurrent.futures
import dataclasses
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPOSITORY = Path(__file__).resolve().parent.parent
EXAMPLE = REPOSITORY / "examples" / "Quenmar_init.txt"

# Lines (0-based) of the example: the run's times and step, the method, the
# five counts, then the start values and parameters.
TIME_LINES = (0, 1, 2)
METHOD_LINE = 3
COUNT_LINES = (4, 5, 6, 7, 8)
PERIOD_LINES = (20, 27)
START_TIME_LINES = (22, 30)

# Double precision: the spacing of the doubles at 1.
EPSILON = sys.float_info.epsilon

# What a sanitizer's report on standard error begins with.
SANITIZER_MARKS = (b"ERROR: AddressSanitizer", b"ERROR: LeakSanitizer", b"runtime error:")


@dataclasses.dataclass
class Mutation:
    """One value of the example replaced.

    Attributes:
        line: the 0-based line of the init file.
        name: what the line holds, as its comment names it.
        text: the value written in its place.
    """

    line: int
    name: str
    text: str


@dataclasses.dataclass
class Outcome:
    """How the run of one mutated file ended.

    Attributes:
        index: the file's number in the seed's sequence.
        path: the mutated init file.
        mutations: what was changed in it.
        status: the exit status, negative for a signal, None past the limit.
        seconds: the run's wall-clock time.
        sanitizer: whether the run's standard error holds a sanitizer's
            report (of a build with AddressSanitizer or UBSan).
    """

    index: int
    path: Path
    mutations: list[Mutation]
    status: int | None
    seconds: float
    sanitizer: bool = False


def line_name(line: str, index: int) -> str:
    """Names a line of the example by its comment.

    Args:
        line: the text of the line.
        index: its 0-based number, used when the line has no comment.

    Returns:
        The comment's first words up to a comma, such as "pulse.period".
    """
    words = line.split(None, 1)
    if len(words) < 2:
        return f"line {index + 1}"
    return words[1].split(",")[0].strip()


def exact(value: float) -> str:
    """Writes a double with every digit it needs.

    Args:
        value: the number.

    Returns:
        Its shortest text that reads back as the same double ("nan" and
        "inf" for those).
    """
    return repr(value) if math.isfinite(value) else str(value)


def random_magnitude(draw: random.Random, low: int, high: int) -> float:
    """Draws a number whose decimal exponent is uniform in [low, high].

    Args:
        draw: the file's random source.
        low: the smallest exponent.
        high: the largest exponent.

    Returns:
        A positive number, possibly subnormal for exponents below -308.
    """
    mantissa = draw.uniform(1.0, 10.0)
    return float(f"{mantissa:.15g}e{draw.randint(low, high)}")


def mutated_value(draw: random.Random, line: int, original: float, times: tuple[float, float]) -> str:
    """Draws a replacement value for one line.

    Args:
        draw: the file's random source.
        line: the 0-based line being replaced.
        original: the example's value on that line.
        times: the run's start and stop as the file gives them so far, the
            scale of the values below the time resolution.

    Returns:
        The text to write in place of the line's value. Negative and
        ordinary values are the example's value (or 1 where it is 0) scaled
        by a factor between 0.1 and 10, so that the run's span stays of the
        example's size; a huge span makes the run take time in proportion,
        which is no fault of the kinds sought here.
    """
    kind = draw.choice(["tiny", "negative", "negative tiny", "huge", "special", "zero", "sub-resolution",
                        "ordinary"])
    scaled = (original or 1.0) * 10.0 ** draw.uniform(-1.0, 1.0)
    if kind == "tiny":
        return exact(random_magnitude(draw, -323, -9))
    if kind == "negative":
        return exact(-abs(scaled))
    if kind == "negative tiny":
        return exact(-random_magnitude(draw, -323, -9))
    if kind == "huge":
        return exact(draw.choice([1.0, -1.0]) * random_magnitude(draw, 9, 308))
    if kind == "special":
        return draw.choice(["nan", "inf", "-inf", "-nan", "1e999", "-1e999"])
    if kind == "zero":
        return draw.choice(["0", "-0", "0.0"])
    if kind == "sub-resolution":
        scale = max(abs(t) for t in times if math.isfinite(t)) if any(map(math.isfinite, times)) else 1.0
        scale = scale or 1.0
        if line in START_TIME_LINES or line in TIME_LINES:
            # A few units in the last place beside one of the run's times.
            base = draw.choice(times) if all(map(math.isfinite, times)) else 0.0
            return exact(base + draw.randint(-8, 8) * EPSILON * (abs(base) or 1.0))
        # A period (or any other value) of a small share of the rounding of
        # the run's times, down to far below it.
        return exact(scale * EPSILON * random_magnitude(draw, -8, 3))
    return exact(scaled)


def value_of(line: str) -> float:
    """Reads the number a line starts with.

    Args:
        line: a line of the init file, or a value's text alone.

    Returns:
        The number, or 0.0 when the line starts with none.
    """
    words = line.split()
    try:
        return float(words[0]) if words else 0.0
    except ValueError:
        return 0.0


def mutate(lines: list[str], index: int, seed: int) -> tuple[str, list[Mutation]]:
    """Builds the mutated init file number `index` of a seed.

    Args:
        lines: the example's lines, each without its newline.
        index: the file's number; with the seed it alone decides the file.
        seed: the soak's seed.

    Returns:
        The file's text and the list of what was changed.
    """
    draw = random.Random(f"{seed}:{index}")
    value_lines = [i for i in range(len(lines)) if i != METHOD_LINE]
    other_lines = [i for i in value_lines if i not in PERIOD_LINES and i not in COUNT_LINES]
    changed = dict.fromkeys(range(len(lines)), "")
    mutations: list[Mutation] = []
    count = draw.choice([1, 1, 1, 2, 2, 3])
    for k in range(count):
        if k == 0 and draw.random() < 0.5:
            line = draw.choice(PERIOD_LINES)
        elif draw.random() < 0.05:
            line = draw.choice(COUNT_LINES)
        else:
            line = draw.choice(other_lines)

        times = (value_of(changed[0] or lines[0]), value_of(changed[1] or lines[1]))
        text = mutated_value(draw, line, value_of(lines[line]), times)
        changed[line] = text
        mutations.append(Mutation(line, line_name(lines[line], line), text))
    out = []
    for i, line in enumerate(lines):
        if changed[i]:
            rest = line.split(None, 1)
            out.append(text_with_value(changed[i], rest[1] if len(rest) > 1 else ""))
        else:
            out.append(line)
    return "\n".join(out) + "\n", mutations


def text_with_value(value: str, comment: str) -> str:
    """Writes a value line as the example lays them out.

    Args:
        value: the value's text.
        comment: the line's comment.

    Returns:
        The value, padded to ten characters, and the comment.
    """
    return f"{value:<10}{comment}"


def run_one(program: Path, folder: Path, index: int, seed: int, lines: list[str], limit: float,
            memory_mb: int) -> Outcome:
    """Writes and runs one mutated file under the time limit.

    Args:
        program: the Quenmar program.
        folder: where the file and its result are written.
        index: the file's number.
        seed: the soak's seed.
        lines: the example's lines.
        limit: seconds after which the run is killed.
        memory_mb: the address-space limit of the run in MiB, 0 for none.

    Returns:
        How the run ended. Its files are removed unless it is reported.
    """
    text, mutations = mutate(lines, index, seed)
    init = folder / f"file-{index:07d}.txt"
    result = folder / f"file-{index:07d}.plt"
    init.write_text(text)
    command = [str(program), "-f", str(init), "-r", str(result)]
    if memory_mb > 0:
        command = ["sh", "-c", f'ulimit -v {memory_mb * 1024} && exec "$0" "$@"', *command]
    began = time.monotonic()
    try:
        finished = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, timeout=limit, check=False)
        status: int | None = finished.returncode
        sanitizer = any(mark in finished.stderr for mark in SANITIZER_MARKS)
    except subprocess.TimeoutExpired:
        status = None
        sanitizer = False
    seconds = time.monotonic() - began
    result.unlink(missing_ok=True)
    outcome = Outcome(index, init, mutations, status, seconds, sanitizer)
    if not reported(outcome):
        init.unlink(missing_ok=True)
    return outcome


def reported(outcome: Outcome) -> bool:
    """Tells whether a run is one the soak reports.

    Args:
        outcome: how the run ended.

    Returns:
        True for a run past the limit, ended by a signal or with a sanitizer's
        report.
    """
    return outcome.status is None or outcome.status < 0 or outcome.sanitizer


def describe(outcome: Outcome) -> str:
    """Writes one report line.

    Args:
        outcome: a reported run.

    Returns:
        What happened, the file, and what was changed in it.
    """
    if outcome.status is None:
        what = "past the limit"
    elif outcome.status < 0:
        what = f"signal {-outcome.status}"
    else:
        what = f"a sanitizer's report, status {outcome.status},"
    changes = "; ".join(f"{m.name} = {m.text}" for m in outcome.mutations)
    return f"{what} after {outcome.seconds:.1f} s: {outcome.path} ({changes})"


def parse_arguments(argv: list[str]) -> argparse.Namespace:
    """Reads the command line.

    Args:
        argv: the arguments after the program's name.

    Returns:
        The options.
    """
    parser = argparse.ArgumentParser(description="Runs Quenmar on mutated init files and reports the runs that "
                                     "did not end within the limit.")
    parser.add_argument("--seed", type=int, required=True, help="the seed of the mutations")
    parser.add_argument("--files", type=int, required=True, help="the number of files to run")
    parser.add_argument("--first", type=int, default=0, help="the number of the first file (default 0)")
    parser.add_argument("--program", type=Path, default=REPOSITORY / "build" / "Quenmar",
                        help="the program (default build/Quenmar)")
    parser.add_argument("--limit", type=float, default=20.0, help="seconds per run (default 20)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1, help="runs at once (default: the cores)")
    parser.add_argument("--memory-mb", type=int, default=4096,
                        help="address-space limit per run in MiB, 0 for none (default 4096)")
    parser.add_argument("--folder", type=Path, help="where reported files are kept (default: a new temporary folder)")
    options = parser.parse_args(argv)
    if options.files < 0 or options.first < 0 or options.jobs < 1 or options.limit <= 0 or options.memory_mb < 0:
        parser.error("--files and --first must not be negative, --jobs and --limit must be positive")
    if not os.access(options.program, os.X_OK):
        parser.error(f"no program at {options.program}")
    return options


def main(argv: list[str]) -> int:
    """Runs the soak.

    Args:
        argv: the arguments after the program's name.

    Returns:
        The exit status: 0 when no run was reported.
    """
    options = parse_arguments(argv)
    lines = EXAMPLE.read_text().splitlines()
    folder = options.folder or Path(tempfile.mkdtemp(prefix=f"quenmar-soak-{options.seed}-"))
    folder.mkdir(parents=True, exist_ok=True)
    program = options.program.resolve()
    statuses: collections.Counter[str] = collections.Counter()
    found: list[Outcome] = []
    slowest = 0.0
    indices = range(options.first, options.first + options.files)
    with concurrent.futures.ThreadPoolExecutor(options.jobs) as pool:
        runs = [pool.submit(run_one, program, folder, i, options.seed, lines, options.limit, options.memory_mb)
                for i in indices]
        for run in concurrent.futures.as_completed(runs):
            outcome = run.result()
            statuses["past the limit" if outcome.status is None else str(outcome.status)] += 1
            slowest = max(slowest, outcome.seconds)
            if reported(outcome):
                found.append(outcome)
                print(describe(outcome), flush=True)
    summary = ", ".join(f"{status}: {count}" for status, count in sorted(statuses.items()))
    print(f"soak: seed {options.seed}, files {options.first} to {options.first + options.files - 1}: "
          f"{len(found)} reported, slowest run {slowest:.1f} s; exit statuses {summary}")
    if not found and options.folder is None:
        shutil.rmtree(folder, ignore_errors=True)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
