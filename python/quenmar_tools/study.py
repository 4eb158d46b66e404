"""scripts/study and run_study: a parameter study of Quenmar.

    scripts/study BASE_INIT --out DIR [--set NAME=VALUES]... [--sets SETS.csv]
                  [--design grid|random|lhs|sobol] [--runs N] [--seed S]
                  [--jobs N] [--scheduler ADDRESS] [--timeout SECONDS]
                  [--worker-wait SECONDS] [--plot VARIABLE] [--program PATH]
                  [--force]

The sets to run come from a grid (--set, the cartesian product, the first
--set varying slowest), from a CSV file (--sets: a header of init-file names,
one row per run) or from a drawn design of N runs over each --set
NAME=LOW~HIGH: uniform random draws (--runs N), a Latin hypercube or
scrambled Sobol' points (--design lhs|sobol). Each run gets DIR/runs/NNNNN/
with its init file (the base with the named lines replaced) and its result;
DIR/summary.csv has one row per run in the order of the sets, and
DIR/study.json records the study: its call, base, sets, program and package,
times and the runs per status. A run whose folder already holds the complete
outcome of the same init file is not run again, so the same command resumes
an interrupted study (or extends one by runs after its last); a folder that
holds another study is refused unless --force replaces it. A run's folder is
made when the run is started; a study holds a lock on DIR while it runs, and
a second study there is refused.

From Python, run_study runs the same study and returns its summary as a
DataFrame, read_summary reads the summary of a folder, and run_sets runs
given sets into a folder without a record or summary of its own, for tools
that add runs batch by batch. The command line is a thin wrapper around
run_study.

Exit status: 0 every run succeeded, 3 the study completed but runs failed
(their rows say why), 1 a failure before or around the runs (the program,
the base init file, the study folder, the cluster), 2 wrong usage (also a
folder holding another study), 128 + the signal when stopped by one (130
Ctrl-C, 143 SIGTERM, 129 SIGHUP; the summary holds the finished runs).
"""

from __future__ import annotations

import argparse
import collections
import contextvars
import csv
import datetime
import decimal
import fcntl
import gc
import hashlib
import io
import itertools
import json
import math
import numbers
import os
import random
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import warnings
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from pathlib import Path
from types import FrameType
from typing import TYPE_CHECKING, Any, NoReturn, TextIO

from . import StrPath, ToolError, scratch
from .init_files import DECIMAL, INTEGER, LONGEST_LINE, InitFile, check_value
from .layout import Entry, Layout, read_layout
from .results import read_result, summary_columns
from .runners import (INIT_NAME, RESULT_NAME, WORKER_WAIT, DaskRunner, LocalRunner, Outcome, Run, StopRequest,
                      first_line, guarded, program_problem, ran_to_its_end, run_in_folder)
from .scratch import temporary_folder
from .security import add_tls_options, tls_files_of

if TYPE_CHECKING:
    import pandas

PROGRAM_NAME = "study"
# The most runs a study takes, from a grid, draws or a CSV file: the run
# folders are numbered in five digits (runs/00000 to runs/99999), and the
# study holds each run's values and summary row in memory.
MOST_RUNS = 100_000
# The arithmetic of ranges: the precision of Python's default context (so the
# values are the ones it gives) over the widest exponents, so that a range of
# tiny or huge numbers is counted rather than overflowing.
RANGE_CONTEXT = decimal.Context(prec=28, Emax=decimal.MAX_EMAX, Emin=decimal.MIN_EMIN)
DEFAULT_PROGRAM = Path(__file__).resolve().parents[2] / "build" / "Quenmar"
RECORD_NAME = "run.json"
SUMMARY_NAME = "summary.csv"
PICTURE_NAME = "plot.png"
LOCK_NAME = "study.lock"
STUDY_RECORD_NAME = "study.json"
# The files a study writes into a run's folder, and into the study folder.
RUN_FILES = (INIT_NAME, RECORD_NAME, RESULT_NAME, "stdout.txt", "stderr.txt")
STUDY_FILES = (SUMMARY_NAME, STUDY_RECORD_NAME)
# The temporary file of a write (see write_bytes): .NAME.PID.tmp beside NAME,
# PID being the writer's process id.
TEMPORARY_FILE = re.compile(r"\.(.+)\.(\d+)\.tmp")
# A run's folder in DIR/runs: its index in five digits.
RUN_FOLDER = re.compile(r"\d{5}")
# The designs: a grid of every combination, and the drawn ones over LOW~HIGH
# ranges.
DESIGNS = ("grid", "random", "lhs", "sobol")
DRAWN = ("random", "lhs", "sobol")
# The exit status of a study that completed with failed runs.
SOME_FAILED = 3
# The closing line names at most this many failed runs.
MOST_NAMED = 10
# --jobs is at most this many runs at once per core.
JOBS_PER_CORE = 4
# The longest wait for the program's check on the base init file.
CHECK_SECONDS = 60.0
# The signals that stop a study: it ends its programs, writes the summary of
# the finished runs and ends with 128 + the signal's number.
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# The command line that started the study, for its record; unset for a call
# from Python, which is recorded as the call.
CALL: contextvars.ContextVar[str | None] = contextvars.ContextVar("CALL", default=None)

# The sets of a study: the varied entries and, per run, their value texts in
# the same order.
Sets = tuple[list[Entry], list[list[str]]]
# A run's summary row: its text under each column of summary.csv.
Row = dict[str, str]
# A setting of a grid or design: its text for refusals (NAME=VALUES), the
# name, and the values: a text as --set takes it, or the value texts given
# from Python.
Setting = tuple[str, str, "str | list[str]"]


class Parser(argparse.ArgumentParser):
    """An argument parser whose usage errors are ToolErrors."""

    def error(self, message: str) -> NoReturn:
        """Raises ToolError(message, 2) instead of printing and exiting."""
        raise ToolError(message, 2)


def parse_arguments(argv: Sequence[str], prog: str = "scripts/study") -> argparse.Namespace:
    """The options of scripts/study.

    Args:
        argv: the command line after the program's name.
        prog: the command's name in its usage.

    Returns:
        base, out, grid (the --set texts), sets, design, runs, seed, jobs,
        scheduler, tls_ca_file, tls_cert, tls_key, timeout, worker_wait,
        plot, program and force; None for an option not given (grid: [],
        force: False).

    Raises:
        ToolError: status 2 for wrong usage.
    """
    parser = Parser(prog=prog, description="Runs Quenmar over a set of parameter values.")
    parser.add_argument("base", metavar="BASE_INIT", help="the base init file")
    parser.add_argument("--out", required=True, metavar="DIR", help="the study folder")
    parser.add_argument("--set", action="append", default=[], metavar="NAME=VALUES", dest="grid",
                        help="a comma list, FROM:TO:STEP, or LOW~HIGH with --runs")
    parser.add_argument("--sets", metavar="SETS.csv", help="a CSV file: a header of names, a row per run")
    parser.add_argument("--design", choices=DESIGNS,
                        help="grid (the default), or N runs over the LOW~HIGH ranges: random (the default with "
                             "--runs), lhs (Latin hypercube) or sobol (scrambled Sobol' points)")
    parser.add_argument("--runs", type=int, metavar="N", help="the number of runs of a drawn design")
    parser.add_argument("--seed", type=int, metavar="S", help="the seed of a drawn design (default 0)")
    parser.add_argument("--jobs", type=int, metavar="N", help="local runs at once (default: the cores)")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="a Dask scheduler, tcp://HOST:PORT or tls://HOST:PORT")
    add_tls_options(parser)
    parser.add_argument("--timeout", type=float, metavar="SECONDS",
                        help="the most seconds a run may take; a run past it is killed (default: no limit)")
    parser.add_argument("--worker-wait", type=float, metavar="SECONDS",
                        help=f"with --scheduler: how long the study waits for a worker when the cluster has none "
                             f"(default {WORKER_WAIT:g})")
    parser.add_argument("--plot", metavar="VARIABLE", help="a variable over time, or a summary column")
    parser.add_argument("--program", metavar="PATH", help=f"the program (default {DEFAULT_PROGRAM})")
    parser.add_argument("--force", action="store_true",
                        help="replace another study held in DIR (its runs, summary and picture are removed first)")
    return parser.parse_args(argv)


def check_command_line(arguments: argparse.Namespace) -> None:
    """Refuses options of the command line that go only with others.

    Raises:
        ToolError: status 2 for --seed without --runs, or --worker-wait
            without --scheduler.
    """
    if arguments.seed is not None and arguments.runs is None:
        raise ToolError("--seed goes with --runs", 2)
    if arguments.worker_wait is not None and not arguments.scheduler:
        raise ToolError("--worker-wait goes with --scheduler", 2)


# ---------------------------------------------------------------------------
# The sets

def split_setting(setting: str) -> tuple[str, str]:
    """The name (stripped) and the values text of NAME=VALUES.

    Raises:
        ToolError: status 2 when there is no "=" or no name.
    """
    name, equals, values = setting.partition("=")
    if not equals or not name:
        raise ToolError(f"--set {setting!r} is not NAME=VALUES", 2)
    return name.strip(), values


def decimal_of(text: str, what: str) -> decimal.Decimal:
    """A decimal number text (blanks around it allowed) as an exact Decimal.

    Args:
        text: the number.
        what: what the refusal names the text as.

    Returns:
        Its value.

    Raises:
        ToolError: status 2 when the text is not a decimal number, or its
            exponent is beyond any that decimal arithmetic holds.
    """
    text = text.strip()
    if not DECIMAL.fullmatch(text):
        raise ToolError(f"{what} {text!r} is not a number", 2)
    try:
        return decimal.Decimal(text)
    except decimal.InvalidOperation:
        raise ToolError(f"{what} {text!r} is out of range", 2) from None


def range_parts(entry: Entry, text: str) -> tuple[decimal.Decimal, decimal.Decimal, int]:
    """FROM and STEP of FROM:TO:STEP and the number of its values, counted
    by arithmetic before any value is made.

    Args:
        entry: the line the values are for.
        text: FROM:TO:STEP.

    Returns:
        FROM, STEP and the number of values from FROM on (0 when the step
        leads away from TO).

    Raises:
        ToolError: status 2 when a part is not a number, the step is 0, a
            part is not whole on an integer line, the numbers are too far
            apart to divide, or there would be more than MOST_RUNS values
            (the refusal names the number).
    """
    parts = text.split(":")
    what = f"range {text!r} of {entry.name}"
    start, stop, step = (decimal_of(part, what + ": value") for part in parts)
    if step == 0:
        raise ToolError(f"{what}: the step is 0", 2)
    if entry.kind == "integer" and not all(INTEGER.fullmatch(part.strip()) for part in parts):
        raise ToolError(f"{what}: {entry.name} is an integer line", 2)
    try:
        quotient = RANGE_CONTEXT.divide(RANGE_CONTEXT.subtract(stop, start), step)
    except decimal.DecimalException:
        raise ToolError(f"{what}: its numbers are too far apart to count its values", 2) from None
    if quotient < 0:
        return start, step, 0
    if quotient >= MOST_RUNS:
        # A quotient of more digits than the precision is only known roughly.
        number = str(int(quotient) + 1) if quotient.adjusted() < RANGE_CONTEXT.prec else f"about {quotient:.0E}"
        raise ToolError(f"{what} holds more than the {MOST_RUNS} runs a study takes: {number} values", 2)
    return start, step, int(quotient) + 1


def range_values(entry: Entry, text: str) -> list[str]:
    """The values of FROM:TO:STEP, both ends included when the step reaches
    them, computed in decimal arithmetic (0.1 steps reach their end).

    Args:
        entry: the line the values are for.
        text: FROM:TO:STEP.

    Returns:
        The value texts from FROM on (none when the step leads away from TO).

    Raises:
        ToolError: status 2 for a range refused by range_parts, or one whose
            values are beyond any that decimal arithmetic holds.
    """
    start, step, count = range_parts(entry, text)
    try:
        with decimal.localcontext(RANGE_CONTEXT):
            return [decimal_text(start + k * step) for k in range(count)]
    except decimal.DecimalException:
        raise ToolError(f"range {text!r} of {entry.name}: its values are out of range", 2) from None


def decimal_text(value: decimal.Decimal) -> str:
    """A value of a range as plain decimal text: 0.5 rather than 0.50, 100
    rather than 1E+2 (the exponent form only where the plain one is long).

    Args:
        value: the value.

    Returns:
        Its text, at most 24 characters in the plain form.
    """
    value = value.normalize()
    # The plain form of a number of 24 or more digits before or after the
    # point is longer than 24 characters (and is not made at all).
    if abs(value.adjusted()) < 24:
        text = format(value, "f")
        if len(text) <= 24:
            return text
    return format(value, "e")


def settings_of(grid: Sequence[str] | Mapping[str, Any]) -> list[Setting]:
    """The settings of --set texts, or of a mapping given from Python.

    Args:
        grid: the --set texts NAME=VALUES, or a mapping NAME -> values: a
            text as --set takes it, a sequence of values, or one value.

    Returns:
        Per setting, its text for refusals, its name and its values (the
        text, or the value texts of a sequence or single value).

    Raises:
        ToolError: status 2 for a text that is not NAME=VALUES.
    """
    if isinstance(grid, str):
        grid = [grid]
    if not isinstance(grid, Mapping):
        return [(setting, *split_setting(setting)) for setting in grid]
    settings: list[Setting] = []
    for name, values in grid.items():
        if isinstance(values, str):
            settings.append((f"{name}={values}", str(name), values))
            continue
        texts = [value_text(value) for value in values] if isinstance(values, Iterable) else [value_text(values)]
        settings.append((f"{name}={','.join(texts)}", str(name), texts))
    return settings


def value_text(value: Any) -> str:
    """A value given from Python as the text of an init-file line: a text as
    it is, a whole number in digits (also a float that holds one exactly, as
    a DataFrame's column of floats holds 1 as 1.0, so that both give the
    same run), another number as Python's shortest repr of its float (which
    check_value then checks)."""
    if isinstance(value, str) or isinstance(value, bool):
        return str(value)
    if isinstance(value, numbers.Integral):
        return str(int(value))
    if isinstance(value, numbers.Real):
        number = float(value)
        return str(int(number)) if number.is_integer() and abs(number) < 2 ** 53 else repr(number)
    return str(value)


def grid_setting(layout: Layout, setting: Setting) -> tuple[Entry, str | list[str]]:
    """The entry and the values of one setting of a grid.

    Raises:
        ToolError: status 2 for an unknown name, or a LOW~HIGH range.
    """
    text, name, values = setting
    entry = layout.entry(name)
    if isinstance(values, str) and "~" in values:
        raise ToolError(f"--set {text!r}: a LOW~HIGH range needs --runs N", 2)
    return entry, values


def is_range(entry: Entry, text: str) -> bool:
    """Whether a values text is FROM:TO:STEP (on a line other than a string
    line) rather than a comma list."""
    return entry.kind != "string" and text.count(":") == 2


def value_count(entry: Entry, values: str | list[str]) -> int:
    """The number of values of a setting, counted without making them.

    Raises:
        ToolError: status 2 for a range refused by range_parts.
    """
    if not isinstance(values, str):
        return len(values)
    if is_range(entry, values):
        return range_parts(entry, values)[2]
    return 0 if values.strip() == "" else values.count(",") + 1


def setting_values(entry: Entry, setting: str, values: str | list[str]) -> list[str]:
    """The checked values of one setting of a grid, which gives at least one
    value.

    Args:
        entry: the named entry.
        setting: the setting's text, NAME=VALUES, for the refusals.
        values: FROM:TO:STEP (not on a string line), V1,V2,..., or the
            value texts given from Python.

    Returns:
        The value texts, checked by check_value.

    Raises:
        ToolError: status 2 for a range refused by range_values, an empty
            value in the list, or a value that does not suit the line.
    """
    if isinstance(values, str) and is_range(entry, values):
        texts = range_values(entry, values)
    else:
        texts = values.split(",") if isinstance(values, str) else values
        if any(value.strip() == "" for value in texts):
            raise ToolError(f"--set {setting!r}: an empty value in the list", 2)
    return [check_value(entry, value) for value in texts]


def grid_sets(layout: Layout, settings: Sequence[str] | Mapping[str, Any]) -> Sets:
    """The sets of a grid: the cartesian product of every setting's values,
    the first varying slowest. The number of runs is known from the
    settings before any value is made.

    Args:
        layout: the program's layout.
        settings: the --set texts, NAME=VALUES, or a mapping (see
            settings_of).

    Returns:
        The varied entries and, per run, their value texts in that order.

    Raises:
        ToolError: status 2 for a bad setting (see grid_setting, value_count
            and setting_values), a name set twice, a setting without values,
            or more than MOST_RUNS runs (the refusal names each setting's
            number of values).
    """
    parsed = settings_of(settings)
    entries, values, sizes = [], [], []
    for setting in parsed:
        entry, given = grid_setting(layout, setting)
        if entry in entries:
            raise ToolError(f"{entry.name} is set twice", 2)
        size = value_count(entry, given)
        if size == 0:
            raise ToolError(f"--set {setting[0]!r} gives no values: the grid is empty", 2)
        entries.append(entry)
        values.append(given)
        sizes.append(size)
    total = math.prod(sizes)
    if total > MOST_RUNS:
        counts = ", ".join(f"{entry.name}: {size} values" for entry, size in zip(entries, sizes))
        raise ToolError(f"the grid holds {total} runs, more than the {MOST_RUNS} a study takes ({counts})", 2)
    lists = [setting_values(entry, setting[0], given) for entry, setting, given in zip(entries, parsed, values)]
    return entries, [list(row) for row in itertools.product(*lists)]


def design_ranges(layout: Layout, settings: Sequence[str] | Mapping[str, Any]) -> list[tuple[Entry, float, float]]:
    """The LOW~HIGH range of each setting of a drawn design.

    Args:
        layout: the program's layout.
        settings: the --set texts NAME=LOW~HIGH, or a mapping NAME ->
            "LOW~HIGH" or (LOW, HIGH).

    Returns:
        Per setting, its entry, LOW and HIGH.

    Raises:
        ToolError: status 2 for an unknown name, a setting that is not
            NAME=LOW~HIGH, a string line, LOW or HIGH that does not suit the
            line, LOW above HIGH, or a name set twice.
    """
    ranges: list[tuple[Entry, float, float]] = []
    for text, name, values in settings_of(settings):
        entry = layout.entry(name)
        if isinstance(values, str):
            low_text, tilde, high_text = values.partition("~")
        else:
            low_text, high_text = (values + ["", ""])[:2]
            tilde = "~" if len(values) == 2 else ""
        if not tilde:
            raise ToolError(f"--set {text!r}: with --runs, each --set is NAME=LOW~HIGH", 2)
        if entry.kind == "string":
            raise ToolError(f"--set {text!r}: {name} is a string line, it has no range", 2)
        low = float(check_value(entry, low_text))
        high = float(check_value(entry, high_text))
        if low > high:
            raise ToolError(f"--set {text!r}: LOW is above HIGH", 2)
        if any(entry is taken for taken, _, _ in ranges):
            raise ToolError(f"{entry.name} is set twice", 2)
        ranges.append((entry, low, high))
    return ranges


def random_sets(layout: Layout, settings: Sequence[str] | Mapping[str, Any], runs: int, seed: int) -> Sets:
    """The sets of uniform random draws, the same for the same seed.

    Args:
        layout: the program's layout.
        settings: the --set texts, NAME=LOW~HIGH, none of a string line (or
            a mapping, see design_ranges).
        runs: the number of draws.
        seed: the seed of the draws.

    Returns:
        The varied entries and, per run, their value texts in that order.
        An integer line's draws are whole numbers.

    Raises:
        ToolError: status 2 for runs outside 1..MOST_RUNS, or a refusal of
            design_ranges.
    """
    return drawn_sets(layout, settings, runs, seed, "random")


def drawn_sets(layout: Layout, settings: Sequence[str] | Mapping[str, Any], runs: int, seed: int,
               design: str) -> Sets:
    """The sets of a drawn design, scaled to each setting's LOW~HIGH range;
    the same seed gives the same sets.

    "random" draws each value uniformly (Python's random.Random, a run
    after the other, as the study tool always has); "lhs" is a Latin
    hypercube and "sobol" scrambled Sobol' points, both of
    scipy.stats.qmc. On an integer line, a point u in [0, 1) of those two
    becomes LOW + floor(u (HIGH - LOW + 1)), so that the strata of a Latin
    hypercube stay strata of whole numbers.

    Args:
        layout: the program's layout.
        settings: the --set texts NAME=LOW~HIGH (or a mapping, see
            design_ranges).
        runs: the number of runs.
        seed: the seed; 0 or more for lhs and sobol.
        design: "random", "lhs" or "sobol".

    Returns:
        The varied entries and, per run, their value texts in that order.

    Raises:
        ToolError: status 2 for runs outside 1..MOST_RUNS, a negative seed
            of lhs or sobol, or a refusal of design_ranges.
    """
    if not 1 <= runs <= MOST_RUNS:
        raise ToolError(f"--runs {runs}: give 1 to {MOST_RUNS} runs", 2)
    ranges = design_ranges(layout, settings)
    entries = [entry for entry, _, _ in ranges]
    if design == "random":
        draws = random.Random(seed)
        sets = []
        for _ in range(runs):
            row = []
            for entry, low, high in ranges:
                if entry.kind == "integer":
                    row.append(str(draws.randint(int(low), int(high))))
                else:
                    row.append(repr(draws.uniform(low, high)))
            sets.append(row)
        return entries, sets
    if seed < 0:
        raise ToolError(f"--seed {seed}: give 0 or more for --design {design}", 2)
    return entries, [[scaled(entry, low, high, u) for (entry, low, high), u in zip(ranges, point)]
                     for point in unit_points(design, runs, len(ranges), seed)]


def unit_points(design: str, runs: int, dimensions: int, seed: int) -> list[list[float]]:
    """The points of a Latin hypercube ("lhs") or of scrambled Sobol'
    points ("sobol") in the unit cube, from scipy.stats.qmc.

    A Sobol' design is balanced only for a power of two of points: for
    another number, one line on standard error names the nearest power
    (scipy's own warning is left out).

    Args:
        design: "lhs" or "sobol".
        runs: the number of points.
        dimensions: the number of coordinates of each point.
        seed: the seed of the scrambling and permutations.

    Returns:
        The points, each a list of coordinates in [0, 1).
    """
    from scipy.stats import qmc

    if design == "lhs":
        return qmc.LatinHypercube(d=dimensions, seed=seed).random(runs).tolist()
    if runs & (runs - 1):
        print(f"{PROGRAM_NAME}: warning: a Sobol' design is balanced only for a power of two of runs; "
              f"the nearest to {runs} is {nearest_powers(runs)}", file=sys.stderr)
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message=".*balance properties of Sobol' points")
        return qmc.Sobol(d=dimensions, scramble=True, seed=seed).random(runs).tolist()


def nearest_powers(number: int) -> str:
    """The power of two nearest to a number above 0 ("64 or 128" when two
    are as near)."""
    below = 1 << (number.bit_length() - 1)
    above = below << 1
    if number - below == above - number:
        return f"{below} or {above}"
    return str(below if number - below < above - number else above)


def scaled(entry: Entry, low: float, high: float, unit: float) -> str:
    """The value text of a point's coordinate in [0, 1) on the range LOW to
    HIGH: a whole number on an integer line (see drawn_sets), otherwise the
    float's shortest repr, never beyond HIGH."""
    if entry.kind == "integer":
        return str(min(int(high), int(low) + math.floor(unit * (int(high) - int(low) + 1))))
    return repr(min(high, low + unit * (high - low)))


def csv_sets(layout: Layout, path: StrPath) -> Sets:
    """The sets of a CSV file: a header of init-file names, then one row of
    values per run (blank rows skipped), each row checked as it is read.

    Args:
        layout: the program's layout.
        path: the CSV file (UTF-8, a byte order mark allowed).

    Returns:
        The varied entries and, per run, their value texts in that order.

    Raises:
        ToolError: status 1 when the file cannot be read; status 2 when it
            is not UTF-8 CSV, has a line longer than LONGEST_LINE, has no
            header, names an unknown entry or one twice, has a row of another
            length or a value that does not suit its line, no rows below the
            header, or more than MOST_RUNS.
    """
    try:
        with open(path, newline="", encoding="utf-8-sig") as file:
            rows = (row for row in csv.reader(bounded_lines(file, path)) if any(cell.strip() for cell in row))
            header_row = next(rows, None)
            if header_row is None:
                raise ToolError(f"{path}: no header line", 2)
            header = [cell.strip() for cell in header_row]
            entries = [layout.entry(name) for name in header]
            if len(set(header)) != len(header):
                raise ToolError(f"{path}: a name appears twice in the header", 2)
            sets = []
            for number, row in enumerate(rows, start=2):
                if len(sets) == MOST_RUNS:
                    raise ToolError(f"{path}: holds more than the {MOST_RUNS} runs a study takes", 2)
                if len(row) != len(header):
                    raise ToolError(f"{path}: row {number} holds {len(row)} values, the header {len(header)} names",
                                    2)
                sets.append([check_value(entry, cell) for entry, cell in zip(entries, row)])
    except OSError as error:
        raise ToolError(f"{path}: cannot be read ({error.strerror})")
    except (UnicodeDecodeError, csv.Error) as error:
        raise ToolError(f"{path}: cannot be read as CSV ({error})", 2)
    if not sets:
        raise ToolError(f"{path}: no runs below the header: the study is empty", 2)
    return entries, sets


def bounded_lines(file: TextIO, path: StrPath) -> Iterator[str]:
    """The lines of a text file, each read only as far as LONGEST_LINE
    characters.

    Raises:
        ToolError: status 2 for a line longer than LONGEST_LINE.
    """
    for number in itertools.count(1):
        line = file.readline(LONGEST_LINE + 2)
        if not line:
            return
        if len(line.rstrip("\r\n")) > LONGEST_LINE:
            raise ToolError(f"{path}: line {number} is longer than {LONGEST_LINE} characters", 2)
        yield line


def data_sets(layout: Layout, sets: StrPath | pandas.DataFrame | Sequence[Mapping[str, Any]]) -> Sets:
    """The sets of a CSV file, a DataFrame (a column per name, a row per run)
    or a sequence of mappings NAME -> value (each naming the same entries).

    Args:
        layout: the program's layout.
        sets: the CSV file's path (see csv_sets), the DataFrame or the
            mappings; values as value_text writes them.

    Returns:
        The varied entries and, per run, their value texts in that order.

    Raises:
        ToolError: status 2 for an unknown name or one twice, a set naming
            other entries than the first, a value that does not suit its
            line, no sets, or more than MOST_RUNS; as csv_sets does for a
            file.
    """
    if isinstance(sets, (str, os.PathLike)):
        return csv_sets(layout, sets)
    import pandas

    if isinstance(sets, pandas.DataFrame):
        names = [str(name) for name in sets.columns]
        rows: Iterable[Sequence[Any]] = sets.itertuples(index=False, name=None)
    else:
        if not isinstance(sets, Sequence) or not all(isinstance(row, Mapping) for row in sets):
            raise ToolError("sets: give a CSV file, a DataFrame or a sequence of mappings NAME -> value", 2)
        names = [str(name) for name in sets[0]] if sets else []
        rows = (mapping_row(names, number, row) for number, row in enumerate(sets))
    entries = [layout.entry(name) for name in names]
    if len(set(names)) != len(names):
        raise ToolError("sets: a name appears twice", 2)
    if len(sets) > MOST_RUNS:
        raise ToolError(f"sets: {len(sets)} sets, more than the {MOST_RUNS} runs a study takes", 2)
    checked = [[check_value(entry, value_text(value)) for entry, value in zip(entries, row)] for row in rows]
    if not checked or not entries:
        raise ToolError("sets: no runs: the study is empty", 2)
    return entries, checked


def mapping_row(names: Sequence[str], number: int, row: Mapping[str, Any]) -> list[Any]:
    """The values of a set given as a mapping, in the order of names.

    Raises:
        ToolError: status 2 when it names other entries than names.
    """
    if sorted(map(str, row)) != sorted(names):
        raise ToolError(f"sets: set {number} names {', '.join(map(str, row))}; the first names {', '.join(names)}",
                        2)
    return [row[name] for name in names]


def chosen_sets(layout: Layout, grid: Sequence[str] | Mapping[str, Any] | None,
                sets: StrPath | pandas.DataFrame | Sequence[Mapping[str, Any]] | None, runs: int | None, seed: int,
                design: str | None) -> tuple[str, Sets]:
    """The design and the sets of the study asked for: from given sets, or a
    grid, or drawn (random, lhs, sobol) from the ranges of the settings.

    Args:
        layout: the program's layout.
        grid: the settings (see settings_of), or None.
        sets: the sets (see data_sets), or None.
        runs: the number of drawn runs, or None.
        seed: the seed of drawn runs.
        design: "grid", "random", "lhs", "sobol", or None: random with
            runs, a grid without.

    Returns:
        The design ("sets" for given sets), the varied entries and, per
        run, their value texts in that order.

    Raises:
        ToolError: status 2 for choices that do not go together, no sets,
            an unknown design, or a refusal of data_sets, grid_sets or
            drawn_sets; status 1 when a sets file cannot be read.
    """
    if design is not None and design not in DESIGNS:
        raise ToolError(f"--design {design!r}: give one of {', '.join(DESIGNS)}", 2)
    if sets is not None:
        if grid or runs is not None or design is not None:
            raise ToolError("--sets takes the runs from its file; give no --set, --runs or --design with it", 2)
        return "sets", data_sets(layout, sets)
    if not grid:
        raise ToolError("no runs: give --set NAME=VALUES or --sets SETS.csv", 2)
    if design is None:
        design = "grid" if runs is None else "random"
    if design == "grid":
        if runs is not None:
            raise ToolError("--runs goes with --design random, lhs or sobol, not with a grid", 2)
        return design, grid_sets(layout, grid)
    if runs is None:
        raise ToolError(f"--design {design} needs --runs N", 2)
    if isinstance(runs, bool) or not isinstance(runs, numbers.Integral):
        raise ToolError(f"runs {runs!r}: give a whole number", 2)
    if isinstance(seed, bool) or not isinstance(seed, numbers.Integral):
        raise ToolError(f"seed {seed!r}: give a whole number", 2)
    return design, drawn_sets(layout, grid, int(runs), int(seed), design)


# ---------------------------------------------------------------------------
# The program and the base

def zero_span(base: InitFile, layout: Layout) -> str:
    """The base with its stop time at its start: a quick run that the program
    refuses exactly when it refuses the base.

    Args:
        base: the base init file.
        layout: the program's layout.

    Returns:
        The text of the init file, the stop line holding the start's number
        (1 or 0 for a start line reading true or false, 0 when it holds no
        number).
    """
    start_line = base.lines[layout.entry("start").number - 1]
    token = start_line.split()[0] if start_line.split() else ""
    start = "1" if "true" in start_line else "0" if "false" in start_line else token
    if not DECIMAL.match(start):
        start = "0"
    return base.with_values([(layout.entry("stop"), DECIMAL.match(start).group(0))])


def check_base(program: str, base: InitFile, layout: Layout, base_path: StrPath,
               wait: float = CHECK_SECONDS) -> list[str]:
    """Runs the base for a zero span in a temporary folder.

    Args:
        program: the path of Quenmar.
        base: the base init file.
        layout: the program's layout.
        base_path: what the refusal names as the base.
        wait: the most seconds the run may take.

    Returns:
        The variables of the result, time left out.

    Raises:
        ToolError: status 1 when the program does not end within wait
            seconds, or refuses the base (writes no readable result, or ends
            with status 254 or 255).
    """
    with temporary_folder("quenmar-check-") as folder:
        write_text(Path(folder) / INIT_NAME, zero_span(base, layout))
        outcome = run_in_folder(program, folder, [], wait)
        if outcome["timed_out"]:
            raise ToolError(f"{program} gave no answer within {wait:g} s on the base init file {base_path} "
                            "(a run of zero span); it was killed")
        if outcome["rows"] is None or outcome["status"] in (255, 254):
            why = outcome["message"] or f"exit status {outcome['status']}"
            raise ToolError(f"the program refuses the base init file {base_path}: {why}")
        return read_result(Path(folder) / RESULT_NAME).variables


# ---------------------------------------------------------------------------
# The study folder

def write_bytes(path: StrPath, data: bytes) -> None:
    """Writes a file whole or not at all: a temporary file renamed into place,
    removed again when the write fails or is interrupted (a process killed
    meanwhile leaves it: see remove_leftovers).

    Raises:
        OSError: when the file cannot be written.
    """
    path = Path(path)
    temporary = path.with_name(f".{path.name}.{os.getpid()}.tmp")
    try:
        with open(temporary, "wb") as file:
            file.write(data)
        os.replace(temporary, path)
    except BaseException:
        try:
            temporary.unlink(missing_ok=True)
        except OSError:
            pass
        raise


def process_exists(pid: int) -> bool:
    """Whether a process of that id runs (or cannot be told not to)."""
    if pid <= 0:
        return True
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:
        return True
    return True


def remove_leftovers(folder: Path, names: Iterable[str], every: bool) -> None:
    """Removes the temporary files that writes of the named files left in a
    folder (see write_bytes): those of a process killed while it wrote.

    Args:
        folder: the folder.
        names: the files whose writes to look for.
        every: whether to remove every one, as a study does in a folder it
            holds the lock of, where no other write goes on; else only those
            of processes that no longer run.
    """
    names = set(names)
    try:
        with os.scandir(folder) as entries:
            found = [(entry, TEMPORARY_FILE.fullmatch(entry.name)) for entry in entries]
    except OSError:
        return
    for entry, match in found:
        if match is None or match.group(1) not in names or not entry.is_file(follow_symlinks=False):
            continue
        if every or not process_exists(int(match.group(2))):
            try:
                os.unlink(entry.path)
            except OSError:
                pass


def write_text(path: StrPath, text: str) -> None:
    """Writes a text as UTF-8 whole or not at all (see write_bytes), bytes of
    other text kept as they were read.

    Raises:
        OSError: when the file cannot be written.
    """
    write_bytes(path, text.encode("utf-8", errors="surrogateescape"))


def digest(data: bytes) -> str:
    """The SHA-256 digest of the bytes in hexadecimal."""
    return hashlib.sha256(data).hexdigest()


def run_folder(out: StrPath, index: int) -> Path:
    """The folder of run index in the study folder out: out/runs/NNNNN."""
    return Path(out) / "runs" / f"{index:05d}"


def earlier_outcome(folder: Path, init_digest: str, program: str) -> dict[str, Any] | None:
    """The recorded outcome of this run when its folder holds the complete
    outcome of the same init file and program.

    Args:
        folder: the run's folder.
        init_digest: the digest of the run's init file.
        program: the path of Quenmar.

    Returns:
        The record of run.json, or None when it is missing or unreadable, or
        records another init file or program, or a run ended by a signal
        (recorded by an earlier version of the tool), or the init file or
        result in the folder is not the one it records.
    """
    try:
        record: dict[str, Any] = json.loads((folder / RECORD_NAME).read_text(encoding="utf-8"))
        if record["init_sha256"] != init_digest or record["program"] != program:
            return None
        if not isinstance(record["status"], int) or record["status"] < 0:
            return None
        if digest((folder / INIT_NAME).read_bytes()) != init_digest:
            return None
        if record["result_sha256"] is not None:
            data = (folder / RESULT_NAME).read_bytes()
            if len(data) != record["result_size"] or digest(data) != record["result_sha256"]:
                return None
        return record
    except (OSError, ValueError, KeyError, TypeError):
        return None


def prepare_run(folder: Path, init_text: str, locked: bool = False) -> None:
    """A clean folder with the run's init file: nothing of an earlier run of
    other values can be taken for this run's outcome, and no temporary file
    of a write that was killed is left (see remove_leftovers).

    Args:
        folder: the run's folder, made if missing.
        init_text: the run's init file.
        locked: whether the folder is a run of a study that holds the study
            folder's lock: every such temporary file is removed then, else
            only those of processes that no longer run.

    Raises:
        OSError: when the folder cannot be made or written.
    """
    folder.mkdir(parents=True, exist_ok=True)
    remove_leftovers(folder, RUN_FILES, locked)
    for name in (RECORD_NAME, RESULT_NAME, "stdout.txt", "stderr.txt"):
        (folder / name).unlink(missing_ok=True)
    write_text(folder / INIT_NAME, init_text)


def record_outcome(folder: Path, outcome: Outcome, init_digest: str, program: str) -> dict[str, Any]:
    """Keeps a finished run: its output, its result (sent by a worker), and
    last, for a run that the program ended by itself (see ran_to_its_end),
    the record that marks the run as complete. A run ended by a signal or at
    its time limit gets no record: the next study runs it again.

    Args:
        folder: the run's folder.
        outcome: what the runner yielded for the run (no "error").
        init_digest: the digest of the run's init file.
        program: the path of Quenmar.

    Returns:
        The record, written to run.json for a complete run.

    Raises:
        OSError: when a file cannot be written.
    """
    for name, data in (("stdout.txt", outcome["stdout"]), ("stderr.txt", outcome["stderr"])):
        if data:
            write_bytes(folder / name, data)
    if outcome.get("result") is not None:
        write_bytes(folder / RESULT_NAME, outcome["result"])
    record = {key: outcome[key] for key in ("status", "message", "seconds", "rows", "summary",
                                            "result_size", "result_sha256")}
    record["init_sha256"] = init_digest
    record["program"] = program
    if ran_to_its_end(outcome):
        write_text(folder / RECORD_NAME, json.dumps(record, indent=1, sort_keys=True) + "\n")
    return record


def summary_row(index: int, entries: Sequence[Entry], values: Sequence[str], record: Mapping[str, Any],
                variables: Sequence[str]) -> Row:
    """A run's row of the summary.

    Args:
        index: the run's index.
        entries: the varied entries.
        values: the run's value texts, in the order of entries.
        record: the run's record or outcome, or {"error": why} for a run
            that was not run.
        variables: the result's variables.

    Returns:
        The texts under run, each varied name, status, message, rows,
        seconds and each summary column; for a run not run, the message says
        why and status, rows, seconds and the summary columns are empty.
    """
    row = {"run": str(index)}
    for entry, value in zip(entries, values):
        row[entry.name] = value
    if "error" in record:
        row.update(status="", message=f"not run: {record['error']}", rows="", seconds="")
        row.update({column: "" for column in summary_columns(variables)})
        return row
    row["status"] = str(record["status"])
    row["message"] = record["message"]
    row["rows"] = "" if record["rows"] is None else str(record["rows"])
    row["seconds"] = f"{record['seconds']:.3f}"
    for column in summary_columns(variables):
        row[column] = record["summary"].get(column, "")
    return row


def write_summary(out: StrPath, entries: Sequence[Entry], variables: Sequence[str], rows: Mapping[int, Row]) -> None:
    """Writes out/summary.csv whole: the header, then the rows in the order of
    their runs.

    Args:
        out: the study folder.
        entries: the varied entries.
        variables: the result's variables.
        rows: the rows of the finished runs by run index.

    Raises:
        OSError: when the file cannot be written.
    """
    write_text(Path(out) / SUMMARY_NAME, summary_text(entries, variables, rows))


def summary_text(entries: Sequence[Entry], variables: Sequence[str], rows: Mapping[int, Row]) -> str:
    """The CSV text of a summary: the header, then the rows in the order of
    their runs.

    Args:
        entries: the varied entries.
        variables: the result's variables.
        rows: the rows of the finished runs by run index.

    Returns:
        The text, lines ended by a newline.
    """
    columns = ["run"] + [entry.name for entry in entries] + ["status", "message", "rows", "seconds"]
    columns += summary_columns(variables)
    text = io.StringIO()
    writer = csv.DictWriter(text, fieldnames=columns, lineterminator="\n")
    writer.writeheader()
    for index in sorted(rows):
        writer.writerow(rows[index])
    return text.getvalue()


def check_not_in_use(out: Path) -> None:
    """Refuses a study folder that another study holds, as lock_study does,
    without making or writing anything: the lock file, when there is one, is
    locked and at once let go.

    Raises:
        ToolError: status 1 when another study holds the lock.
    """
    try:
        descriptor = os.open(out / LOCK_NAME, os.O_RDWR)
    except OSError:  # no lock file, or none that can be opened: lock_study says why
        return
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        process, _, host = os.pread(descriptor, 300, 0).decode(errors="replace").strip().partition(" ")
        raise in_use(out, process, host)
    except OSError:
        pass
    finally:
        os.close(descriptor)


def in_use(out: Path, process: str, host: str) -> ToolError:
    """The refusal of a folder that another study holds, naming its process
    and host."""
    return ToolError(f"{out} is in use by another study (process {process or 'unknown'}"
                     f"{f' on {host}' if host else ''}); wait for it to end or stop it first")


def lock_study(out: Path) -> int:
    """Takes the study folder's lock (a lock on DIR/study.lock, released
    when this process and the workers it starts are gone, also by a crash)
    and writes this process's id and host into the file.

    Args:
        out: the study folder.

    Returns:
        The lock file's descriptor, which holds the lock until it is closed.

    Raises:
        ToolError: status 1 when another study holds the lock (naming its
            process and host), or the lock file cannot be opened or locked.
    """
    path = out / LOCK_NAME
    try:
        descriptor = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
    except OSError as error:
        raise ToolError(f"{path}: cannot be opened ({error.strerror})")
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        process, _, host = os.pread(descriptor, 300, 0).decode(errors="replace").strip().partition(" ")
        os.close(descriptor)
        raise in_use(out, process, host)
    except OSError as error:
        os.close(descriptor)
        raise ToolError(f"{path}: cannot be locked ({error.strerror})")
    os.ftruncate(descriptor, 0)
    os.pwrite(descriptor, f"{os.getpid()} {socket.gethostname()}\n".encode(), 0)
    return descriptor


class StudyRuns:
    """The runs of a study, made one by one as the runner takes them: a run
    recorded complete by an earlier study of the same values is taken over
    (its row kept, not run), any other gets a clean folder with its init file
    only when the runner takes it. What is kept per run is its summary row,
    and the values and digest of the runs taken and not yet finished.

    Attributes:
        rows: the summary rows by run index, of the runs taken over and (as
            finish adds them) of those that finished.
        waiting: the values and init file's digest of each run taken and not
            yet finished, by index.
        earlier: the number of runs taken over from an earlier study.
        failure: the error of a run's folder that could not be prepared,
            which ends the runs; None while there is none.
        progress: the progress bar the runs taken over are counted on, once
            there is one.
        stopped_by: the signal that stopped the runs; None while none has.
        broken: why the runs ended early without a signal (a runner that
            broke down, a folder that could not be prepared); None while
            nothing has.
    """

    rows: dict[int, Row]
    waiting: dict[int, tuple[Sequence[str], str]]
    earlier: int
    failure: OSError | None
    progress: Any
    stopped_by: int | None
    broken: str | None

    def __init__(self, out: Path, base: InitFile, entries: Sequence[Entry], sets: Sequence[Sequence[str]],
                 variables: Sequence[str], program: str, first_index: int = 0) -> None:
        """The runs of the sets (per run, its value texts in the order of
        entries) in the study folder out, numbered from first_index, none
        made yet."""
        self.out, self.base, self.entries, self.sets = out, base, entries, sets
        self.variables, self.program, self.first_index = variables, program, first_index
        self.rows, self.waiting = {}, {}
        self.earlier = 0
        self.failure = None
        self.progress = None
        self.stopped_by = None
        self.broken = None

    def __iter__(self) -> Iterator[Run]:
        """Yields (index, folder, init text) of each run to run, its folder
        prepared; ends early, with failure set, at a folder that cannot be
        prepared."""
        for index, values in enumerate(self.sets, start=self.first_index):
            init_text = self.base.with_values(list(zip(self.entries, values)))
            init_digest = digest(init_text.encode("utf-8", errors="surrogateescape"))
            folder = run_folder(self.out, index)
            record = earlier_outcome(folder, init_digest, self.program)
            if record is not None:
                self.rows[index] = summary_row(index, self.entries, values, record, self.variables)
                self.earlier += 1
                if self.progress is not None:
                    self.progress.update(1)
                continue
            try:
                prepare_run(folder, init_text, locked=True)
            except OSError as error:
                self.failure = error
                return
            self.waiting[index] = (values, init_digest)
            yield index, folder, init_text


# ---------------------------------------------------------------------------
# The study's record

def program_record(program: str) -> dict[str, Any]:
    """What study.json keeps of the program: its path, the digest of its
    file and its version line (`Quenmar -version`; None when it gives none).

    Raises:
        ToolError: status 1 when the program's file cannot be read.
    """
    try:
        with open(program, "rb") as file:
            program_digest = hashlib.file_digest(file, "sha256").hexdigest()
    except OSError as error:
        raise ToolError(f"{program}: cannot be read ({error.strerror})")
    try:
        done = subprocess.run(guarded([program, "-version"]), stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=CHECK_SECONDS)
        version = first_line(done.stdout) if done.returncode == 0 else ""
    except (OSError, subprocess.TimeoutExpired):
        version = ""
    return {"path": program, "sha256": program_digest, "version": version or None}


def package_version() -> str | None:
    """This package's version: its __version__, else the version of the
    pyproject.toml of its checkout, else that of the installed package's
    metadata; None when none says."""
    version = getattr(sys.modules[__package__], "__version__", None)
    if isinstance(version, str):
        return version
    try:
        import tomllib

        with open(Path(__file__).resolve().parents[2] / "pyproject.toml", "rb") as file:
            version = tomllib.load(file).get("project", {}).get("version")
        if isinstance(version, str):
            return version
    except (OSError, ValueError):
        pass
    from importlib import metadata

    try:
        return metadata.version("quenmar-tools")
    except metadata.PackageNotFoundError:
        return None


def now_text() -> str:
    """The time now in UTC, as ISO 8601 to the second."""
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")


def new_record(call: str, base_path: StrPath, base: InitFile, design: str, seed: int | None,
               entries: Sequence[Entry], sets: Sequence[Sequence[str]], program: Mapping[str, Any]) -> dict[str, Any]:
    """The record of a study about to start, for study.json.

    Args:
        call: the command line or the call that started it.
        base_path: the base init file's path.
        base: the base as read.
        design: "grid", "random", "lhs", "sobol" or "sets".
        seed: the seed of a drawn design; None for the others.
        entries: the varied entries.
        sets: per run, its value texts in the order of entries.
        program: what program_record returns.

    Returns:
        The record: the call and the folder it was made in, the base's path
        and the digest of what the program reads of it, the design, seed,
        varied names and sets, the program, the package's version, the
        start time; the end time, outcome, runs taken over and runs per
        status are filled in by end_record.
    """
    return {
        "call": call,
        "working_folder": os.getcwd(),
        "base": {"path": str(Path(base_path).resolve()),
                 "sha256": digest("".join(base.lines).encode("utf-8", errors="surrogateescape"))},
        "design": design,
        "seed": seed,
        "entries": [entry.name for entry in entries],
        "sets": [list(values) for values in sets],
        "program": dict(program),
        "package_version": package_version(),
        "started": now_text(),
        "ended": None,
        "outcome": "running",
        "runs": len(sets),
        "taken_over": 0,
        "statuses": {},
    }


def end_record(record: dict[str, Any], outcome: str, rows: Mapping[int, Row], taken_over: int) -> None:
    """Fills in the end of a study's record.

    Args:
        record: the record of new_record.
        outcome: "complete", "interrupted" (a signal), or "stopped" (a
            failure around the runs).
        rows: the summary rows of the finished runs.
        taken_over: the runs taken over from an earlier study.
    """
    statuses = collections.Counter(row["status"] or "not run" for row in rows.values())
    record.update(ended=now_text(), outcome=outcome, taken_over=taken_over,
                  statuses=dict(sorted(statuses.items(), key=lambda item: status_order(item[0]))))


def status_order(status: str) -> tuple[int, int]:
    """The order of statuses in a record: numbers in their order, "not run"
    last."""
    return (0, int(status)) if status.lstrip("-").isdigit() else (1, 0)


def write_record(out: Path, record: Mapping[str, Any]) -> None:
    """Writes out/study.json whole (see write_text).

    Raises:
        OSError: when it cannot be written.
    """
    write_text(out / STUDY_RECORD_NAME, json.dumps(record, indent=1) + "\n")


def folder_difference(out: Path, record: Mapping[str, Any], base: InitFile, entries: Sequence[Entry],
                      program: str) -> str | None:
    """What makes the study folder hold another study than the one of the
    record, read without changing anything; None when it holds none, or the
    same study (the same base, program and varied names, and sets that begin
    with the sets it holds: a study can be resumed, and extended).

    A folder without study.json (made by an earlier version of the tool, or
    by run_sets) holds the same study when every run it holds recorded
    complete is a run of this study: of the same init file and program,
    at an index this study has.

    Args:
        out: the study folder.
        record: the new study's record (see new_record).
        base: the base init file.
        entries: the varied entries.
        program: the path of Quenmar.

    Returns:
        The difference, as a clause of the refusal ("its base init file
        differs ..."), or None.
    """
    path = out / STUDY_RECORD_NAME
    try:
        earlier = json.loads(path.read_text(encoding="utf-8"))
        if not isinstance(earlier, dict):
            raise ValueError("not a record")
        return record_difference(earlier, record)
    except FileNotFoundError:
        return earlier_runs_difference(out, base, entries, record["sets"], program)
    except NotADirectoryError:  # --out names a file: making the folder says so
        return None
    except OSError as error:
        return f"its {STUDY_RECORD_NAME} cannot be read ({error.strerror})"
    except (ValueError, KeyError, TypeError) as error:
        return f"its {STUDY_RECORD_NAME} is not a study's record ({type(error).__name__}: {error})"


def record_difference(earlier: Mapping[str, Any], record: Mapping[str, Any]) -> str | None:
    """What makes the study of an earlier record another study than that of
    the new one (see folder_difference), or None.

    Raises:
        KeyError, TypeError: for an earlier record without the fields of one.
    """
    if earlier["base"]["sha256"] != record["base"]["sha256"]:
        return (f"its base init file was another ({earlier['base']['path']}, sha256 "
                f"{earlier['base']['sha256'][:12]}; this one {record['base']['sha256'][:12]})")
    if earlier["program"]["path"] != record["program"]["path"]:
        return f"it ran {earlier['program']['path']}, this one runs {record['program']['path']}"
    if earlier["program"]["sha256"] != record["program"]["sha256"]:
        return (f"its program {earlier['program']['path']} has changed since (sha256 "
                f"{earlier['program']['sha256'][:12]}, now {record['program']['sha256'][:12]})")
    names, new_names = list(earlier["entries"]), record["entries"]
    if names != new_names:
        return f"it varies {', '.join(names) or 'nothing'}, this one {', '.join(new_names)}"
    sets, new_sets = earlier["sets"], record["sets"]
    for index, (values, new_values) in enumerate(zip(sets, new_sets)):
        if list(values) != new_values:
            differing = [(name, value, new) for name, value, new in zip(names, values, new_values) if value != new]
            return (f"its run {index} has {', '.join(f'{name}={value}' for name, value, _ in differing)}, "
                    f"this one's {', '.join(f'{name}={new}' for name, _, new in differing)}")
    if len(sets) > len(new_sets):
        return f"it has {len(sets)} runs, this one {len(new_sets)}"
    return None


def earlier_runs_difference(out: Path, base: InitFile, entries: Sequence[Entry], sets: Sequence[Sequence[str]],
                            program: str) -> str | None:
    """What makes the runs recorded complete in a study folder without
    study.json runs of another study (see folder_difference), or None.

    Args:
        out: the study folder.
        base: the base init file.
        entries: the varied entries.
        sets: per run, its value texts in the order of entries.
        program: the path of Quenmar.

    Returns:
        The first run of another init file or program, or beyond the sets,
        as a clause of the refusal; None when there is none.
    """
    try:
        folders = sorted(folder for folder in (out / "runs").iterdir() if RUN_FOLDER.fullmatch(folder.name))
    except OSError:  # no runs folder: no runs
        return None
    for folder in folders:
        try:
            record = json.loads((folder / RECORD_NAME).read_text(encoding="utf-8"))
            recorded = (record["init_sha256"], record["program"])
        except (OSError, ValueError, KeyError, TypeError):  # not recorded complete: run again
            continue
        index = int(folder.name)
        if index >= len(sets):
            return f"it holds a run recorded complete in {folder}, beyond this study's {len(sets)} runs"
        init_text = base.with_values(list(zip(entries, sets[index])))
        init_digest = digest(init_text.encode("utf-8", errors="surrogateescape"))
        if recorded != (init_digest, program):
            return f"its run in {folder} was made of another init file or by another program"
    return None


def refusal_of(out: Path, difference: str) -> ToolError:
    """The refusal of a study into a folder that holds another one (status
    2: the command chose a folder it cannot use as it stands)."""
    return ToolError(f"{out} holds another study: {difference}; give --force (force=True from Python) to replace "
                     "it, its runs, summary and picture removed first, or choose another folder", 2)


def remove_study(out: Path) -> None:
    """Removes the study that a folder holds: its run folders, summary,
    picture and record (whatever else the folder holds stays).

    Raises:
        OSError: when one cannot be removed.
    """
    try:
        folders = [folder for folder in (out / "runs").iterdir() if RUN_FOLDER.fullmatch(folder.name)]
    except FileNotFoundError:
        folders = []
    for folder in folders:
        if folder.is_dir() and not folder.is_symlink():
            shutil.rmtree(folder)
        else:
            folder.unlink()
    for name in (SUMMARY_NAME, PICTURE_NAME, STUDY_RECORD_NAME):
        (out / name).unlink(missing_ok=True)


# ---------------------------------------------------------------------------
# The study

def plot_choice(choice: str | None, variables: Sequence[str], entries: Sequence[Entry]) -> None:
    """Checks the --plot choice before any run.

    Args:
        choice: a variable, a summary column, or None for no picture.
        variables: the result's variables.
        entries: the varied entries.

    Raises:
        ToolError: status 2 when the choice is neither a variable nor a
            summary column, or is a summary column and no number is varied.
    """
    if choice is None or choice in variables:
        return
    columns = summary_columns(variables) + ["rows", "seconds", "status"]
    if choice not in columns:
        raise ToolError(f"--plot {choice!r} is neither a variable of the result ({', '.join(variables)}) "
                        "nor a summary column (NAME.final, NAME.min, NAME.max, rows, seconds, status)", 2)
    if not any(entry.kind != "string" for entry in entries):
        raise ToolError(f"--plot {choice!r}: a summary column is drawn over a varied number, and none is varied", 2)


class Stopped(KeyboardInterrupt):
    """A stop by a signal: SIGTERM or SIGHUP before the runs (as Ctrl-C's
    KeyboardInterrupt is one by SIGINT), or any of STOP_SIGNALS during them,
    once the programs are ended (and a study's summary written).

    Attributes:
        number: the signal's number.
        message: what was finished when the runs stopped; None for a stop
            before the runs.
    """

    number: int
    message: str | None

    def __init__(self, number: int, message: str | None = None) -> None:
        """A stop by the signal of that number, after what message says."""
        super().__init__(message or f"stopped by signal {number}")
        self.number = number
        self.message = message


def interrupt_on_terminate(number: int, frame: FrameType | None) -> NoReturn:
    """A SIGTERM and SIGHUP handler that stops the study as Ctrl-C does,
    before the runs (during them, the runs note the signal instead).

    Raises:
        Stopped: always.
    """
    raise Stopped(number)


def catch_signals(numbers: Iterable[int], handler: Any) -> dict[int, Any]:
    """Sets a handler for each signal that is not ignored (a study started
    under nohup goes on after a hang-up). Off the main thread, where Python
    sets no handlers, nothing is set.

    Args:
        numbers: the signals.
        handler: their new handler.

    Returns:
        The handlers replaced, by signal, for restore_signals.
    """
    if threading.current_thread() is not threading.main_thread():
        return {}
    return {number: signal.signal(number, handler) for number in numbers
            if signal.getsignal(number) != signal.SIG_IGN}


def restore_signals(previous: Mapping[int, Any]) -> None:
    """Sets the handlers that catch_signals replaced back."""
    for number, handler in previous.items():
        signal.signal(number, handler)


# ---------------------------------------------------------------------------
# Running the runs

def check_options(jobs: int | None, scheduler: str | None, timeout: float | None, worker_wait: float,
                  security: Any) -> None:
    """Refuses --jobs, --timeout and --worker-wait values that cannot be
    meant, and the options of the other runner.

    Raises:
        ToolError: status 2 for jobs below 1 or above JOBS_PER_CORE runs
            per core, jobs or security settings that do not go with the
            runner, or seconds that are not a number above 0.
    """
    if jobs is not None and jobs < 1:
        raise ToolError(f"--jobs {jobs}: give at least 1", 2)
    cores = len(os.sched_getaffinity(0))
    if jobs is not None and jobs > JOBS_PER_CORE * cores:
        raise ToolError(f"--jobs {jobs}: give at most {JOBS_PER_CORE * cores} "
                        f"({JOBS_PER_CORE} per core of the {cores} here)", 2)
    if jobs is not None and scheduler:
        raise ToolError("--jobs is for local runs; the cluster's workers decide its parallelism", 2)
    if security is not None and not scheduler:
        raise ToolError("security settings go with a Dask scheduler", 2)
    for option, seconds in (("--timeout", timeout), ("--worker-wait", worker_wait)):
        if seconds is not None and not 0 < seconds < math.inf:
            raise ToolError(f"{option} {seconds:g}: give a number of seconds above 0", 2)


def resolved_program(program: StrPath | None) -> str:
    """The absolute path of the program to run (DEFAULT_PROGRAM for None).

    Raises:
        ToolError: status 1 when it is missing or not executable.
    """
    path = str(Path(program).resolve()) if program else str(DEFAULT_PROGRAM)
    problem = program_problem(path)
    if problem:
        raise ToolError(f"{problem} (scripts/build.sh builds it)")
    return path


def read_base(program: str, base_path: StrPath) -> tuple[Layout, InitFile]:
    """The program's layout and the base init file as the program reads it.

    Raises:
        ToolError: status 1 when the layout cannot be had or the base is
            refused (see InitFile.read).
    """
    layout = read_layout(program)
    return layout, InitFile.read(base_path, layout)


def start_runner(scheduler: str | None, jobs: int | None, timeout: float | None, worker_wait: float,
                 security: Any, program: str) -> LocalRunner | DaskRunner:
    """The runner of the runs: local with jobs at once (default: the cores),
    or on the Dask cluster at scheduler, reached and checked.

    Raises:
        ToolError: as DaskRunner and its check_program do.
    """
    if not scheduler:
        return LocalRunner(jobs or len(os.sched_getaffinity(0)), timeout)
    runner = DaskRunner(scheduler, timeout, worker_wait, security)
    try:
        runner.check_program(program)
    except BaseException:
        runner.stop()
        raise
    return runner


def run_all(runs: StudyRuns, runner: LocalRunner | DaskRunner, progress: bool,
            keep: Callable[[dict[int, Row]], None] | None = None) -> None:
    """Runs the runs with a progress bar and records each as it finishes.

    SIGINT, SIGTERM and SIGHUP stop the runs: the runner ends the programs
    in flight, the rows hold the runs finished before and runs.stopped_by
    the signal. A runner that breaks down (a lost cluster, a broken pool)
    or a run's folder that cannot be prepared ends the runs too, with
    runs.broken saying why. Whatever ends them, keep is given the rows
    before a further signal is let through.

    Args:
        runs: the runs; the rows of the runs that finish are added to its
            rows.
        runner: the runner of the study.
        progress: whether to show the progress bar on standard error.
        keep: called with the rows once the runs have ended.

    Raises:
        OSError: when the first run's folder cannot be prepared.
    """
    from tqdm import tqdm

    todo = iter(runs)
    first = list(itertools.islice(todo, 1))
    if runs.failure is not None:
        raise runs.failure
    rows = runs.rows
    # The rows of runs the program ended by a signal: left out when the
    # study itself was stopped (the next one runs them), failed rows
    # otherwise; never recorded as complete.
    stopped: dict[int, Row] = {}
    stop = StopRequest()
    previous = catch_signals(STOP_SIGNALS, stop.note)
    bar = tqdm(total=len(runs.sets), initial=runs.earlier, unit="run", file=sys.stderr, mininterval=0.2,
               dynamic_ncols=True, desc=PROGRAM_NAME, disable=not progress)
    runs.progress = bar
    try:
        # The runs to come: fewer when more of them were complete before.
        count = len(runs.sets) - runs.earlier
        for index, outcome in runner.run(runs.program, runs.variables, itertools.chain(first, todo), stop, count):
            values, init_digest = runs.waiting.pop(index)
            record = outcome if "error" in outcome else record_outcome(run_folder(runs.out, index), outcome,
                                                                       init_digest, runs.program)
            row = summary_row(index, runs.entries, values, record, runs.variables)
            if "error" not in outcome and outcome["status"] < 0:
                stopped[index] = row
            else:
                rows[index] = row
            bar.update(1)
        if runs.failure is not None:
            error = runs.failure
            runs.broken = f"{error.filename}: {error.strerror}" if error.filename else str(error)
    except Exception as error:  # the runner broke down (a lost cluster, a broken pool)
        runs.broken = str(error) if isinstance(error, ToolError) else f"{type(error).__name__}: {error}"
    finally:
        # What has finished is kept whatever happens; a further signal
        # meanwhile is only noted.
        try:
            runner.stop()
        except Exception:
            pass
        bar.close()
        if not stop:
            rows.update(stopped)
        runs.stopped_by = stop.number
        try:
            if keep is not None:
                keep(rows)
        finally:
            restore_signals(previous)


def in_locked_folder(out: Path, runner: LocalRunner | DaskRunner, work: Callable[[], Any]) -> Any:
    """Does the work in the study folder, made if missing and locked (see
    locked_folder) while it runs; the runner is stopped after it, whatever
    happens.

    Returns:
        What the work returns.

    Raises:
        ToolError: as locked_folder does; whatever the work raises.
    """
    try:
        lock = locked_folder(out)
        try:
            return work()
        finally:
            os.close(lock)
    finally:
        runner.stop()


def check_ended(runs: StudyRuns, started: float) -> None:
    """Raises what ended runs early: a signal (see stop_of) or a broken
    runner or folder (see breakdown_of).

    Args:
        runs: the runs, ended.
        started: time.perf_counter() when the study started.
    """
    if runs.stopped_by is not None:
        raise stop_of(runs, time.perf_counter() - started)
    if runs.broken:
        raise breakdown_of(runs)


def failed_count(rows: Mapping[int, Row]) -> int:
    """The number of rows of runs that did not end with status 0."""
    return sum(1 for row in rows.values() if row["status"] != "0")


def stop_of(runs: StudyRuns, seconds: float) -> Stopped:
    """The Stopped of runs that a signal stopped, saying what finished."""
    return Stopped(runs.stopped_by, f"interrupted: {len(runs.rows)} of {len(runs.sets)} runs finished "
                                    f"({failed_count(runs.rows)} failed), wall time {seconds:.2f} s; "
                                    "the same command resumes the study")


def breakdown_of(runs: StudyRuns) -> ToolError:
    """The ToolError of runs that a broken runner or folder ended."""
    return ToolError(f"the runs stopped after {len(runs.rows)} of {len(runs.sets)} ({runs.broken}); "
                     "the summary holds the finished ones and the same command resumes the study")


def locked_folder(out: Path) -> int:
    """Makes the study folder and its runs folder if missing, takes the
    study's lock (see lock_study) and removes the temporary files that a
    killed study left of its summary and record (see remove_leftovers).

    Returns:
        The lock file's descriptor.

    Raises:
        ToolError: status 1 when the folder cannot be made or is locked.
    """
    try:
        (out / "runs").mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise ToolError(f"{out}: cannot create the study folder ({error.strerror})")
    lock = lock_study(out)
    remove_leftovers(out, STUDY_FILES, every=True)
    return lock


# ---------------------------------------------------------------------------
# The interface for Python

def run_study(base: StrPath, grid: Mapping[str, Any] | Sequence[str] | None = None,
              sets: StrPath | pandas.DataFrame | Sequence[Mapping[str, Any]] | None = None,
              runs: int | None = None, seed: int = 0, jobs: int | None = None, scheduler: str | None = None,
              out: StrPath | None = None, *, design: str | None = None, program: StrPath | None = None,
              timeout: float | None = None, worker_wait: float = WORKER_WAIT, force: bool = False,
              plot: str | None = None, progress: bool = True, security: Any = None) -> pandas.DataFrame:
    """Runs a parameter study, as scripts/study does, and returns its summary.

    The study folder gets runs/NNNNN/ per run, summary.csv, study.json (the
    study's record) and, with plot, plot.png. A folder holding the same
    study (the same base, program and varied names, and sets that begin
    with its sets) is resumed: its complete runs are taken over. A folder
    holding another study is refused unless force is given.

    Args:
        base: the base init file.
        grid: the settings by name: a text as --set takes it ("20:80:30",
            "0.5,1,2", "LOW~HIGH" for a drawn design), a sequence of values
            ((LOW, HIGH) for a drawn design), or one value; or the --set
            texts NAME=VALUES.
        sets: the runs instead of a grid: a CSV file's path (a header of
            names, a row per run), a DataFrame (a column per name) or a
            sequence of mappings NAME -> value.
        runs: the number of runs of a drawn design.
        seed: the seed of a drawn design; the same seed gives the same sets.
        jobs: runs at once on this machine (default: its cores).
        scheduler: a Dask scheduler, tcp://HOST:PORT, to run on instead.
        out: the study folder; None for a new temporary folder, removed
            when the study fails or is stopped, kept once it returns.
        design: "grid", "random", "lhs" (Latin hypercube) or "sobol"
            (scrambled Sobol' points); None: random with runs, else a grid.
        program: the program (default build/Quenmar of this checkout).
        timeout: the most seconds a run may take (None: no limit).
        worker_wait: with scheduler, how long to wait for a worker when the
            cluster has none.
        force: replace another study held in the folder (its runs, summary
            and picture are removed first); a folder of the same study is
            resumed either way.
        plot: a variable or summary column to draw into plot.png.
        progress: whether to show a progress bar on standard error.
        security: None, a distributed.security.Security, or (ca_file,
            cert_file, key_file), for the Dask scheduler.

    Returns:
        The summary (the DataFrame of summary.csv, as read_summary reads
        it): a row per run with run, the varied names, status, message,
        rows, seconds and NAME.final, NAME.min, NAME.max per variable. Runs
        that failed are rows with their status and message. Its attrs hold
        "folder" (the study folder), "taken_over" (the runs taken from an
        earlier study) and "statuses" (the runs per status).

    Raises:
        ToolError: status 2 for wrong usage (an unknown name, a value that
            does not suit its line, choices that do not go together, a
            folder holding another study), status 1 for a failure before or
            around the runs (the program, the base, the folder, the
            cluster).
        OSError: when the study folder cannot be written.
        KeyboardInterrupt: for Ctrl-C; Stopped (a KeyboardInterrupt) for
            SIGTERM or SIGHUP, or for any of the three during the runs,
            once the programs are ended and the summary of the finished
            runs written.
    """
    started = time.perf_counter()
    call = CALL.get() or call_text("run_study", base=base, grid=grid, sets=sets, runs=runs, seed=seed, jobs=jobs,
                                   scheduler=scheduler, out=out, design=design, program=program, timeout=timeout,
                                   worker_wait=worker_wait, force=force, plot=plot, security=security)
    program = resolved_program(program)
    check_options(jobs, scheduler, timeout, worker_wait, security)
    previous = catch_signals((signal.SIGTERM, signal.SIGHUP), interrupt_on_terminate)
    # The temporary folder made for a study given none: removed when the
    # study fails or is stopped, the caller's once it returns.
    made = None
    try:
        try:
            layout, base_file = read_base(program, base)
            design, (entries, chosen) = chosen_sets(layout, grid, sets, runs, seed, design)
            for entry in entries:
                base_file.check_replaceable(entry)
            variables = check_base(program, base_file, layout, base, min(timeout or CHECK_SECONDS, CHECK_SECONDS))
            plot_choice(plot, variables, entries)
            record = new_record(call, base, base_file, design, seed if design in DRAWN else None, entries, chosen,
                                program_record(program))
            if out is None:
                folder = made = scratch.make_folder("quenmar-study-")
            else:
                folder = Path(out)
            # Another study in the folder is refused before anything is made or
            # the cluster reached; under the lock the folder is looked at again.
            check_not_in_use(folder)
            difference = folder_difference(folder, record, base_file, entries, program)
            if difference and not force:
                raise refusal_of(folder, difference)
            runner = start_runner(scheduler, jobs, timeout, worker_wait, security, program)
            runs = in_locked_folder(folder, runner, lambda: study_in_folder(
                folder, record, runner, program, base_file, entries, chosen, variables, force, progress, plot))
        finally:
            restore_signals(previous)
        check_ended(runs, started)
        summary = read_summary(folder)
    except BaseException:
        if made is not None:
            scratch.remove(made)
        raise
    summary.attrs.update(folder=str(folder), taken_over=runs.earlier, statuses=record["statuses"])
    if made is not None:
        scratch.keep(made)
    return summary


def study_in_folder(out: Path, record: dict[str, Any], runner: LocalRunner | DaskRunner, program: str,
                    base: InitFile, entries: list[Entry], sets: list[list[str]], variables: list[str], force: bool,
                    progress: bool, plot: str | None) -> StudyRuns:
    """The study in its locked folder: another study there refused or
    (force) removed, the earlier summary and picture removed, the record
    written, the runs run, the summary, the picture (when every run ran) and
    the record's end written.

    Returns:
        The runs, their rows, and what stopped them (see run_all).

    Raises:
        ToolError: status 2 when the folder holds another study and force
            is not given; status 1 when the picture cannot be written.
        OSError: when the folder cannot be written.
    """
    difference = folder_difference(out, record, base, entries, program)
    if difference:
        if not force:
            raise refusal_of(out, difference)
        remove_study(out)
    # The summary and picture of an earlier run of the study no longer
    # hold: should this one end without writing its own (killed), none is
    # left to mislead.
    for name in (SUMMARY_NAME, PICTURE_NAME):
        (out / name).unlink(missing_ok=True)
    write_record(out, record)
    runs = StudyRuns(out, base, entries, sets, variables, program)
    ran = False
    try:
        run_all(runs, runner, progress, keep=lambda rows: write_summary(out, entries, variables, rows))
        ran = True
    finally:
        outcome = "complete" if ran and not runs.broken else "stopped"
        end_record(record, "interrupted" if runs.stopped_by is not None else outcome, runs.rows, runs.earlier)
        write_record(out, record)
    if plot and runs.stopped_by is None and not runs.broken:
        from .pictures import draw_study
        draw_study(out / PICTURE_NAME, plot, variables, entries, sets, runs.rows, out)
    return runs


def run_sets(base: StrPath, sets: StrPath | pandas.DataFrame | Sequence[Mapping[str, Any]], out: StrPath, *,
             first_index: int = 0, program: StrPath | None = None, jobs: int | None = None,
             scheduler: str | None = None, timeout: float | None = None, worker_wait: float = WORKER_WAIT,
             progress: bool = True, security: Any = None) -> pandas.DataFrame:
    """Runs the given sets as the runs first_index, first_index + 1, ... of
    the study folder out (out/runs/NNNNN/), taking over the runs whose
    folder holds the complete outcome of the same init file and program.
    The building block under run_study, for tools that add runs to one
    folder batch by batch: it holds the folder's lock while it runs, and
    writes neither study.json nor summary.csv.

    Args:
        base: the base init file.
        sets: a CSV file's path, a DataFrame or a sequence of mappings NAME
            -> value (see run_study).
        out: the study folder, made if missing.
        first_index: the index of the first set's run.
        program: the program (default build/Quenmar of this checkout).
        jobs: runs at once on this machine (default: its cores).
        scheduler: a Dask scheduler, tcp://HOST:PORT, to run on instead.
        timeout: the most seconds a run may take (None: no limit).
        worker_wait: with scheduler, how long to wait for a worker when the
            cluster has none.
        progress: whether to show a progress bar on standard error.
        security: the Dask security settings (see run_study).

    Returns:
        The summary rows of the runs, in the columns of summary.csv (run is
        the run's index), in the order of the sets.

    Raises:
        ToolError: status 2 for wrong usage (sets that cannot be run, a
            first_index below 0 or runs beyond the 100 000 a folder
            numbers), status 1 for a failure before or around the runs.
        OSError: when the folder cannot be written.
        KeyboardInterrupt: for Ctrl-C; Stopped for SIGTERM and SIGHUP, or
            for any of the three during the runs, once the programs are
            ended.
    """
    started = time.perf_counter()
    program = resolved_program(program)
    check_options(jobs, scheduler, timeout, worker_wait, security)
    previous = catch_signals((signal.SIGTERM, signal.SIGHUP), interrupt_on_terminate)
    try:
        layout, base_file = read_base(program, base)
        entries, chosen = data_sets(layout, sets)
        if isinstance(first_index, bool) or not isinstance(first_index, int) or first_index < 0 \
                or first_index + len(chosen) > MOST_RUNS:
            raise ToolError(f"first_index {first_index!r}: the runs are numbered 0 to {MOST_RUNS - 1}, "
                            f"and these {len(chosen)} would not fit", 2)
        for entry in entries:
            base_file.check_replaceable(entry)
        variables = check_base(program, base_file, layout, base, min(timeout or CHECK_SECONDS, CHECK_SECONDS))
        runner = start_runner(scheduler, jobs, timeout, worker_wait, security, program)
        runs = StudyRuns(Path(out), base_file, entries, chosen, variables, program, first_index)
        in_locked_folder(Path(out), runner, lambda: run_all(runs, runner, progress))
    finally:
        restore_signals(previous)
    check_ended(runs, started)
    return summary_frame(io.StringIO(summary_text(entries, variables, runs.rows)))


def read_summary(folder: StrPath) -> pandas.DataFrame:
    """The summary of a study folder, as run_study returns it.

    Args:
        folder: the study folder, holding summary.csv.

    Returns:
        A row per run: run (int), the varied names, status (a nullable
        integer, empty for a run not run), message (text, "" for none),
        rows (a nullable integer), seconds and the summary columns as
        numbers; a varied text entry (method) as text.

    Raises:
        ToolError: status 1 when the folder holds no summary that can be
            read.
    """
    path = Path(folder) / SUMMARY_NAME
    try:
        with open(path, newline="", encoding="utf-8") as file:
            return summary_frame(file)
    except OSError as error:
        raise ToolError(f"{path}: cannot be read ({error.strerror}); is {folder} a study folder?")
    except (ValueError, KeyError, UnicodeDecodeError) as error:
        raise ToolError(f"{path}: not a study's summary ({error})")


def summary_frame(file: TextIO) -> pandas.DataFrame:
    """The DataFrame of a summary's CSV text: every column but message as
    numbers where all its cells are (empty cells missing), run, status and
    rows as integers.

    Raises:
        ValueError: for a text that is not CSV, or has no run column.
        KeyError: for a summary without a run or status column.
    """
    import pandas

    frame = pandas.read_csv(file, dtype=str, keep_default_na=False)
    for column in frame.columns:
        if column == "message":
            continue
        cells = frame[column].replace("", None)
        try:
            frame[column] = pandas.to_numeric(cells)
        except (ValueError, TypeError):
            frame[column] = cells
    frame["run"] = frame["run"].astype("int64")
    for column in ("status", "rows"):
        frame[column] = frame[column].astype("Int64")
    return frame


def call_text(function: str, **arguments: Any) -> str:
    """A call as study.json records it: the function and the arguments that
    are not None, a path as its text, a DataFrame or a long sequence of sets
    by its size."""
    def shown(value: Any) -> str:
        if isinstance(value, os.PathLike):
            return repr(os.fspath(value))
        if type(value).__name__ == "DataFrame":
            return f"<DataFrame of {len(value)} rows: {', '.join(map(str, value.columns))}>"
        if isinstance(value, Sequence) and not isinstance(value, str) and len(value) > 20:
            return f"<{type(value).__name__} of {len(value)} sets>"
        return repr(value)

    shown_arguments = (f"{name}={shown(value)}" for name, value in arguments.items() if value is not None)
    return f"{function}({', '.join(shown_arguments)})"


# ---------------------------------------------------------------------------
# The command line

def closing_line(summary: pandas.DataFrame, seconds: float) -> str:
    """The line a study's command ends with: the runs done, failed and taken
    over, the wall time, where the summary is and, when runs failed, which
    and where to look."""
    out = Path(summary.attrs["folder"])
    failed = summary.loc[summary["status"].fillna(-1) != 0, "run"].tolist()
    line = (f"{PROGRAM_NAME}: {len(summary)} runs done, {len(failed)} failed, {summary.attrs['taken_over']} taken "
            f"from an earlier study; wall time {seconds:.2f} s; summary in {out / SUMMARY_NAME}")
    if failed:
        shown = ", ".join(map(str, failed[:MOST_NAMED]))
        more = f" and {len(failed) - MOST_NAMED} more" if len(failed) > MOST_NAMED else ""
        line += (f"; failed: run{'s' if len(failed) > 1 else ''} {shown}{more} (the summary's status and message "
                 f"columns say why; each run's output is in {out / 'runs'}/NNNNN/)")
    return line


def main(argv: Sequence[str], prog: str = "scripts/study") -> int:
    """scripts/study: runs the study (see run_study) and reports every
    refusal as one line on standard error.

    Args:
        argv: the command line after the program's name.
        prog: the command's name in its usage.

    Returns:
        The exit status: 0 when every run succeeded, 3 when the study
        completed but runs failed, 1 a failure, 2 wrong usage, 128 + the
        signal when stopped by one (130 Ctrl-C, 143 SIGTERM, 129 SIGHUP).
    """
    started = time.perf_counter()
    try:
        arguments = parse_arguments(argv, prog)
        check_command_line(arguments)
        token = CALL.set(shlex.join([prog, *argv]))
        try:
            summary = run_study(arguments.base, grid=arguments.grid, sets=arguments.sets, runs=arguments.runs,
                                seed=0 if arguments.seed is None else arguments.seed, jobs=arguments.jobs,
                                scheduler=arguments.scheduler, out=arguments.out, design=arguments.design,
                                program=arguments.program, timeout=arguments.timeout,
                                worker_wait=WORKER_WAIT if arguments.worker_wait is None else arguments.worker_wait,
                                force=arguments.force, plot=arguments.plot, security=tls_files_of(arguments))
        finally:
            CALL.reset(token)
    except ToolError as error:
        print(f"{PROGRAM_NAME}: {error}", file=sys.stderr)
        return error.status
    except OSError as error:  # the study folder cannot be written
        where = f"{error.filename}: " if error.filename else ""
        print(f"{PROGRAM_NAME}: {where}{error.strerror or error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt as error:
        if isinstance(error, Stopped) and error.message:
            print(f"{PROGRAM_NAME}: {error.message}", file=sys.stderr)
            return 128 + error.number
        print(f"{PROGRAM_NAME}: interrupted before the runs started", file=sys.stderr)
        return 128 + (error.number if isinstance(error, Stopped) else signal.SIGINT)
    print(closing_line(summary, time.perf_counter() - started))
    return SOME_FAILED if (summary["status"].fillna(-1) != 0).any() else 0


def exit_with(status: int) -> NoReturn:
    """Ends the command-line process with the status main returned, without
    the interpreter's slow teardown.

    Only for a command's entry, once main has returned: by then every file
    of the study is written and closed, the runner stopped (the pools shut
    down, the Dask client closed) and the lock released, so nothing is left
    that the teardown would finish. The teardown's garbage collections walk
    every object of the modules loaded (a few tenths of a second once
    distributed is loaded); gc.freeze() leaves those objects out of them,
    which the end of the process frees in any case. Nothing else is
    skipped: the exit handlers and finalizers still run and the standard
    streams are flushed, here first.

    Args:
        status: the exit status.
    """
    sys.stdout.flush()
    sys.stderr.flush()
    gc.freeze()
    sys.exit(status)


if __name__ == "__main__":
    exit_with(main(sys.argv[1:], "python3 -m quenmar_tools.study"))
