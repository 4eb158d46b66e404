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

import contextvars
import io
import os
import signal
import time
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

from .. import StrPath, ToolError, scratch
from ..init_files import InitFile
from ..layout import Entry, Layout
from ..pictures import draw_study
from ..results import summary_columns
from ..runners import WORKER_WAIT, DaskRunner, LocalRunner
from ..stopping import catch_signals, interrupt_on_terminate, restore_signals
from ..stopping import Stopped
from .designs import (DESIGNS, DRAWN, MOST_RUNS, chosen_sets, csv_sets, data_sets, drawn_sets, grid_sets, random_sets,
                      range_values, unit_points)
from .folder import (check_not_in_use, end_record, folder_difference, new_record, program_record, refusal_of,
                     remove_study, write_record)
from .names import CHECK_SECONDS, PICTURE_NAME, PROGRAM_NAME, SUMMARY_NAME
from .runs import (StudyRuns, check_base, check_ended, check_options, in_locked_folder, read_base, resolved_program,
                   run_all, start_runner)
from .summary import read_summary, summary_frame, summary_text, write_summary

if TYPE_CHECKING:
    import pandas


# The public interface: running a study or given sets, reading a summary, and
# the designs, which a user may draw here, run elsewhere and analyse later.
__all__ = ["DESIGNS", "MOST_RUNS", "Stopped", "csv_sets", "data_sets", "drawn_sets", "grid_sets", "random_sets",
           "range_values", "read_summary", "run_sets", "run_study", "unit_points"]

# The command line that started the study, for its record; unset for a call
# from Python, which is recorded as the call.
CALL: contextvars.ContextVar[str | None] = contextvars.ContextVar("CALL", default=None)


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
                folder, record, runner, program, base_file, entries, chosen, variables, force, progress, plot, layout))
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
                    progress: bool, plot: str | None, layout: Layout) -> StudyRuns:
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
        draw_study(out / PICTURE_NAME, plot, variables, entries, sets, runs.rows, out,
                   lambda index: base.with_values(list(zip(entries, sets[index]))), layout, PROGRAM_NAME)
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
