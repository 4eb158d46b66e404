"""scripts/fit: calibration of Quenmar to a measurement, or to summaries.

    scripts/fit BASE_INIT [--data MEASURED.csv] [--target SUMMARY=VALUE...] --vary NAME=LOW~HIGH...
                [--start NAME=VALUE...]
                [--method least-squares|nelder-mead] [--max-runs N]
                [--jobs N | --scheduler ADDRESS [--tls-ca-file CA.pem --tls-cert CERT.pem --tls-key KEY.pem]]
                [--program PATH] [--timeout SECONDS] --out DIR

A measurement is a CSV file with a `time` column and one column per measured
variable of the result. The objective of a run is the sum of squared
differences between the measurement and the run's result linearly
interpolated at the measured times. Where the result holds several rows at
one time (an event: the values before and after it), a measured time equal to
it takes the last of them, the value after the event; between two times the
interpolation runs from the last row at the earlier time to the first row at
the later one. A --target SUMMARY=VALUE (a summary as a study's --summary
takes it: trapezoid.y.max, trapezoid.y.cross(1), pulse.y.mean, ...) adds the
run's summary less the value to the differences, beside or instead of a
measurement.

The optimiser (scipy.optimize.least_squares, its Jacobian's k runs at once,
or a bounded Nelder-Mead, a run at a time) works on the varied ranges scaled
to the unit cube. Each set it asks for is run on the same workers as the
next run of DIR (see study.FolderRuns), reduced where it ran to its values at
the measured times, and kept in DIR/runs.csv, so that the same command again,
the optimiser being deterministic, asks for the same sets and takes every
run over. DIR/fit.json holds what was found, DIR/fit.csv every run's values
and objective, and DIR/fit.png (with a measurement) the measurement and the
best run over time.

Exit status: 0 done, 1 a failure (the program, the base, a run that least
squares needs, the folder, the cluster), 2 wrong usage, 128 + the signal
when stopped by one.
"""

from __future__ import annotations

import contextlib
import csv
import io
import json
import math
import signal
import sys
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np

from scipy import optimize

from . import InputError, StrPath, ToolError
from .commands import Parser
from .files import write_text
from .init_files import check_value
from .ranges import (Base, Range, add_run_options, checked_base, checked_ranges, panels, run_command,
                     settings_mapping)
from .runner import Runner, runner_of
from .scratch import temporary_folder
from .security import tls_files_of
from .simulation import simulate
from .stopping import catch_signals, interrupt_on_terminate, restore_signals
from .summaries import parse_summary
from .study import FolderRuns
from .study.designs import bounded_lines
from .study.names import STUDY_RECORD_NAME
from .study.summary import Row

if TYPE_CHECKING:
    import numpy.typing
    import pandas
    from .results import Result

    Array = numpy.typing.NDArray[np.float64]

PROGRAM_NAME = "fit"
TIME = "time"
METHODS = ("least-squares", "nelder-mead")
DEFAULT_MAX_RUNS = 200
FIT_NAME = "fit.json"
TABLE_NAME = "fit.csv"
PICTURE_NAME = "fit.png"
# The forward-difference step of the Jacobian on the unit cube: far above
# the runs' own noise (tolerance 1e-10), far below the ranges.
DIFFERENCE_STEP = 1e-6
# The first simplex of Nelder-Mead: the start and a tenth of each range away.
SIMPLEX_STEP = 0.1


# ---------------------------------------------------------------------------
# The measurement

def read_measurement(path: StrPath, variables: Sequence[str]) -> pandas.DataFrame:
    """The measurement of a CSV file: a header naming `time` and measured
    variables of the result, then one row of numbers per measured time
    (blank rows skipped).

    Args:
        path: the CSV file (UTF-8, a byte order mark allowed).
        variables: the result's variables, time left out.

    Returns:
        The columns as floats, time first, in the file's order of the others.

    Raises:
        ToolError: status 1 when the file cannot be read; status 2 when it is
            not UTF-8 CSV, has a line longer than the study tool takes, has no
            `time` column, names no variable, a name twice or one the result
            lacks, has no rows, a row of another length, a cell that is not a
            finite number, or times that do not increase strictly.
    """
    import pandas

    try:
        with open(path, newline="", encoding="utf-8-sig") as file:
            rows = [row for row in csv.reader(bounded_lines(file, path)) if any(cell.strip() for cell in row)]
    except OSError as error:
        raise ToolError(f"{path}: cannot be read ({error.strerror})")
    except (UnicodeDecodeError, csv.Error) as error:
        raise ToolError(f"{path}: cannot be read as CSV ({error})", 2)
    if not rows:
        raise ToolError(f"{path}: no header line", 2)
    header = [cell.strip() for cell in rows[0]]
    measured_names(path, header, variables)
    if len(rows) == 1:
        raise ToolError(f"{path}: no measured rows below the header", 2)
    table = np.empty((len(rows) - 1, len(header)))
    for number, row in enumerate(rows[1:], start=2):
        if len(row) != len(header):
            raise ToolError(f"{path}: row {number} holds {len(row)} values, the header {len(header)} names", 2)
        for column, cell in enumerate(row):
            table[number - 2, column] = finite_number(cell, f"{path}: row {number}, {header[column]}")
    times = table[:, header.index(TIME)]
    steps = np.diff(times)
    if np.any(steps <= 0):
        number = int(np.argmax(steps <= 0)) + 3
        raise ToolError(f"{path}: the times must increase strictly; row {number} holds {times[number - 2]:g} "
                        f"after {times[number - 3]:g}", 2)
    frame = pandas.DataFrame(table, columns=header)
    return frame[[TIME] + [name for name in header if name != TIME]]


def measured_names(path: StrPath, header: Sequence[str], variables: Sequence[str]) -> None:
    """Checks a measurement's header.

    Raises:
        ToolError: status 2 without a `time` column, without a measured
            variable, with a name twice, or with one the result lacks (the
            refusal lists the result's variables).
    """
    if TIME not in header:
        raise ToolError(f"{path}: no '{TIME}' column (the header names {', '.join(header)})", 2)
    if len(set(header)) != len(header):
        raise ToolError(f"{path}: a name appears twice in the header", 2)
    unknown = [name for name in header if name != TIME and name not in variables]
    if unknown:
        raise ToolError(f"{path}: '{unknown[0]}' is not a variable of the result; its variables: "
                        f"{', '.join(variables)}", 2)
    if len(header) == 1:
        raise ToolError(f"{path}: no measured variable beside '{TIME}'", 2)


def finite_number(text: str, where: str) -> float:
    """The value of a cell holding a finite number.

    Raises:
        ToolError: status 2, naming where, for anything else (empty cells,
            nan and inf included).
    """
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not math.isfinite(value):
        raise ToolError(f"{where}: {text.strip()!r} is not a finite number", 2)
    return value


# ---------------------------------------------------------------------------
# The objective

def checked_targets(targets: Mapping[str, float | str] | None, variables: Sequence[str]) -> dict[str, float]:
    """The summaries a fit aims at and their values, checked.

    Args:
        targets: summary expression -> the value the fit aims at (see
            summaries: NAME.max, NAME.cross(LEVEL), ...); None for none.
        variables: the result's variables.

    Returns:
        Each expression and its value as a number.

    Raises:
        InputError: for an expression that is no summary of the variables,
            or a value that is not a finite number.
    """
    checked = {}
    for expression, value in (targets or {}).items():
        column = parse_summary(str(expression), variables).column
        try:
            number = float(value)
        except (TypeError, ValueError):
            number = math.nan
        if not math.isfinite(number) or isinstance(value, bool):
            raise InputError(f"--target {column}={value}: give a finite number")
        checked[column] = number
    return checked


def measured_columns(measurement: pandas.DataFrame) -> list[str]:
    """The summaries that give a run's values at the measured times: NAME.at(T)
    of each measured variable at each measured time, variable by variable
    (the order of residuals)."""
    times = [repr(float(time)) for time in measurement[TIME]]
    return [f"{name}.at({time})" for name in measurement.columns if name != TIME for time in times]


# ---------------------------------------------------------------------------
# The runs of a fit

class RunsSpent(Exception):
    """The next evaluation would take more runs than --max-runs allows."""


class RunFailed(ToolError):
    """A run that least squares needs failed (status 1): it has no residuals
    to step on."""


class Evaluations:
    """The runs of a fit, in the order the optimiser asks for them: each new
    set is run (see study.FolderRuns) as the next run of the fit's folder (a
    set asked for again is not run again), so that the same fit again finds
    every set at its index and takes the run over. Each run is reduced where
    it ran to its values at the measured times (NAME.at(T) of every measured
    cell), from which its residuals follow. The optimiser works on the unit
    cube, each coordinate scaled to its parameter's range.

    Attributes:
        records: per run in index order, its values by name, its objective
            (None for a run that failed) and its residuals.
    """

    records: list[dict[str, Any]]

    def __init__(self, runs: FolderRuns, varied: Sequence[Range], aims: Mapping[str, float], max_runs: int,
                 progress: bool) -> None:
        """The runs of a fit of the varied ranges to the aims (each summary
        column's value: the measured cells, the targets) through runs
        (entered), at most max_runs."""
        self.runs, self.varied = runs, varied
        self.max_runs, self.progress = max_runs, progress
        self.records = []
        self.known: dict[tuple[str, ...], int] = {}
        self.aimed = list(aims)
        self.measured = np.array(list(aims.values()), dtype=float)
        # Where each aimed summary stands among a run's cells.
        self.cells = [runs.columns.index(column) for column in self.aimed]

    def texts(self, point: Array) -> tuple[str, ...]:
        """The init-file texts of a point of the unit cube."""
        return tuple(item.text_at(u) for u, item in zip(point, self.varied))

    def run(self, points: Sequence[Array]) -> list[dict[str, Any]]:
        """The records of the points, the new ones run at once.

        Raises:
            RunsSpent: when the new ones would take the fit past max_runs.
            ToolError: as FolderRuns.run raises it.
        """
        keys = [self.texts(point) for point in points]
        new = list(dict.fromkeys(key for key in keys if key not in self.known))
        if new:
            if len(self.records) + len(new) > self.max_runs:
                raise RunsSpent()
            first = len(self.records)
            rows = self.runs.run(new, first).rows
            for offset, key in enumerate(new):
                record = self.outcome(first + offset, key, rows.get(first + offset))
                self.known[key] = len(self.records)
                self.records.append(record)
        return [self.records[self.known[key]] for key in keys]

    def outcome(self, index: int, key: tuple[str, ...], row: Row | None) -> dict[str, Any]:
        """The record of a run that has just finished: its objective and
        residuals, or None and the reason when it failed or its result does
        not cover the measured times."""
        record: dict[str, Any] = {"run": index, "values": dict(zip((item.name for item in self.varied), key)),
                                  "objective": None, "residuals": None, "why": ""}
        cells = next(csv.reader([row.line])) if row is not None else []
        if row is None or row.status != "0":
            message = cells[self.runs.columns.index("message")] if cells else ""
            record["why"] = "not run" if row is None else f"status {row.status}: {message}"
        else:
            values = [cells[place] for place in self.cells]
            if "" in values:
                missing = self.aimed[values.index("")]
                record["why"] = f"the run gives no {missing} (a time outside its span, or a level never reached)"
            else:
                record["residuals"] = np.array(values, dtype=float) - self.measured
                record["objective"] = float(np.sum(record["residuals"] ** 2))
        if self.progress:
            shown = f"objective {record['objective']:.6g}" if record["objective"] is not None else record["why"]
            print(f"{PROGRAM_NAME}: run {index}: {shown}", file=sys.stderr)
        return record

    def objective(self, point: Array) -> float:
        """The objective at a point; infinite for a run that failed, which a
        Nelder-Mead simplex then moves away from."""
        value = self.run([point])[0]["objective"]
        return math.inf if value is None else value

    def residual_vector(self, point: Array) -> Array:
        """The residuals at a point.

        Raises:
            RunFailed: when its run failed: least squares needs residuals
                everywhere it steps.
        """
        return self.residuals_of(self.run([point])[0])

    def jacobian(self, point: Array) -> Array:
        """The residuals' forward differences at a point, its k shifted
        points run at once (a step into the cube at its upper face)."""
        steps = np.where(point + DIFFERENCE_STEP <= 1.0, DIFFERENCE_STEP, -DIFFERENCE_STEP)
        shifted = [point + step * np.eye(len(point))[j] for j, step in enumerate(steps)]
        records = self.run([point] + shifted)
        centre = self.residuals_of(records[0])
        columns = [(self.residuals_of(record) - centre) / step for record, step in zip(records[1:], steps)]
        return np.column_stack(columns)

    def residuals_of(self, record: Mapping[str, Any]) -> Array:
        """A run's residuals.

        Raises:
            RunFailed: when the run failed.
        """
        if record["residuals"] is None:
            raise RunFailed(f"run {record['run']} of the fit failed ({record['why']}); least squares cannot go on "
                            "(runs.csv holds its row; nelder-mead steps around failed runs)")
        return record["residuals"]

    def best(self) -> dict[str, Any] | None:
        """The record of the least objective, the first of equals; None when
        every run failed."""
        good = [record for record in self.records if record["objective"] is not None]
        return min(good, key=lambda record: record["objective"]) if good else None

    def frame(self) -> pandas.DataFrame:
        """Every run: run, the varied values, objective (NaN for a failed
        run)."""
        import pandas

        names = [item.name for item in self.varied]
        return pandas.DataFrame([{"run": record["run"], **{name: float(record["values"][name]) for name in names},
                                  "objective": math.nan if record["objective"] is None else record["objective"]}
                                 for record in self.records], columns=["run"] + names + ["objective"])


# ---------------------------------------------------------------------------
# The fit

@dataclass
class FitResult:
    """What a fit found.

    Attributes:
        parameters: the varied values of the run with the least objective,
            by name.
        objective: its objective.
        runs: the runs of the fit (those taken over from an earlier call
            included).
        message: the optimiser's message, or why the fit stopped.
        evaluations: every run: run, the varied values, objective.
        run: the index of the best run (its folder is out/runs/NNNNN).
    """

    parameters: dict[str, float]
    objective: float
    runs: int
    message: str
    evaluations: pandas.DataFrame
    run: int


def start_point(checked: Base, varied: Sequence[Range], start: Mapping[str, str | float] | None) -> Array:
    """The optimiser's start in the unit cube: each --start value, else the
    base's value.

    Raises:
        ToolError: status 2 for a --start name that is not varied, or a start
            that does not suit its line or lies outside its range.
    """
    start = dict(start or {})
    names = [item.name for item in varied]
    for name in start:
        if name not in names:
            raise ToolError(f"--start {name}: {name} is not varied (--vary names {', '.join(names)})", 2)
    point = []
    for item in varied:
        given = item.name in start
        text = str(start[item.name]) if given else checked.value(item.name)
        value = float(check_value(item.entry, text))
        if not item.low <= value <= item.high:
            where = f"--start {item.name}={text}" if given else f"{item.name}: the base's value {text}"
            raise ToolError(f"{where} lies outside its range {item.low:g}~{item.high:g}"
                            f"{'' if given else '; give --start'}", 2)
        point.append((value - item.low) / (item.high - item.low))
    return np.array(point)


def measured_span(checked: Base, varied: Sequence[Range], measurement: pandas.DataFrame, path: StrPath) -> None:
    """Refuses a measurement beyond the runs' span when start and stop are
    not varied.

    Raises:
        ToolError: status 2 for a measured time before the start or after the
            stop time.
    """
    if any(item.name in ("start", "stop") for item in varied):
        return
    try:
        start, stop = float(checked.value("start")), float(checked.value("stop"))
    except ValueError:  # a line the program reads in its own way; its runs show the span
        return
    times = measurement[TIME]
    if times.iloc[0] < start or times.iloc[-1] > stop:
        raise ToolError(f"{path}: the measured times {times.iloc[0]:g} to {times.iloc[-1]:g} go beyond the runs' "
                        f"span, {start:g} to {stop:g}", 2)


def fit_folder(out: Path) -> None:
    """Readies the fit's folder: a study's folder is refused, and the outputs
    of an earlier fit there are removed (should this fit stop before it
    writes its own, none is left to mislead).

    Raises:
        ToolError: status 2 when the folder holds a study (study.json): the
            fit's runs would take the places of the study's.
        OSError: when an earlier output cannot be removed.
    """

    if (out / STUDY_RECORD_NAME).exists():
        raise ToolError(f"{out} holds a study ({STUDY_RECORD_NAME}); a fit needs a folder of its own", 2)
    for name in (FIT_NAME, TABLE_NAME, PICTURE_NAME):
        (out / name).unlink(missing_ok=True)


def fit(base: StrPath, data: StrPath | None, vary: Mapping[str, str | tuple[float, float]],
        start: Mapping[str, str | float] | None = None, method: str = "least-squares",
        max_runs: int = DEFAULT_MAX_RUNS, jobs: int | None = None, scheduler: str | None = None,
        out: StrPath | None = None, *, program: StrPath | None = None, timeout: float | None = None,
        worker_wait: float | None = None, progress: bool = True, security: Any = None,
        runner: Runner | None = None, targets: Mapping[str, float | str] | None = None) -> FitResult:
    """Fits varied init-file lines to a measurement: the values whose run's
    result is nearest the measurement in the sum of squares (see objective).

    Args:
        base: the base init file.
        data: the measurement, a CSV file (see read_measurement); None to
            fit to targets only.
        vary: the varied real lines: NAME -> "LOW~HIGH" or (LOW, HIGH), LOW
            below HIGH.
        start: the start of some varied lines: NAME -> value (default: the
            base's values, which must lie in the ranges).
        method: "least-squares" (scipy.optimize.least_squares with bounds,
            the k finite-difference runs of each Jacobian at once) or
            "nelder-mead" (scipy.optimize.minimize, bounded, a run at a time).
        max_runs: the most runs; the fit stops before a step that would need
            more.
        jobs, scheduler, timeout, worker_wait, security: the settings of a
            Runner made for this call (see Runner); leave them out with
            runner.
        out: the fit's folder (its journal of runs, runs.csv, and what the
            fit found); None for a temporary one, removed after.
        program: a program to run for each run instead of the library call.
        progress: a line on standard error per run.
        runner: where the runs run (see Runner): every evaluation of the fit
            runs on the same workers.
        targets: summaries to aim at beside (or instead of) the
            measurement: expression -> value, e.g. {"trapezoid.y.max": 2.5,
            "trapezoid.y.cross(1)": 0.4}; each is one residual, the run's
            summary less the value.

    Returns:
        What the fit found; with out, also written to out/fit.json,
        out/fit.csv and out/fit.png.

    Raises:
        InputError: for wrong usage (an unknown name, a range with LOW not
            below HIGH, a measurement without time or with a name the result
            lacks, times that do not increase, ...; nothing is written).
        ToolError: status 1 for a failure (the engine, the folder, the
            cluster; RunFailed for a run that least squares needs, after
            the outputs of the runs so far are written).
        KeyboardInterrupt: when a signal stopped the runs.
    """
    if method not in METHODS:
        raise InputError(f"--method {method!r}: give one of {', '.join(METHODS)}")
    if max_runs < 1:
        raise InputError(f"--max-runs {max_runs}: give at least 1")
    the_runner, made_runner = runner_of(runner, jobs, scheduler, timeout, worker_wait, security)
    try:
        checked = checked_base(base, program, the_runner.timeout)
        varied = checked_ranges(checked.layout, vary, "--vary", kinds=("real",))
        for item in varied:
            checked.init.check_replaceable(item.entry)
        aims = checked_targets(targets, checked.variables)
        if data is None and not aims:
            raise InputError("nothing to fit to: give --data MEASURED.csv or --target SUMMARY=VALUE")
        measurement = None
        if data is not None:
            measurement = read_measurement(data, checked.variables)
            measured_span(checked, varied, measurement, data)
            measured = [measurement[name].to_numpy() for name in measurement.columns if name != TIME]
            aims = {**dict(zip(measured_columns(measurement), np.concatenate(measured).tolist())), **aims}
        point = start_point(checked, varied, start)
        if out is not None:
            fit_folder(Path(out))
        # SIGTERM and SIGHUP stop the fit as Ctrl-C does, between runs too.
        previous = catch_signals((signal.SIGTERM, signal.SIGHUP), interrupt_on_terminate)
        try:
            return fitted(base, checked, varied, measurement, aims, point, method, max_runs, the_runner, out,
                          progress)
        finally:
            restore_signals(previous)
    finally:
        if made_runner:
            the_runner.close()


def fitted(base: StrPath, checked: Base, varied: Sequence[Range], measurement: pandas.DataFrame | None,
           aims: Mapping[str, float], point: Array, method: str, max_runs: int, runner: Runner,
           out: StrPath | None, progress: bool) -> FitResult:
    """Runs the optimiser from point (see fit) and writes its outputs into
    out, unless it is None.

    Raises:
        RunFailed: as fit raises it, after the outputs are written.
        ToolError: status 1 when every run failed, or as FolderRuns raises
            it.
    """
    place = temporary_folder("quenmar-fit-") if out is None else contextlib.nullcontext(out)
    with place as folder:
        runs = FolderRuns(base, [item.name for item in varied], folder, program=checked.program, runner=runner,
                          summary=list(aims))
        with runs:
            evaluations = Evaluations(runs, varied, aims, max_runs, progress)
            failure = None
            try:
                if method == "least-squares":
                    found = optimize.least_squares(evaluations.residual_vector, point, jac=evaluations.jacobian,
                                                   bounds=(0.0, 1.0), method="trf", max_nfev=max_runs)
                else:
                    simplex = [point] + [point + (SIMPLEX_STEP if u + SIMPLEX_STEP <= 1 else -SIMPLEX_STEP) * np.eye(
                        len(point))[j] for j, u in enumerate(point)]
                    found = optimize.minimize(evaluations.objective, point, method="Nelder-Mead",
                                              bounds=[(0.0, 1.0)] * len(point),
                                              options={"maxfev": max_runs, "initial_simplex": np.array(simplex)})
                message = str(found.message)
            except RunsSpent:
                message = f"stopped at --max-runs {max_runs}: the next step needs more runs"
            except RunFailed as error:
                # What was found so far is written; the fit then ends as failed.
                message, failure = f"stopped: {error}", error
        best = evaluations.best()
        if best is None:
            raise failure or ToolError(f"every run of the fit failed (the first: {evaluations.records[0]['why']})")
        result = FitResult({name: float(value) for name, value in best["values"].items()}, best["objective"],
                           len(evaluations.records), message, evaluations.frame(), best["run"])
        if out is not None:
            write_fit(Path(folder), method, result, measurement, base, checked, best["values"])
        if failure is not None:
            raise failure
    return result


def write_fit(out: Path, method: str, result: FitResult, measurement: pandas.DataFrame | None, base: StrPath,
              checked: Base, values: Mapping[str, str]) -> None:
    """Writes fit.json, fit.csv and, for a fit to a measurement, fit.png into
    the fit's folder; values are the init-file texts of the best run's varied
    lines.

    Raises:
        OSError: when a file cannot be written.
        ToolError: status 1 when the picture cannot be written.
    """
    record = {"parameters": result.parameters, "objective": result.objective, "runs": result.runs,
              "run": result.run, "method": method, "message": result.message}
    write_text(out / FIT_NAME, json.dumps(record, indent=1) + "\n")
    text = io.StringIO()
    result.evaluations.to_csv(text, index=False, lineterminator="\n", float_format=repr)
    write_text(out / TABLE_NAME, text.getvalue())
    if measurement is None:
        return
    # The best run again, for its curves: a run is deterministic, and the
    # runs of a fit keep no result files.
    fitted_result = simulate(base, dict(values), program=checked.program,
                             engine="process" if checked.program is None else "program")
    draw_fit(out / PICTURE_NAME, fitted_result, result, measurement)


def draw_fit(path: Path, fitted: Result, result: FitResult, measurement: pandas.DataFrame) -> None:
    """Draws each measured variable over time: the measurement as points and
    the best run's result as a line, one panel per variable.

    Raises:
        ToolError: status 1 when the picture cannot be written.
    """
    # Loaded for the picture only: matplotlib takes a quarter of a second.
    from .pictures import save_figure

    names = [name for name in measurement.columns if name != TIME]
    values = ", ".join(f"{name} = {value:.6g}" for name, value in result.parameters.items())
    figure, axes_of = panels(len(names))
    for axes, name in zip(axes_of[:, 0], names):
        axes.plot(fitted[TIME], fitted[name], linewidth=1.5, label=f"fitted (run {result.run})")
        axes.plot(measurement[TIME], measurement[name], "o", markersize=3.6, label="measured")
        axes.set_title(f"{name}: {values}")
        axes.set_xlabel(TIME)
        axes.set_ylabel(name)
        axes.grid(True)
        axes.legend(fontsize="x-small", loc="upper left", bbox_to_anchor=(1.01, 1.0), borderaxespad=0)
    save_figure(figure, path)


# ---------------------------------------------------------------------------
# The command

def parse_arguments(argv: Sequence[str]) -> Any:
    """The options of scripts/fit.

    Raises:
        ToolError: status 2 for wrong usage.
    """
    parser = Parser(prog="scripts/fit",
                    description="Fits Quenmar's parameters to a measurement, or to summaries of its runs.")
    parser.add_argument("base", metavar="BASE_INIT", help="the base init file")
    parser.add_argument("--data", metavar="MEASURED.csv",
                        help="a time column and one column per measured variable")
    parser.add_argument("--target", action="append", default=[], metavar="SUMMARY=VALUE",
                        help="a summary of the run to aim at (NAME.max, NAME.cross(LEVEL), ...), beside or "
                             "instead of --data")
    parser.add_argument("--vary", action="append", default=[], metavar="NAME=LOW~HIGH",
                        help="a fitted line and its range")
    parser.add_argument("--start", action="append", default=[], metavar="NAME=VALUE",
                        help="where the fit starts (default: the base's value)")
    parser.add_argument("--method", default="least-squares", choices=METHODS,
                        help="least-squares (default) or nelder-mead")
    parser.add_argument("--max-runs", type=int, default=DEFAULT_MAX_RUNS, metavar="N",
                        help=f"the most runs (default {DEFAULT_MAX_RUNS})")
    add_run_options(parser)
    parser.add_argument("--out", required=True, metavar="DIR", help="the fit's folder")
    return parser.parse_args(argv)


def main(argv: Sequence[str]) -> int:
    """scripts/fit: runs the fit, prints what it found and reports every
    refusal as one line on standard error.

    Args:
        argv: the command line after the program's name.

    Returns:
        The exit status, as run_command gives it.
    """
    def work() -> None:
        arguments = parse_arguments(argv)
        found = fit(arguments.base, arguments.data, settings_mapping(arguments.vary, "--vary"),
                    settings_mapping(arguments.start, "--start"), arguments.method, arguments.max_runs,
                    arguments.jobs, arguments.scheduler, arguments.out, program=arguments.program,
                    timeout=arguments.timeout, security=tls_files_of(arguments),
                    targets=settings_mapping(arguments.target, "--target"))
        width = max(len(name) for name in found.parameters)
        for name, value in found.parameters.items():
            print(f"{name:<{width}}  {value:.10g}")
        print(f"{PROGRAM_NAME}: objective {found.objective:.6g} at run {found.run} after {found.runs} runs; "
              f"{found.message.rstrip('.')}; results in {Path(arguments.out) / FIT_NAME}")

    return run_command(PROGRAM_NAME, work, "fit")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
