"""scripts/study: a parameter study of Quenmar.

    scripts/study BASE_INIT --out DIR [--set NAME=VALUES]... [--sets SETS.csv]
                  [--runs N --seed S] [--jobs N] [--scheduler ADDRESS]
                  [--plot VARIABLE] [--program PATH]

The sets to run come from a grid (--set, the cartesian product, the first
--set varying slowest), from a CSV file (--sets: a header of init-file names,
one row per run) or from uniform random draws (--runs N with each --set
NAME=LOW~HIGH). Each run gets DIR/runs/NNNNN/ with its init file (the base
with the named lines replaced) and its result; DIR/summary.csv has one row
per run in the order of the sets. A run whose folder already holds the
complete outcome of the same init file is not run again, so the same
command resumes an interrupted study.

Exit status: 0 the study is complete (failed runs are rows of the summary),
1 a failure before or around the runs (the program, the base init file, the
cluster), 2 wrong usage, 130 interrupted (the summary holds the finished runs).
"""

import argparse
import csv
import decimal
import hashlib
import io
import itertools
import json
import os
import random
import signal
import sys
import tempfile
import time
from pathlib import Path

from . import ToolError
from .init_files import DECIMAL, INTEGER, InitFile, check_value
from .layout import read_layout
from .results import read_result, summary_columns
from .runners import (INIT_NAME, RESULT_NAME, STOPPED, DaskRunner, LocalRunner, program_problem, run_in_folder)

PROGRAM_NAME = "study"
MOST_RUNS = 1_000_000
DEFAULT_PROGRAM = Path(__file__).resolve().parents[2] / "build" / "Quenmar"
RECORD_NAME = "run.json"
SUMMARY_NAME = "summary.csv"
PICTURE_NAME = "plot.png"


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise ToolError(message, 2)


def parse_arguments(argv):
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
    parser.add_argument("--plot", metavar="VARIABLE", help="a variable over time, or a summary column")
    parser.add_argument("--program", metavar="PATH", help=f"the program (default {DEFAULT_PROGRAM})")
    return parser.parse_args(argv)


# ---------------------------------------------------------------------------
# The sets

def split_setting(setting):
    name, equals, values = setting.partition("=")
    if not equals or not name:
        raise ToolError(f"--set {setting!r} is not NAME=VALUES", 2)
    return name.strip(), values


def decimal_of(text, what):
    text = text.strip()
    if not DECIMAL.fullmatch(text):
        raise ToolError(f"{what} {text!r} is not a number", 2)
    return decimal.Decimal(text)


def range_values(entry, text):
    """FROM:TO:STEP, both ends included when the step reaches them."""
    parts = text.split(":")
    what = f"range {text!r} of {entry.name}"
    start, stop, step = (decimal_of(part, what + ": value") for part in parts)
    if step == 0:
        raise ToolError(f"{what}: the step is 0", 2)
    if entry.kind == "integer" and not all(INTEGER.fullmatch(part.strip()) for part in parts):
        raise ToolError(f"{what}: {entry.name} is an integer line", 2)
    count = int((stop - start) / step) + 1 if (stop - start) / step >= 0 else 0
    if count > MOST_RUNS:
        raise ToolError(f"{what} holds more than {MOST_RUNS} values", 2)
    return [decimal_text(start + k * step) for k in range(count)]


def decimal_text(value):
    """A value of a range as plain decimal text: 0.5 rather than 0.50, 100
    rather than 1E+2 (the exponent form only where the plain one is long)."""
    value = value.normalize()
    text = format(value, "f")
    return text if len(text) <= 24 else format(value, "e")


def grid_values(layout, setting):
    name, text = split_setting(setting)
    entry = layout.entry(name)
    if "~" in text:
        raise ToolError(f"--set {setting!r}: a LOW~HIGH range needs --runs N", 2)
    if entry.kind != "string" and text.count(":") == 2:
        values = range_values(entry, text)
    elif text.strip() == "":
        values = []
    else:
        values = text.split(",")
        if any(value.strip() == "" for value in values):
            raise ToolError(f"--set {setting!r}: an empty value in the list", 2)
    if not values:
        raise ToolError(f"--set {setting!r} gives no values: the grid is empty", 2)
    return entry, [check_value(entry, value) for value in values]


def grid_sets(layout, settings):
    entries, lists = [], []
    for setting in settings:
        entry, values = grid_values(layout, setting)
        if entry in entries:
            raise ToolError(f"{entry.name} is set twice", 2)
        entries.append(entry)
        lists.append(values)
    total = 1
    for values in lists:
        total *= len(values)
    if total > MOST_RUNS:
        raise ToolError(f"the grid holds {total} runs, more than {MOST_RUNS}", 2)
    return entries, [list(values) for values in itertools.product(*lists)]


def random_sets(layout, settings, runs, seed):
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


def csv_sets(layout, path):
    try:
        with open(path, newline="", encoding="utf-8-sig") as file:
            rows = [row for row in csv.reader(file) if any(cell.strip() for cell in row)]
    except OSError as error:
        raise ToolError(f"{path}: cannot be read ({error.strerror})")
    except (UnicodeDecodeError, csv.Error) as error:
        raise ToolError(f"{path}: cannot be read as CSV ({error})", 2)
    if not rows:
        raise ToolError(f"{path}: no header line", 2)
    header = [cell.strip() for cell in rows[0]]
    entries = [layout.entry(name) for name in header]
    if len(set(header)) != len(header):
        raise ToolError(f"{path}: a name appears twice in the header", 2)
    sets = []
    for number, row in enumerate(rows[1:], start=2):
        if len(row) != len(header):
            raise ToolError(f"{path}: row {number} holds {len(row)} values, the header {len(header)} names", 2)
        sets.append([check_value(entry, cell) for entry, cell in zip(entries, row)])
    if not sets:
        raise ToolError(f"{path}: no runs below the header: the study is empty", 2)
    return entries, sets


def study_sets(arguments, layout):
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

def zero_span(base, layout):
    """The base with its stop time at its start: a quick run that the program
    refuses exactly when it refuses the base."""
    start_line = base.lines[layout.entry("start").number - 1]
    token = start_line.split()[0] if start_line.split() else ""
    start = "1" if "true" in start_line else "0" if "false" in start_line else token
    if not DECIMAL.match(start):
        start = "0"
    return base.with_values([(layout.entry("stop"), DECIMAL.match(start).group(0))])


def check_base(program, base, layout, base_path):
    """Runs the base for a zero span; the result's variables, or a refusal."""
    with tempfile.TemporaryDirectory(prefix="quenmar-check-") as folder:
        write_text(Path(folder) / INIT_NAME, zero_span(base, layout))
        outcome = run_in_folder(program, folder, [])
        if outcome["rows"] is None or outcome["status"] in (255, 254):
            why = outcome["message"] or f"exit status {outcome['status']}"
            raise ToolError(f"the program refuses the base init file {base_path}: {why}")
        return read_result(Path(folder) / RESULT_NAME).variables


# ---------------------------------------------------------------------------
# The study folder

def write_bytes(path, data):
    """Writes a file whole or not at all: a temporary file renamed into place."""
    path = Path(path)
    temporary = path.with_name(f".{path.name}.{os.getpid()}.tmp")
    with open(temporary, "wb") as file:
        file.write(data)
    os.replace(temporary, path)


def write_text(path, text):
    write_bytes(path, text.encode("utf-8", errors="surrogateescape"))


def digest(data):
    return hashlib.sha256(data).hexdigest()


def run_folder(out, index):
    return Path(out) / "runs" / f"{index:05d}"


def earlier_outcome(folder, init_digest, program):
    """The recorded outcome of this run when its folder holds the complete
    outcome of the same init file and program; None otherwise."""
    try:
        record = json.loads((folder / RECORD_NAME).read_text(encoding="utf-8"))
        if record["init_sha256"] != init_digest or record["program"] != program:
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


def prepare_run(folder, init_text):
    """A clean folder with the run's init file: nothing of an earlier run of
    other values can be taken for this run's outcome."""
    folder.mkdir(parents=True, exist_ok=True)
    for name in (RECORD_NAME, RESULT_NAME, "stdout.txt", "stderr.txt"):
        (folder / name).unlink(missing_ok=True)
    write_text(folder / INIT_NAME, init_text)


def record_outcome(folder, outcome, init_digest, program):
    """Keeps a finished run: its output, its result (sent by a worker), and
    last the record that marks the run as complete."""
    for name, data in (("stdout.txt", outcome["stdout"]), ("stderr.txt", outcome["stderr"])):
        if data:
            write_bytes(folder / name, data)
    if outcome.get("result") is not None:
        write_bytes(folder / RESULT_NAME, outcome["result"])
    record = {key: outcome[key] for key in ("status", "message", "seconds", "rows", "summary",
                                            "result_size", "result_sha256")}
    record["init_sha256"] = init_digest
    record["program"] = program
    write_text(folder / RECORD_NAME, json.dumps(record, indent=1, sort_keys=True) + "\n")
    return record


def summary_row(index, entries, values, record, variables):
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


def write_summary(out, entries, variables, rows):
    columns = ["run"] + [entry.name for entry in entries] + ["status", "message", "rows", "seconds"]
    columns += summary_columns(variables)
    text = io.StringIO()
    writer = csv.DictWriter(text, fieldnames=columns, lineterminator="\n")
    writer.writeheader()
    for index in sorted(rows):
        writer.writerow(rows[index])
    write_text(Path(out) / SUMMARY_NAME, text.getvalue())


# ---------------------------------------------------------------------------
# The study

def plot_choice(choice, variables, entries):
    if choice is None or choice in variables:
        return
    columns = summary_columns(variables) + ["rows", "seconds", "status"]
    if choice not in columns:
        raise ToolError(f"--plot {choice!r} is neither a variable of the result ({', '.join(variables)}) "
                        "nor a summary column (NAME.final, NAME.min, NAME.max, rows, seconds, status)", 2)
    if not any(entry.kind != "string" for entry in entries):
        raise ToolError(f"--plot {choice!r}: a summary column is drawn over a varied number, and none is varied", 2)


def interrupt_on_terminate(number, frame):
    raise KeyboardInterrupt


def run_study(arguments):
    wall_started = time.perf_counter()
    program = str(Path(arguments.program).resolve()) if arguments.program else str(DEFAULT_PROGRAM)
    problem = program_problem(program)
    if problem:
        raise ToolError(f"{problem} (scripts/build.sh builds it)")
    if arguments.jobs is not None and arguments.jobs < 1:
        raise ToolError(f"--jobs {arguments.jobs}: give at least 1", 2)
    if arguments.jobs is not None and arguments.scheduler:
        raise ToolError("--jobs is for local runs; the cluster's workers decide its parallelism", 2)

    layout = read_layout(program)
    base = InitFile.read(arguments.base)
    base.check_lines(layout)
    entries, sets = study_sets(arguments, layout)
    for entry in entries:
        base.check_replaceable(entry)
    variables = check_base(program, base, layout, arguments.base)
    plot_choice(arguments.plot, variables, entries)

    # The cluster is reached and checked before the study folder is touched.
    if arguments.scheduler:
        runner = DaskRunner(arguments.scheduler)
        try:
            runner.check_program(program)
        except BaseException:
            runner.stop()
            raise
    else:
        runner = LocalRunner(arguments.jobs or len(os.sched_getaffinity(0)))
    try:
        return start_runs(arguments, runner, program, base, entries, sets, variables, wall_started)
    finally:
        runner.stop()


def start_runs(arguments, runner, program, base, entries, sets, variables, wall_started):
    """Prepares the study folder: the runs recorded complete by an earlier
    study of the same values are taken over, the others get a clean folder
    with their init file; then runs them."""
    out = Path(arguments.out)
    try:
        (out / "runs").mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise ToolError(f"{out}: cannot create the study folder ({error.strerror})")
    # The summary and picture of an earlier study no longer hold: should this
    # one end without writing its own (killed), none is left to mislead.
    for name in (SUMMARY_NAME, PICTURE_NAME):
        (out / name).unlink(missing_ok=True)

    rows, pending, digests = {}, [], {}
    earlier = 0
    for index, values in enumerate(sets):
        init_text = base.with_values(list(zip(entries, values)))
        init_digest = digest(init_text.encode("utf-8", errors="surrogateescape"))
        folder = run_folder(out, index)
        record = earlier_outcome(folder, init_digest, program)
        if record is not None:
            rows[index] = summary_row(index, entries, values, record, variables)
            earlier += 1
            continue
        prepare_run(folder, init_text)
        digests[index] = init_digest
        pending.append((index, folder, init_text))

    return finish(arguments, runner, program, out, entries, sets, variables, rows, pending, digests, earlier,
                  wall_started)


def finish(arguments, runner, program, out, entries, sets, variables, rows, pending, digests, earlier,
           wall_started):
    from tqdm import tqdm

    interrupted, broken = False, None
    # Runs the program ended by a signal: left out of the summary when the
    # study itself was stopped (the next one runs them), failed rows
    # otherwise; never recorded as complete.
    stopped = {}
    previous_interrupt = signal.getsignal(signal.SIGINT)
    previous_terminate = signal.signal(signal.SIGTERM, interrupt_on_terminate)
    progress = tqdm(total=len(sets), initial=earlier, unit="run", file=sys.stderr, mininterval=0.2,
                    dynamic_ncols=True, desc=PROGRAM_NAME)
    try:
        for index, outcome in runner.run(program, variables, pending):
            if "error" not in outcome and outcome["status"] in STOPPED:
                stopped[index] = outcome
            else:
                folder = run_folder(out, index)
                record = outcome if "error" in outcome else record_outcome(folder, outcome, digests[index],
                                                                           program)
                rows[index] = summary_row(index, entries, sets[index], record, variables)
            progress.update(1)
    except KeyboardInterrupt:
        interrupted = True
    except Exception as error:  # the runner broke down (a lost scheduler, a broken pool)
        broken = f"{type(error).__name__}: {error}"
    finally:
        # The summary of what has finished is written whatever happens; a
        # further Ctrl-C meanwhile only marks the study as interrupted.
        further = []
        signal.signal(signal.SIGINT, lambda number, frame: further.append(number))
        signal.signal(signal.SIGTERM, lambda number, frame: further.append(number))
        try:
            runner.stop()
        except Exception:
            pass
        progress.close()
        interrupted = interrupted or bool(further)
        if not interrupted:
            for index, outcome in stopped.items():
                rows[index] = summary_row(index, entries, sets[index], outcome, variables)
        write_summary(out, entries, variables, rows)
        signal.signal(signal.SIGINT, previous_interrupt)
        signal.signal(signal.SIGTERM, previous_terminate)

    failed = sum(1 for row in rows.values() if row["status"] != "0")
    wall = time.perf_counter() - wall_started
    if broken:
        raise ToolError(f"the runs stopped after {len(rows)} of {len(sets)} ({broken}); "
                        "the summary holds the finished ones and the same command resumes the study")
    if interrupted:
        print(f"{PROGRAM_NAME}: interrupted: {len(rows)} of {len(sets)} runs finished ({failed} failed), "
              f"wall time {wall:.2f} s; the same command resumes the study", file=sys.stderr)
        return 130
    if arguments.plot:
        from .pictures import draw_study
        draw_study(out / PICTURE_NAME, arguments.plot, variables, entries, sets, rows, out)
    print(f"{PROGRAM_NAME}: {len(rows)} runs done, {failed} failed, {earlier} taken from an earlier study; "
          f"wall time {wall:.2f} s; summary in {out / SUMMARY_NAME}")
    return 0


def main(argv):
    try:
        return run_study(parse_arguments(argv))
    except ToolError as error:
        print(f"{PROGRAM_NAME}: {error}", file=sys.stderr)
        return error.status
    except OSError as error:  # the study folder cannot be written
        where = f"{error.filename}: " if error.filename else ""
        print(f"{PROGRAM_NAME}: {where}{error.strerror or error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{PROGRAM_NAME}: interrupted before the runs started", file=sys.stderr)
        return 130
