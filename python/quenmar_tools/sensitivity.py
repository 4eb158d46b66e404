"""scripts/sensitivity: which parameters matter for a result of Quenmar.

    scripts/sensitivity BASE_INIT --out DIR --set NAME=LOW~HIGH... --of COLUMN...
                        [--runs N] [--method sobol|morris] [--seed S]
                        [--jobs N | --scheduler ADDRESS
                                    [--tls-ca-file CA.pem --tls-cert CERT.pem --tls-key KEY.pem]]
                        [--force] [--program PATH] [--timeout SECONDS]

The sets of a Saltelli design (sobol, the default: N (k + 2) runs for k
parameters, N = --runs) or of r = --runs Morris trajectories (morris:
r (k + 1) runs) are run as an ordinary study in DIR (DIR/runs/, summary.csv,
study.json: the same command resumes it); then each summary column named by
--of gets first-order and total indices with 95 % bootstrap intervals, or
Morris's mu*, sigma and mu (estimators.py). DIR/sensitivity.csv holds one
row per parameter and column, DIR/sensitivity.png draws them as bars, and
the table is printed. Failed runs are left out of the estimates, with a
warning that says how many and what went with them. When the runs the
estimates need failed (every run; sobol: all but at most one base row hold
a failed run; morris: every elementary effect needs one), there is no
estimate: one line says where to look, and no table or picture is written.

Exit status: 0 done (failed runs warned about), 1 a failure (the program,
the base, the study folder, the cluster), 2 wrong usage, 3 no estimate (the
runs it needs failed: see the study folder's summary.csv), 128 + the signal
when stopped by one.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import math
import signal
import sys
import types
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np

from . import InputError, StrPath, ToolError
from .commands import Parser
from .estimators import (LEAST_BASE_ROWS, effect_count, morris_design, morris_effects, saltelli_design, sobol_indices,
                         whole_base_rows)
from .files import write_text
from .ranges import Range, add_run_options, checked_base, checked_ranges, panels, run_command, settings_mapping
from .runner import Runner, runner_of
from .scratch import temporary_folder
from .security import tls_files_of
from .stopping import catch_signals, interrupt_on_terminate, restore_signals
from .study import run_study
from .study.designs import MOST_RUNS
from .study.names import SUMMARY_NAME
from .summaries import parse_summary

if TYPE_CHECKING:
    import pandas

PROGRAM_NAME = "sensitivity"
METHODS = ("sobol", "morris")
# --runs by default: N base rows of a Saltelli design, r Morris trajectories.
DEFAULT_RUNS = {"sobol": 64, "morris": 10}
TABLE_NAME = "sensitivity.csv"
PICTURE_NAME = "sensitivity.png"
COLUMNS = {"sobol": ["S1", "S1_low", "S1_high", "ST", "ST_low", "ST_high"], "morris": ["mu_star", "sigma", "mu"]}
# Summary columns that are not NAME.final / .min / .max of a variable.
OTHER_COLUMNS = ("rows", "seconds")
# The exit status when the runs that the estimates need failed.
NO_ESTIMATE = 3
EXIT_STATUSES = """exit status:
  0        done (failed runs are left out of the estimates, with a warning)
  1        a failure (the program, the base, the study folder, the cluster)
  2        wrong usage
  3        no estimate: the runs it needs failed (every run; sobol: a run in
           every base row, or in all but one; morris: a run of every
           elementary effect); DIR/summary.csv holds the runs' messages, and
           no table or picture is written
  128 + N  stopped by signal N"""


def say(text: str) -> None:
    """A line on standard error, after the command's name."""
    print(f"{PROGRAM_NAME}: {text}", file=sys.stderr)


def checked_columns(of: Sequence[str], variables: Sequence[str]) -> list[str]:
    """The summary columns to analyse, checked against the result's
    variables: summaries of them (see summaries) or OTHER_COLUMNS.

    Raises:
        InputError: for no column, a column twice, or one that is neither a
            summary of a variable nor one of OTHER_COLUMNS.
    """
    if not of:
        raise InputError("no result to analyse: give --of COLUMN (for example trapezoid.y.max)")
    if len(set(of)) != len(of):
        raise InputError("a column is named twice in --of")
    for column in of:
        if column in OTHER_COLUMNS:
            continue
        try:
            parse_summary(column, variables)
        except InputError as error:
            raise InputError(f"--of {column!r} is not a summary column ({error}; or {', '.join(OTHER_COLUMNS)})")
    return list(of)


def design_of(method: str, parameters: int, runs: int, seed: int, points: str) -> tuple[Any, np.ndarray]:
    """The design of the method and its points in the unit cube.

    Raises:
        ToolError: status 2 for an unknown method or base, fewer than 2
            runs, or more runs than a study takes.
    """

    if method not in METHODS:
        raise ToolError(f"--method {method!r}: give one of {', '.join(METHODS)}", 2)
    if runs < 2:
        raise ToolError(f"--runs {runs}: give at least 2", 2)
    count = runs * (parameters + (2 if method == "sobol" else 1))
    if count > MOST_RUNS:
        raise ToolError(f"--runs {runs} with {parameters} parameters makes {count} runs, more than the "
                        f"{MOST_RUNS} a study takes", 2)
    if method == "morris":
        design = morris_design(parameters, runs, seed)
        return design, design.points
    try:
        design = saltelli_design(parameters, runs, seed, points)
    except ValueError as error:
        raise ToolError(str(error), 2)
    return design, design.points


def balance_warning(method: str, runs: int, points: str) -> None:
    """Warns about a Saltelli base of Sobol' points whose N is not a power of
    two, naming the nearest power."""
    if method == "sobol" and points == "sobol" and runs & (runs - 1):
        nearest = 2 ** round(math.log2(runs))
        say(f"warning: --runs {runs} is not a power of two, where Sobol' points are balanced; the nearest is "
            f"{nearest}")


def sensitivity(base: StrPath, ranges: Mapping[str, str | tuple[float, float]], of: Sequence[str],
                runs: int | None = None, method: str = "sobol", seed: int = 0, jobs: int | None = None,
                scheduler: str | None = None, out: StrPath | None = None, *, points: str = "sobol",
                force: bool = False, program: StrPath | None = None, timeout: float | None = None,
                worker_wait: float | None = None, progress: bool = True, security: Any = None,
                runner: Runner | None = None) -> pandas.DataFrame:
    """Sensitivity indices of summary columns to varied init-file lines,
    from a study of the method's design.

    Args:
        base: the base init file.
        ranges: the varied lines: NAME -> "LOW~HIGH" or (LOW, HIGH), LOW
            below HIGH; an integer line takes the whole numbers LOW to HIGH,
            each for an equal part of the range.
        of: the summary columns to analyse: summaries of the result's
            variables (NAME.final, NAME.min, NAME.max, NAME.at(T),
            NAME.mean, NAME.integral, NAME.cross(LEVEL); see summaries), rows
            or seconds.
        runs: N, the Saltelli base rows (N (k + 2) runs), or r, the Morris
            trajectories (r (k + 1) runs); default 64 and 10.
        method: "sobol" (first-order and total indices) or "morris" (mu*,
            sigma, mu of the elementary effects).
        seed: the seed of the design and of the bootstrap.
        jobs, scheduler, timeout, worker_wait, security: the settings of a
            Runner made for this call (as run_study takes them;
            security=TLSFiles(ca, cert, key, check_host=False) of
            quenmar_tools.security turns the scheduler's host name check
            off); leave them out with runner.
        out: the study folder; None for a temporary one, removed after. A
            folder holding the same study is resumed.
        points: the Saltelli base: "sobol" (scrambled Sobol' points) or
            "random" (seeded uniform draws).
        force: replace another study held in out (as run_study's force).
        program, progress: as run_study takes them.
        runner: where the runs run (see Runner); the same runner serves
            every call it is given to.

    Returns:
        One row per parameter and column: parameter, column, then S1, S1_low,
        S1_high, ST, ST_low, ST_high (sobol) or mu_star, sigma, mu (morris).
        It is written to out/sensitivity.csv, with out/sensitivity.png.

    Raises:
        ToolError: status 2 for wrong usage (an unknown name, a range with
            LOW not below HIGH, a column that is not a summary column, ...),
            1 for a failure, as run_study raises them; nothing is written
            when the input is refused. Status 3 when the runs that the
            estimates need failed: every run, or (sobol) every base row but
            at most one (a base row needs all its runs: A_i, B_i and each
            AB_ji), or (morris) a run of every elementary effect; the study
            folder holds the runs and their summary, and no table or picture
            (an earlier one is removed).
        KeyboardInterrupt: when a signal stopped the runs.
    """

    # SIGTERM and SIGHUP stop the work as Ctrl-C does, before and after the runs too.
    the_runner, made_runner = runner_of(runner, jobs, scheduler, timeout, worker_wait, security)
    previous = catch_signals((signal.SIGTERM, signal.SIGHUP), interrupt_on_terminate)
    try:
        return analysed_study(base, ranges, of, runs, method, seed, points, out,
                              {"runner": the_runner, "force": force, "progress": progress}, program)
    finally:
        restore_signals(previous)
        if made_runner:
            the_runner.close()


def analysed_study(base: StrPath, ranges: Mapping[str, str | tuple[float, float]], of: Sequence[str],
                   runs: int | None, method: str, seed: int, points: str, out: StrPath | None,
                   options: Mapping[str, Any], program: StrPath | None) -> pandas.DataFrame:
    """The work of sensitivity: the checks, the study and the estimates (see
    sensitivity for the arguments; options are run_study's).

    Raises:
        ToolError: as sensitivity raises it.
    """
    checked = checked_base(base, program, options["runner"].timeout)
    varied = checked_ranges(checked.layout, ranges, "--set")
    columns = checked_columns(of, checked.variables)
    for item in varied:
        checked.init.check_replaceable(item.entry)
    runs = DEFAULT_RUNS.get(method, 2) if runs is None else runs
    design, unit = design_of(method, len(varied), runs, seed, points)
    sets = [{item.name: item.text_at(u) for item, u in zip(varied, point)} for point in unit]

    place = temporary_folder("quenmar-sensitivity-") if out is None else contextlib.nullcontext(out)
    with place as folder:
        summary = run_study(str(base), sets=sets, out=folder, program=checked.program,
                            summary=[column for column in columns if column not in OTHER_COLUMNS], **options)
        failed = failed_runs(summary, len(sets))
        check_estimable(method, design, len(varied), failed, runs, summary, folder if out is not None else None)
        balance_warning(method, runs, points)
        outcome = [column_values(summary, column, len(sets)) for column in columns]
        table = analysed(method, design, varied, columns, outcome, seed)
        report_failures(method, failed, len(sets), table.attrs["dropped"], runs)
        if out is not None:
            text = io.StringIO()
            table.to_csv(text, index=False, lineterminator="\n", float_format=repr)
            write_text(Path(folder) / TABLE_NAME, text.getvalue())
            draw_indices(Path(folder) / PICTURE_NAME, method, table, columns)
    return table


def failed_runs(summary: pandas.DataFrame, count: int) -> list[int]:
    """The runs of the design without a successful row in the summary."""
    import pandas

    status = pandas.to_numeric(summary["status"], errors="coerce").astype(float)
    ok = set(summary["run"][status == 0].astype(int))
    return [index for index in range(count) if index not in ok]


def check_estimable(method: str, design: Any, parameters: int, failed: Sequence[int], runs: int,
                    summary: pandas.DataFrame, folder: StrPath | None) -> None:
    """Refuses a study whose failed runs leave nothing to estimate from:
    every run failed, or (sobol) fewer than LEAST_BASE_ROWS base rows have
    all their runs, or (morris) every elementary effect lost a run. An
    earlier table and picture in the folder, which no longer hold, are
    removed.

    Args:
        method: "sobol" or "morris".
        design: the study's design.
        parameters: k.
        failed: the failed runs (failed_runs).
        runs: N, the base rows, or r, the trajectories.
        summary: the study's summary.
        folder: the study folder; None for a temporary one, which goes.

    Raises:
        ToolError: status 3 (NO_ESTIMATE), saying where to look.
    """
    count = len(design.points)
    succeeded = np.ones(count)
    succeeded[list(failed)] = np.nan
    if len(failed) == count:
        what = f"all {count} runs failed"
    elif method == "sobol":
        whole = whole_base_rows(succeeded, parameters)
        if whole >= LEAST_BASE_ROWS:
            return
        left = "none is left" if whole == 0 else f"only {whole} is left"
        what = (f"{len(failed)} of {count} runs failed, and the indices need {LEAST_BASE_ROWS} base rows whose "
                f"runs all succeeded (A, B and each AB_j): of the {runs}, {left}")
    else:
        if effect_count(succeeded, design) > 0:
            return
        what = (f"{len(failed)} of {count} runs failed, and every elementary effect needs one of them (each needs "
                "two neighbouring runs of a trajectory)")
    first = failed[0]
    message = failed_message(summary, first)
    if folder is None:
        where = f"the first failed run, {first}: {message}"
    else:
        for name in (TABLE_NAME, PICTURE_NAME):
            (Path(folder) / name).unlink(missing_ok=True)
        where = f"see {Path(folder) / SUMMARY_NAME} for each run's message; the first failed run, {first}: {message}"
    raise ToolError(f"no estimate: {what}; {where}", NO_ESTIMATE)


def failed_message(summary: pandas.DataFrame, index: int) -> str:
    """The message of a failed run as its summary row holds it, on one line."""
    import pandas

    rows = summary[pandas.to_numeric(summary["run"], errors="coerce") == index]
    if rows.empty:
        return "no row in the summary"
    row = rows.iloc[0]
    message = " ".join(str(row["message"]).split()) if pandas.notna(row["message"]) else ""
    return message or f"status {row['status']}, no message"


def column_values(summary: pandas.DataFrame, column: str, count: int) -> np.ndarray:
    """A summary column's values by run index, NaN for a run that failed or
    holds no number there."""
    import pandas

    values = np.full(count, np.nan)
    status = pandas.to_numeric(summary["status"], errors="coerce").astype(float)
    numbers = pandas.to_numeric(summary[column], errors="coerce").astype(float)
    good = (status == 0).to_numpy()
    values[summary["run"].astype(int).to_numpy()[good]] = numbers.to_numpy(dtype=float)[good]
    values[~np.isfinite(values)] = np.nan
    return values


def analysed(method: str, design: Any, varied: Sequence[Range], columns: Sequence[str],
             outcome: Sequence[np.ndarray], seed: int) -> pandas.DataFrame:
    """The estimates of each column, one row per parameter and column; the
    frame's attrs["dropped"] holds, per column, the base rows (sobol) or
    elementary effects (morris) left out for failed runs."""
    import pandas

    records, dropped = [], {}
    for column, values in zip(columns, outcome):
        if method == "sobol":
            found = sobol_indices(values, len(varied), seed=seed)
            estimates = [found.first, found.first_low, found.first_high, found.total, found.total_low,
                         found.total_high]
        else:
            effects = morris_effects(values, design)
            estimates = [effects.mu_star, effects.sigma, effects.mu]
            found = effects
        dropped[column] = found.dropped
        for j, item in enumerate(varied):
            record = {"parameter": item.name, "column": column}
            record.update({name: float(estimate[j]) for name, estimate in zip(COLUMNS[method], estimates)})
            records.append(record)
    table = pandas.DataFrame(records, columns=["parameter", "column"] + COLUMNS[method])
    table.attrs["dropped"] = dropped
    return table


def report_failures(method: str, failed: Sequence[int], count: int, dropped: Mapping[str, int], runs: int) -> None:
    """Warns about the failed runs and what was left out with them."""
    if not failed:
        return
    shown = ", ".join(map(str, failed[:10])) + (", ..." if len(failed) > 10 else "")
    lost = max(dropped.values(), default=0)
    if method == "sobol":
        what = f"the {lost} of {runs} base rows that hold them are left out whole"
    else:
        what = f"the {lost} elementary effects that need them are left out"
    say(f"warning: {len(failed)} of {count} runs failed (runs {shown}; see summary.csv); {what}")


def draw_indices(path: Path, method: str, table: pandas.DataFrame, columns: Sequence[str]) -> None:
    """Draws the estimates as bars, one panel per column: S1 and ST with
    their intervals (sobol), or mu* and sigma (morris).

    Raises:
        ToolError: status 1 when the picture cannot be written.
    """
    # Loaded for the picture only: matplotlib takes a quarter of a second.
    from .pictures import save_figure

    bars = [("S1", "S1_low", "S1_high", "first order S1"), ("ST", "ST_low", "ST_high", "total ST")] \
        if method == "sobol" else [("mu_star", None, None, "μ*"), ("sigma", None, None, "σ")]
    figure, axes_of = panels(len(columns))
    for axes, column in zip(axes_of[:, 0], columns):
        rows = table[table["column"] == column]
        positions = np.arange(len(rows))
        width = 0.8 / len(bars)
        for number, (value, low, high, label) in enumerate(bars):
            heights = rows[value].to_numpy()
            errors = None
            if low is not None:
                errors = np.abs(np.vstack([heights - rows[low].to_numpy(), rows[high].to_numpy() - heights]))
            axes.bar(positions + (number - (len(bars) - 1) / 2) * width, heights, width, yerr=errors, capsize=3,
                     label=label + (" (95 % interval)" if low else ""))
        axes.set_xticks(positions, rows["parameter"])
        kind = "Sobol' indices" if method == "sobol" else "Morris elementary effects"
        axes.set_title(f"{kind} of {column}")
        axes.grid(True, axis="y")
        axes.axhline(0, color="black", linewidth=0.8)
        axes.legend(fontsize="x-small", loc="upper left", bbox_to_anchor=(1.01, 1.0), borderaxespad=0)

    save_figure(figure, path)


def table_text(method: str, table: pandas.DataFrame) -> str:
    """The estimates as a table of fixed columns, one line per parameter and
    column."""
    def number(value: float) -> str:
        # Rounded first, so that a tiny negative estimate shows as 0.0000.
        return f"{round(value, 4) + 0.0:7.4f}" if math.isfinite(value) else f"{'nan':>7}"

    def estimate(row: Any, name: str) -> str:
        return f"{number(row[name])} [{number(row[name + '_low'])}, {number(row[name + '_high'])}]"

    width = max([len("parameter")] + [len(name) for name in table["parameter"]])
    column_width = max([len("column")] + [len(name) for name in table["column"]])
    if method == "sobol":
        titles = [f"{'S1':>7} {'(95 % interval)':^18}", f"{'ST':>7} {'(95 % interval)':^18}"]
        lines = [(row["column"], row["parameter"], [estimate(row, "S1"), estimate(row, "ST")])
                 for _, row in table.iterrows()]
    else:
        titles = [f"{'mu*':>7}", f"{'sigma':>7}", f"{'mu':>7}"]
        lines = [(row["column"], row["parameter"], [number(row[name]) for name in ("mu_star", "sigma", "mu")])
                 for _, row in table.iterrows()]
    text = [f"{'column':<{column_width}}  {'parameter':<{width}}  {'  '.join(titles)}"]
    text += [f"{column:<{column_width}}  {parameter:<{width}}  {'  '.join(cells)}"
             for column, parameter, cells in lines]
    return "".join(line.rstrip() + "\n" for line in text)


def parse_arguments(argv: Sequence[str]) -> Any:
    """The options of scripts/sensitivity.

    Raises:
        ToolError: status 2 for wrong usage.
    """
    parser = Parser(prog="scripts/sensitivity", description="Which parameters matter for a result of Quenmar.",
                    epilog=EXIT_STATUSES, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("base", metavar="BASE_INIT", help="the base init file")
    parser.add_argument("--out", required=True, metavar="DIR", help="the study folder")
    parser.add_argument("--set", action="append", default=[], metavar="NAME=LOW~HIGH", dest="ranges",
                        help="a varied line and its range")
    parser.add_argument("--of", action="append", default=[], metavar="COLUMN",
                        help="a summary column to analyse, e.g. trapezoid.y.max")
    parser.add_argument("--runs", type=int, metavar="N",
                        help="sobol: N base rows, N (k + 2) runs (default 64); morris: N trajectories, "
                             "N (k + 1) runs (default 10)")
    parser.add_argument("--method", default="sobol", choices=METHODS, help="sobol (default) or morris")
    parser.add_argument("--seed", type=int, default=0, metavar="S", help="the seed of the design (default 0)")
    parser.add_argument("--force", action="store_true",
                        help="replace another study that DIR holds (its runs, summary and picture removed first)")
    add_run_options(parser)
    return parser.parse_args(argv)


def main(argv: Sequence[str]) -> int:
    """scripts/sensitivity: runs the study, prints the table and reports every
    refusal as one line on standard error.

    Args:
        argv: the command line after the program's name.

    Returns:
        The exit status, as run_command gives it: 0 done, 1 a failure, 2
        wrong usage, 3 no estimate (the runs it needs failed), 128 + the
        signal when stopped by one.
    """
    def work() -> None:
        arguments = parse_arguments(argv)
        table = sensitivity(arguments.base, settings_mapping(arguments.ranges, "--set"), arguments.of,
                            arguments.runs, arguments.method, arguments.seed, arguments.jobs, arguments.scheduler,
                            arguments.out, force=arguments.force, program=arguments.program,
                            timeout=arguments.timeout, security=tls_files_of(arguments))
        sys.stdout.write(table_text(arguments.method, table))
        print(f"{PROGRAM_NAME}: table in {Path(arguments.out) / TABLE_NAME}, picture in "
              f"{Path(arguments.out) / PICTURE_NAME}")

    return run_command(PROGRAM_NAME, work, "study")


class CallableModule(types.ModuleType):
    """This module, callable as its function sensitivity: the package gives
    quenmar_tools.sensitivity as the function, but once the module has been
    imported by its name (from quenmar_tools.sensitivity import ...), the
    package's attribute of that name is the module."""

    def __call__(self, *arguments: Any, **options: Any) -> pandas.DataFrame:
        """sensitivity(*arguments, **options)."""
        return sensitivity(*arguments, **options)


sys.modules[__name__].__class__ = CallableModule


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
