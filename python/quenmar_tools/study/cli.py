"""scripts/study: the command line of a parameter study.

    scripts/study BASE_INIT --out DIR [--set NAME=VALUES]... [--sets SETS.csv]
                  [--design grid|random|lhs|sobol] [--runs N] [--seed S]
                  [--jobs N] [--scheduler ADDRESS] [--timeout SECONDS]
                  [--worker-wait SECONDS] [--summary EXPR]... [--keep results]
                  [--output NAME,...] [--plot VARIABLE] [--program PATH]
                  [--force]

A thin wrapper around run_study: the options read, the study run, every
refusal reported as one line on standard error.

Exit status: 0 every run succeeded, 3 the study completed but runs failed
(their rows say why), 1 a failure before or around the runs (the program,
the base init file, the study folder, the cluster), 2 wrong usage (also a
folder holding another study), 128 + the signal when stopped by one (130
Ctrl-C, 143 SIGTERM, 129 SIGHUP; the summary holds the finished runs).
"""

from __future__ import annotations

import argparse
import gc
import shlex
import signal
import sys
import time
from collections.abc import Sequence
from typing import NoReturn

from .. import ToolError
from ..commands import Parser
from ..runners import WORKER_WAIT
from ..security import add_tls_options, tls_files_of
from ..stopping import Stopped
from . import Conducted, conducted_study
from .designs import DESIGNS
from .names import KEEP_RESULTS, PROGRAM_NAME, SUMMARY_NAME
from .runs import DEFAULT_PROGRAM


# The exit status of a study that completed with failed runs.
SOME_FAILED = 3


# The closing line names at most this many failed runs.
MOST_NAMED = 10


def parse_arguments(argv: Sequence[str], prog: str = "scripts/study") -> argparse.Namespace:
    """The options of scripts/study.

    Args:
        argv: the command line after the program's name.
        prog: the command's name in its usage.

    Returns:
        base, out, grid (the --set texts), sets, design, runs, seed, jobs,
        scheduler, tls_ca_file, tls_cert, tls_key, timeout, worker_wait,
        summary (the --summary texts), keep, output, plot, program and
        force; None for an option not given (grid, summary: [], force:
        False).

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
    parser.add_argument("--summary", action="append", default=[], metavar="EXPR",
                        help="a further summary column: NAME.at(T), NAME.mean, NAME.integral or NAME.cross(LEVEL) "
                             "(beside NAME.final, NAME.min and NAME.max of every variable)")
    parser.add_argument("--keep", choices=(KEEP_RESULTS,),
                        help="keep each run's result file, init file and output in DIR/runs/NNNNN/")
    parser.add_argument("--output", metavar="NAME,...",
                        help="the variables a kept result file holds (--keep results implied)")
    parser.add_argument("--plot", metavar="VARIABLE", help="a variable over time, or a summary column")
    parser.add_argument("--program", metavar="PATH",
                        help=f"run this program for each run instead of the library call (e.g. {DEFAULT_PROGRAM})")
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


def closing_line(done: Conducted, seconds: float, kept: bool) -> str:
    """The line a study's command ends with: the runs done, failed and taken
    over, the wall time, where the summary is and, when runs failed, which
    and where to look (their folders, when the study keeps them)."""
    rows = done.runs.rows
    failed = [index for index in sorted(rows) if rows[index].status != "0"]
    line = (f"{PROGRAM_NAME}: {len(rows)} runs done, {len(failed)} failed, {done.runs.earlier} taken from an "
            f"earlier study; wall time {seconds:.2f} s; summary in {done.folder / SUMMARY_NAME}")
    if failed:
        shown = ", ".join(map(str, failed[:MOST_NAMED]))
        more = f" and {len(failed) - MOST_NAMED} more" if len(failed) > MOST_NAMED else ""
        where = (f"each run's output is in {done.folder / 'runs'}/NNNNN/" if kept
                 else "--keep results keeps each run's output")
        line += (f"; failed: run{'s' if len(failed) > 1 else ''} {shown}{more} (the summary's status and message "
                 f"columns say why; {where})")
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
        done = conducted_study(shlex.join([prog, *argv]), arguments.base, arguments.grid, arguments.sets,
                               arguments.runs, 0 if arguments.seed is None else arguments.seed, arguments.jobs,
                               arguments.scheduler, arguments.out, arguments.design, arguments.program,
                               arguments.timeout, arguments.worker_wait, arguments.force, arguments.plot, True,
                               tls_files_of(arguments), arguments.summary, arguments.keep, arguments.output, None)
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
    print(closing_line(done, time.perf_counter() - started, bool(arguments.keep or arguments.output)))
    return SOME_FAILED if any(row.status != "0" for row in done.runs.rows.values()) else 0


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
