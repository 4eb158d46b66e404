"""scripts/study: a parameter study of Quenmar.

    scripts/study BASE_INIT --out DIR [--set NAME=VALUES]... [--sets SETS.csv]
                  [--runs N --seed S] [--jobs N] [--scheduler ADDRESS]
                  [--timeout SECONDS] [--worker-wait SECONDS]
                  [--plot VARIABLE] [--program PATH]

The sets to run come from a grid (--set, the cartesian product, the first
--set varying slowest), from a CSV file (--sets: a header of init-file names,
one row per run) or from uniform random draws (--runs N with each --set
NAME=LOW~HIGH). Each run gets DIR/runs/NNNNN/ with its init file (the base
with the named lines replaced) and its result; DIR/summary.csv has one row
per run in the order of the sets. A run whose folder already holds the
complete outcome of the same init file is not run again, so the same
command resumes an interrupted study. A run's folder is made when the run is
started; a study holds a lock on DIR while it runs, and a second study there
is refused.

Exit status: 0 the study is complete (failed runs are rows of the summary),
1 a failure before or around the runs (the program, the base init file, the
study folder, the cluster), 2 wrong usage, 128 + the signal when stopped by
one (130 Ctrl-C, 143 SIGTERM, 129 SIGHUP; the summary holds the finished
runs).
"""

from __future__ import annotations

import argparse
import csv
import decimal
import fcntl
import hashlib
import io
import itertools
import json
import math
import os
import random
import signal
import socket
import sys
import tempfile
import time
from collections.abc import Iterable, Iterator, Mapping, Sequence, Sized
from pathlib import Path
from types import FrameType
from typing import Any, NoReturn, TextIO

from . import StrPath, ToolError
from .init_files import DECIMAL, INTEGER, LONGEST_LINE, InitFile, check_value
from .layout import Entry, Layout, read_layout
from .results import read_result, summary_columns
from .runners import (INIT_NAME, RESULT_NAME, WORKER_WAIT, DaskRunner, LocalRunner, Outcome, Run, StopRequest,
                      program_problem, ran_to_its_end, run_in_folder)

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
# --jobs is at most this many runs at once per core.
JOBS_PER_CORE = 4
# The longest wait for the program's check on the base init file.
CHECK_SECONDS = 60.0
# The signals that stop a study: it ends its programs, writes the summary of
# the finished runs and ends with 128 + the signal's number.
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

# The sets of a study: the varied entries and, per run, their value texts in
# the same order.
Sets = tuple[list[Entry], list[list[str]]]
# A run's summary row: its text under each column of summary.csv.
Row = dict[str, str]


class Parser(argparse.ArgumentParser):
    """An argument parser whose usage errors are ToolErrors."""

    def error(self, message: str) -> NoReturn:
        """Raises ToolError(message, 2) instead of printing and exiting."""
        raise ToolError(message, 2)


def parse_arguments(argv: Sequence[str]) -> argparse.Namespace:
    """The options of scripts/study.

    Args:
        argv: the command line after the program's name.

    Returns:
        base, out, grid (the --set texts), sets, runs, seed, jobs, scheduler,
        timeout, worker_wait, plot and program; None for an option not given
        (grid: []).

    Raises:
        ToolError: status 2 for wrong usage.
    """
    parser = Parser(prog="scripts/study", description="Runs Quenmar over a set of parameter values.")
    parser.add_argument("base", metavar="BASE_INIT", help="the base init file")
    parser.add_argument("--out", required=True, metavar="DIR", help="the study folder")
    parser.add_argument("--set", action="append", default=[], metavar="NAME=VALUES", dest="grid",
                        help="a comma list, FROM:TO:STEP, or LOW~HIGH with --runs")
    parser.add_argument("--sets", metavar="SETS.csv", help="a CSV file: a header of names, a row per run")
    parser.add_argument("--runs", type=int, metavar="N", help="N uniform random draws of the LOW~HIGH ranges")
    parser.add_argument("--seed", type=int, metavar="S", help="the seed of the draws (default 0)")
    parser.add_argument("--jobs", type=int, metavar="N", help="local runs at once (default: the cores)")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="a Dask scheduler, tcp://HOST:PORT")
    parser.add_argument("--timeout", type=float, metavar="SECONDS",
                        help="the most seconds a run may take; a run past it is killed (default: no limit)")
    parser.add_argument("--worker-wait", type=float, metavar="SECONDS",
                        help=f"with --scheduler: how long the study waits for a worker when the cluster has none "
                             f"(default {WORKER_WAIT:g})")
    parser.add_argument("--plot", metavar="VARIABLE", help="a variable over time, or a summary column")
    parser.add_argument("--program", metavar="PATH", help=f"the program (default {DEFAULT_PROGRAM})")
    return parser.parse_args(argv)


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


def grid_setting(layout: Layout, setting: str) -> tuple[Entry, str]:
    """The entry and the values text of one --set NAME=VALUES of a grid.

    Raises:
        ToolError: status 2 for a setting that is not NAME=VALUES, an unknown
            name, or a LOW~HIGH range.
    """
    name, text = split_setting(setting)
    entry = layout.entry(name)
    if "~" in text:
        raise ToolError(f"--set {setting!r}: a LOW~HIGH range needs --runs N", 2)
    return entry, text


def is_range(entry: Entry, text: str) -> bool:
    """Whether a values text is FROM:TO:STEP (on a line other than a string
    line) rather than a comma list."""
    return entry.kind != "string" and text.count(":") == 2


def value_count(entry: Entry, text: str) -> int:
    """The number of values of a --set's values text, counted without making
    them.

    Raises:
        ToolError: status 2 for a range refused by range_parts.
    """
    if is_range(entry, text):
        return range_parts(entry, text)[2]
    return 0 if text.strip() == "" else text.count(",") + 1


def setting_values(entry: Entry, setting: str, text: str) -> list[str]:
    """The checked values of one --set of a grid, whose values text gives at
    least one value.

    Args:
        entry: the named entry.
        setting: the --set text, NAME=VALUES, for the refusals.
        text: its values, FROM:TO:STEP (not on a string line) or V1,V2,...

    Returns:
        The value texts, checked by check_value.

    Raises:
        ToolError: status 2 for a range refused by range_values, an empty
            value in the list, or a value that does not suit the line.
    """
    if is_range(entry, text):
        values = range_values(entry, text)
    else:
        values = text.split(",")
        if any(value.strip() == "" for value in values):
            raise ToolError(f"--set {setting!r}: an empty value in the list", 2)
    return [check_value(entry, value) for value in values]


def grid_sets(layout: Layout, settings: Sequence[str]) -> Sets:
    """The sets of a grid: the cartesian product of every --set's values,
    the first varying slowest. The number of runs is known from the
    settings before any value is made.

    Args:
        layout: the program's layout.
        settings: the --set texts, NAME=VALUES.

    Returns:
        The varied entries and, per run, their value texts in that order.

    Raises:
        ToolError: status 2 for a bad setting (see grid_setting, value_count
            and setting_values), a name set twice, a setting without values,
            or more than MOST_RUNS runs (the refusal names each setting's
            number of values).
    """
    entries, texts, sizes = [], [], []
    for setting in settings:
        entry, text = grid_setting(layout, setting)
        if entry in entries:
            raise ToolError(f"{entry.name} is set twice", 2)
        size = value_count(entry, text)
        if size == 0:
            raise ToolError(f"--set {setting!r} gives no values: the grid is empty", 2)
        entries.append(entry)
        texts.append(text)
        sizes.append(size)
    total = math.prod(sizes)
    if total > MOST_RUNS:
        counts = ", ".join(f"{entry.name}: {size} values" for entry, size in zip(entries, sizes))
        raise ToolError(f"the grid holds {total} runs, more than the {MOST_RUNS} a study takes ({counts})", 2)
    lists = [setting_values(entry, setting, text) for entry, setting, text in zip(entries, settings, texts)]
    return entries, [list(values) for values in itertools.product(*lists)]


def random_sets(layout: Layout, settings: Sequence[str], runs: int, seed: int) -> Sets:
    """The sets of uniform random draws, the same for the same seed.

    Args:
        layout: the program's layout.
        settings: the --set texts, NAME=LOW~HIGH, none of a string line.
        runs: the number of draws.
        seed: the seed of the draws.

    Returns:
        The varied entries and, per run, their value texts in that order.
        An integer line's draws are whole numbers.

    Raises:
        ToolError: status 2 for runs outside 1..MOST_RUNS, an unknown name,
            a setting that is not NAME=LOW~HIGH, a string line, LOW or HIGH that
            does not suit the line, LOW above HIGH, or a name set twice.
    """
    if runs < 1 or runs > MOST_RUNS:
        raise ToolError(f"--runs {runs}: give 1 to {MOST_RUNS} runs", 2)
    entries, ranges = [], []
    for setting in settings:
        name, text = split_setting(setting)
        entry = layout.entry(name)
        low_text, tilde, high_text = text.partition("~")
        if not tilde:
            raise ToolError(f"--set {setting!r}: with --runs, each --set is NAME=LOW~HIGH", 2)
        if entry.kind == "string":
            raise ToolError(f"--set {setting!r}: {name} is a string line, it has no range", 2)
        low = float(check_value(entry, low_text))
        high = float(check_value(entry, high_text))
        if low > high:
            raise ToolError(f"--set {setting!r}: LOW is above HIGH", 2)
        if entry in entries:
            raise ToolError(f"{entry.name} is set twice", 2)
        entries.append(entry)
        ranges.append((entry, low, high))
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


def study_sets(arguments: argparse.Namespace, layout: Layout) -> Sets:
    """The sets of the study the options ask for: from --sets, from --runs
    draws, or from the --set grid.

    Args:
        arguments: the options (see parse_arguments).
        layout: the program's layout.

    Returns:
        The varied entries and, per run, their value texts in that order.

    Raises:
        ToolError: status 2 for options that do not go together, no sets, or
            a refusal of csv_sets, random_sets or grid_sets; status 1 when
            the --sets file cannot be read.
    """
    if arguments.sets is not None:
        if arguments.grid or arguments.runs is not None:
            raise ToolError("--sets takes the runs from its file; give no --set or --runs with it", 2)
        return csv_sets(layout, arguments.sets)
    if not arguments.grid:
        raise ToolError("no runs: give --set NAME=VALUES or --sets SETS.csv", 2)
    if arguments.runs is not None:
        return random_sets(layout, arguments.grid, arguments.runs, 0 if arguments.seed is None else arguments.seed)
    if arguments.seed is not None:
        raise ToolError("--seed goes with --runs", 2)
    return grid_sets(layout, arguments.grid)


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
    with tempfile.TemporaryDirectory(prefix="quenmar-check-") as folder:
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
    """Writes a file whole or not at all: a temporary file renamed into place.

    Raises:
        OSError: when the file cannot be written.
    """
    path = Path(path)
    temporary = path.with_name(f".{path.name}.{os.getpid()}.tmp")
    with open(temporary, "wb") as file:
        file.write(data)
    os.replace(temporary, path)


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


def prepare_run(folder: Path, init_text: str) -> None:
    """A clean folder with the run's init file: nothing of an earlier run of
    other values can be taken for this run's outcome.

    Args:
        folder: the run's folder, made if missing.
        init_text: the run's init file.

    Raises:
        OSError: when the folder cannot be made or written.
    """
    folder.mkdir(parents=True, exist_ok=True)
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
    columns = ["run"] + [entry.name for entry in entries] + ["status", "message", "rows", "seconds"]
    columns += summary_columns(variables)
    text = io.StringIO()
    writer = csv.DictWriter(text, fieldnames=columns, lineterminator="\n")
    writer.writeheader()
    for index in sorted(rows):
        writer.writerow(rows[index])
    write_text(Path(out) / SUMMARY_NAME, text.getvalue())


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
        raise ToolError(f"{out} is in use by another study (process {process or 'unknown'}"
                        f"{f' on {host}' if host else ''}); wait for it to end or stop it first")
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
    """

    rows: dict[int, Row]
    waiting: dict[int, tuple[Sequence[str], str]]
    earlier: int
    failure: OSError | None
    progress: Any

    def __init__(self, out: Path, base: InitFile, entries: Sequence[Entry], sets: Iterable[Sequence[str]],
                 variables: Sequence[str], program: str) -> None:
        """The runs of the sets (per run, its value texts in the order of
        entries) in the study folder out, none made yet."""
        self.out, self.base, self.entries, self.sets = out, base, entries, sets
        self.variables, self.program = variables, program
        self.rows, self.waiting = {}, {}
        self.earlier = 0
        self.failure = None
        self.progress = None

    def __iter__(self) -> Iterator[Run]:
        """Yields (index, folder, init text) of each run to run, its folder
        prepared; ends early, with failure set, at a folder that cannot be
        prepared."""
        for index, values in enumerate(self.sets):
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
                prepare_run(folder, init_text)
            except OSError as error:
                self.failure = error
                return
            self.waiting[index] = (values, init_digest)
            yield index, folder, init_text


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
    """A stop by SIGTERM or SIGHUP before the runs, as Ctrl-C's
    KeyboardInterrupt is one by SIGINT.

    Attributes:
        number: the signal's number.
    """

    number: int

    def __init__(self, number: int) -> None:
        """A stop by the signal of that number."""
        super().__init__(number)
        self.number = number


def interrupt_on_terminate(number: int, frame: FrameType | None) -> NoReturn:
    """A SIGTERM and SIGHUP handler that stops the study as Ctrl-C does,
    before the runs (during them, finish notes the signal instead).

    Raises:
        Stopped: always.
    """
    raise Stopped(number)


def catch_signals(numbers: Iterable[int], handler: Any) -> dict[int, Any]:
    """Sets a handler for each signal that is not ignored (a study started
    under nohup goes on after a hang-up).

    Args:
        numbers: the signals.
        handler: their new handler.

    Returns:
        The handlers replaced, by signal, for restore_signals.
    """
    return {number: signal.signal(number, handler) for number in numbers
            if signal.getsignal(number) != signal.SIG_IGN}


def restore_signals(previous: Mapping[int, Any]) -> None:
    """Sets the handlers that catch_signals replaced back."""
    for number, handler in previous.items():
        signal.signal(number, handler)


def run_study(arguments: argparse.Namespace) -> int:
    """Checks the program, the base, the sets and the runner, then runs the
    study.

    Args:
        arguments: the options (see parse_arguments).

    Returns:
        0 when the study is complete, 128 + the signal when a signal stopped
        it (see finish).

    Raises:
        ToolError: status 2 for wrong usage, status 1 for a failure before
            or around the runs.
        OSError: when the study folder cannot be written.
        KeyboardInterrupt: for Ctrl-C (Stopped for SIGTERM or SIGHUP) before
            the runs started.
    """
    wall_started = time.perf_counter()
    program = str(Path(arguments.program).resolve()) if arguments.program else str(DEFAULT_PROGRAM)
    problem = program_problem(program)
    if problem:
        raise ToolError(f"{problem} (scripts/build.sh builds it)")
    check_options(arguments)

    previous = catch_signals((signal.SIGTERM, signal.SIGHUP), interrupt_on_terminate)
    try:
        layout = read_layout(program)
        base = InitFile.read(arguments.base, layout)
        entries, sets = study_sets(arguments, layout)
        for entry in entries:
            base.check_replaceable(entry)
        variables = check_base(program, base, layout, arguments.base,
                               min(arguments.timeout or CHECK_SECONDS, CHECK_SECONDS))
        plot_choice(arguments.plot, variables, entries)

        # The cluster is reached and checked before the study folder is touched.
        runner: LocalRunner | DaskRunner
        if arguments.scheduler:
            runner = DaskRunner(arguments.scheduler, arguments.timeout,
                                WORKER_WAIT if arguments.worker_wait is None else arguments.worker_wait)
            try:
                runner.check_program(program)
            except BaseException:
                runner.stop()
                raise
        else:
            runner = LocalRunner(arguments.jobs or len(os.sched_getaffinity(0)), arguments.timeout)
        try:
            return start_runs(arguments, runner, program, base, entries, sets, variables, wall_started)
        finally:
            runner.stop()
    finally:
        restore_signals(previous)


def check_options(arguments: argparse.Namespace) -> None:
    """Refuses --jobs, --timeout and --worker-wait values that cannot be
    meant, and the options of the other runner.

    Args:
        arguments: the options (see parse_arguments).

    Raises:
        ToolError: status 2 for --jobs below 1 or above JOBS_PER_CORE runs
            per core, --jobs with --scheduler, --worker-wait without it, or
            seconds that are not a number above 0.
    """
    if arguments.jobs is not None and arguments.jobs < 1:
        raise ToolError(f"--jobs {arguments.jobs}: give at least 1", 2)
    cores = len(os.sched_getaffinity(0))
    if arguments.jobs is not None and arguments.jobs > JOBS_PER_CORE * cores:
        raise ToolError(f"--jobs {arguments.jobs}: give at most {JOBS_PER_CORE * cores} "
                        f"({JOBS_PER_CORE} per core of the {cores} here)", 2)
    if arguments.jobs is not None and arguments.scheduler:
        raise ToolError("--jobs is for local runs; the cluster's workers decide its parallelism", 2)
    if arguments.worker_wait is not None and not arguments.scheduler:
        raise ToolError("--worker-wait goes with --scheduler", 2)
    for option, seconds in (("--timeout", arguments.timeout), ("--worker-wait", arguments.worker_wait)):
        if seconds is not None and not 0 < seconds < math.inf:
            raise ToolError(f"{option} {seconds:g}: give a number of seconds above 0", 2)


def start_runs(arguments: argparse.Namespace, runner: LocalRunner | DaskRunner, program: str, base: InitFile,
               entries: list[Entry], sets: Iterable[Sequence[str]], variables: list[str],
               wall_started: float) -> int:
    """Takes the study folder (made if missing, then locked), prepares its
    first run to run, then runs the study. The runs recorded complete by an
    earlier study of the same values are taken over as they come; the others
    get a clean folder with their init file as the runner takes them.

    Args:
        arguments: the options (see parse_arguments).
        runner: the runner of the study.
        program: the path of Quenmar.
        base: the base init file.
        entries: the varied entries.
        sets: per run, its value texts in the order of entries.
        variables: the result's variables.
        wall_started: time.perf_counter() at the study's start.

    Returns:
        What finish returns.

    Raises:
        ToolError: status 1 when the study folder cannot be made, another
            study holds it, or as finish does.
        OSError: when an earlier summary or picture cannot be removed, or
            the first run's folder cannot be prepared.
    """
    out = Path(arguments.out)
    try:
        (out / "runs").mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise ToolError(f"{out}: cannot create the study folder ({error.strerror})")
    lock = lock_study(out)
    try:
        # The summary and picture of an earlier study no longer hold: should
        # this one end without writing its own (killed), none is left to
        # mislead.
        for name in (SUMMARY_NAME, PICTURE_NAME):
            (out / name).unlink(missing_ok=True)
        runs = StudyRuns(out, base, entries, sets, variables, program)
        todo = iter(runs)
        first = list(itertools.islice(todo, 1))
        if runs.failure is not None:
            raise runs.failure
        return finish(arguments, runner, program, out, entries, sets, variables, runs, itertools.chain(first, todo),
                      wall_started)
    finally:
        os.close(lock)


def finish(arguments: argparse.Namespace, runner: LocalRunner | DaskRunner, program: str, out: Path,
           entries: list[Entry], sets: Iterable[Sequence[str]], variables: list[str], runs: StudyRuns,
           todo: Iterator[Run], wall_started: float) -> int:
    """Runs the runs with a progress bar and records each as it finishes;
    then writes the summary, whatever stopped the runs, and the picture
    (--plot) when they all ran.

    SIGINT, SIGTERM and SIGHUP stop the runs: the runner ends the programs
    in flight, and the summary holds the runs finished before.

    Args:
        arguments: the options (see parse_arguments).
        runner: the runner of the study.
        program: the path of Quenmar.
        out: the study folder.
        entries: the varied entries.
        sets: per run, its value texts in the order of entries.
        variables: the result's variables.
        runs: the runs of the study; the rows of the runs that finish are
            added to its rows.
        todo: the runs to run, as runs yields them.
        wall_started: time.perf_counter() at the study's start.

    Returns:
        0 when the study is complete, 128 + the signal that stopped it (130
        for Ctrl-C, 143 for SIGTERM, 129 for SIGHUP).

    Raises:
        ToolError: status 1 when the runner broke down (a lost cluster, a
            broken pool), a run's folder could not be prepared or a finished
            run could not be recorded, or the picture cannot be written.
        OSError: when the summary cannot be written.
    """
    from tqdm import tqdm

    rows = runs.rows
    total = len(sets) if isinstance(sets, Sized) else None
    broken = None
    # The rows of runs the program ended by a signal: left out of the
    # summary when the study itself was stopped (the next one runs them),
    # failed rows otherwise; never recorded as complete.
    stopped: dict[int, Row] = {}
    stop = StopRequest()
    previous = catch_signals(STOP_SIGNALS, stop.note)
    progress = tqdm(total=total, initial=runs.earlier, unit="run", file=sys.stderr, mininterval=0.2,
                    dynamic_ncols=True, desc=PROGRAM_NAME)
    runs.progress = progress
    try:
        for index, outcome in runner.run(program, variables, todo, stop):
            values, init_digest = runs.waiting.pop(index)
            record = outcome if "error" in outcome else record_outcome(run_folder(out, index), outcome,
                                                                       init_digest, program)
            row = summary_row(index, entries, values, record, variables)
            if "error" not in outcome and outcome["status"] < 0:
                stopped[index] = row
            else:
                rows[index] = row
            progress.update(1)
        if runs.failure is not None:
            error = runs.failure
            broken = f"{error.filename}: {error.strerror}" if error.filename else str(error)
    except Exception as error:  # the runner broke down (a lost cluster, a broken pool)
        broken = str(error) if isinstance(error, ToolError) else f"{type(error).__name__}: {error}"
    finally:
        # The summary of what has finished is written whatever happens; a
        # further signal meanwhile is only noted.
        try:
            runner.stop()
        except Exception:
            pass
        progress.close()
        if not stop:
            rows.update(stopped)
        write_summary(out, entries, variables, rows)
        restore_signals(previous)

    failed = sum(1 for row in rows.values() if row["status"] != "0")
    wall = time.perf_counter() - wall_started
    of_total = "" if total is None else f" of {total}"
    if stop:
        print(f"{PROGRAM_NAME}: interrupted: {len(rows)}{of_total} runs finished ({failed} failed), "
              f"wall time {wall:.2f} s; the same command resumes the study", file=sys.stderr)
        return 128 + stop.number
    if broken:
        raise ToolError(f"the runs stopped after {len(rows)}{of_total} ({broken}); "
                        "the summary holds the finished ones and the same command resumes the study")
    if arguments.plot:
        from .pictures import draw_study
        draw_study(out / PICTURE_NAME, arguments.plot, variables, entries, sets, rows, out)
    print(f"{PROGRAM_NAME}: {len(rows)} runs done, {failed} failed, {runs.earlier} taken from an earlier study; "
          f"wall time {wall:.2f} s; summary in {out / SUMMARY_NAME}")
    return 0


def main(argv: Sequence[str]) -> int:
    """scripts/study: runs the study and reports every refusal as one line on
    standard error.

    Args:
        argv: the command line after the program's name.

    Returns:
        The exit status: 0 complete, 1 a failure, 2 wrong usage, 128 + the
        signal when stopped by one (130 Ctrl-C, 143 SIGTERM, 129 SIGHUP).
    """
    try:
        return run_study(parse_arguments(argv))
    except ToolError as error:
        print(f"{PROGRAM_NAME}: {error}", file=sys.stderr)
        return error.status
    except OSError as error:  # the study folder cannot be written
        where = f"{error.filename}: " if error.filename else ""
        print(f"{PROGRAM_NAME}: {where}{error.strerror or error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt as error:
        print(f"{PROGRAM_NAME}: interrupted before the runs started", file=sys.stderr)
        return 128 + (error.number if isinstance(error, Stopped) else signal.SIGINT)
