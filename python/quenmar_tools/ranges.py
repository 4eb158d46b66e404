"""What scripts/sensitivity and scripts/fit share: before their runs, the
base init file checked against the program (the result's variables known
from a run of zero span, as the study tool checks it) and the NAME=LOW~HIGH
ranges of the varied lines, each checked against its line, so that both
refuse bad input in one line before anything is written; around them, the
options of the runs, the exit statuses, and the figures they draw.
"""

from __future__ import annotations

import argparse
import math
import sys
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from . import StrPath, ToolError
from .init_files import InitFile, check_value
from .layout import Entry, Layout
from .security import add_tls_options
from .study.names import CHECK_SECONDS
from .study.runs import DEFAULT_PROGRAM, check_base, read_base, resolved_engine
from .workers import LIBRARY

if TYPE_CHECKING:
    from matplotlib.figure import Figure


def add_run_options(parser: argparse.ArgumentParser) -> None:
    """The options of the runs, as scripts/study takes them: --jobs,
    --scheduler with --tls-ca-file, --tls-cert and --tls-key (see
    security.tls_files_of), --program and --timeout."""

    parser.add_argument("--jobs", type=int, metavar="N", help="local runs at once (default: the cores)")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="a Dask scheduler, tcp://HOST:PORT or tls://HOST:PORT")
    add_tls_options(parser)
    parser.add_argument("--program", metavar="PATH",
                        help=f"run this program for each run instead of the library call (e.g. {DEFAULT_PROGRAM})")
    parser.add_argument("--timeout", type=float, metavar="SECONDS", help="the most seconds a run may take")


def run_command(name: str, work: Callable[[], None], what: str) -> int:
    """Runs a command's work and reports every refusal as one line on
    standard error, after the command's name.

    Args:
        name: the command's name.
        work: what it does.
        what: what the same command resumes, for the line after a stop.

    Returns:
        The exit status: 0 done, the ToolError's status (1 a failure, 2
        wrong usage), 1 for a folder that cannot be written, 128 + the signal
        when stopped by one.
    """
    try:
        work()
    except ToolError as error:
        print(f"{name}: {error}", file=sys.stderr)
        return error.status
    except OSError as error:
        where = f"{error.filename}: " if error.filename else ""
        print(f"{name}: {where}{error.strerror or error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt as error:
        # SIGTERM and SIGHUP come as the study's Stopped, which holds the number.
        print(f"{name}: interrupted; the same command resumes the {what}", file=sys.stderr)
        return 128 + getattr(error, "number", 2)
    return 0


@dataclass
class Base:
    """The engine and the base init file, checked.

    Attributes:
        program: the absolute path of the program that runs the runs; None
            for the library call.
        layout: the engine's layout.
        init: the base init file.
        variables: the result's variables, time left out.
    """

    program: str | None
    layout: Layout
    init: InitFile
    variables: list[str]

    def value(self, name: str) -> str:
        """The base's value text of a line (its first word)."""
        words = self.init.lines[self.layout.entry(name).number - 1].split()
        return words[0] if words else ""


def checked_base(path: StrPath, program: StrPath | None = None, timeout: float | None = None) -> Base:
    """The engine and the base init file after the study tool's checks: the
    engine is there and runs the base for a zero span.

    Args:
        path: the base init file.
        program: a program to run instead of the library call.
        timeout: the most seconds the check may take (at most the study
            tool's limit for it).

    Returns:
        The checked base.

    Raises:
        ToolError: status 1 when the engine is missing or refuses the base,
            or the base cannot be read.
    """
    engine = resolved_engine(program)
    layout, init = read_base(engine, path)
    variables = check_base(engine, init, layout, path, min(timeout or CHECK_SECONDS, CHECK_SECONDS))
    return Base(None if engine == LIBRARY else engine, layout, init, variables)


@dataclass
class Range:
    """A varied line and its range, LOW below HIGH.

    Attributes:
        entry: the line.
        low, high: the ends of the range.
    """

    entry: Entry
    low: float
    high: float

    @property
    def name(self) -> str:
        """The line's name."""
        return self.entry.name

    def text_at(self, unit: float) -> str:
        """The init-file text of the value at a point of the unit interval:
        on a real line LOW + unit (HIGH - LOW), in the shortest text that
        reads back as the same double; on an integer line one of the whole
        numbers LOW to HIGH, each for an equal part of the interval."""
        unit = min(max(float(unit), 0.0), 1.0)
        if self.entry.kind == "integer":
            return str(min(math.floor(self.low + unit * (self.high - self.low + 1)), int(self.high)))
        return repr(self.low + unit * (self.high - self.low))


def settings_mapping(settings: Sequence[str], option: str) -> dict[str, str]:
    """The NAME=TEXT settings of a repeated option as a mapping.

    Args:
        settings: the option's texts.
        option: the option, for the refusals ("--set", "--vary", "--start",
            "--target").

    Returns:
        TEXT by NAME (stripped), in the order given.

    Raises:
        ToolError: status 2 for a setting without "=" or a name, or a name
            given twice.
    """
    mapping: dict[str, str] = {}
    for setting in settings:
        name, equals, text = setting.partition("=")
        name = name.strip()
        if not equals or not name:
            shape = {"--start": "NAME=VALUE", "--target": "SUMMARY=VALUE"}.get(option, "NAME=LOW~HIGH")
            raise ToolError(f"{option} {setting!r} is not {shape}", 2)
        if name in mapping:
            raise ToolError(f"{name} is given twice in {option}", 2)
        mapping[name] = text
    return mapping


def checked_ranges(layout: Layout, ranges: Mapping[str, str | tuple[float, float]], option: str,
                   kinds: Sequence[str] = ("real", "integer")) -> list[Range]:
    """The ranges of the varied lines, checked against their lines.

    Args:
        layout: the program's layout.
        ranges: for each name, "LOW~HIGH" or a pair (LOW, HIGH).
        option: the option, for the refusals.
        kinds: the kinds of line that may be varied.

    Returns:
        The ranges in the order given.

    Raises:
        ToolError: status 2 for no ranges, an unknown name, a line of another
            kind, a range that is not LOW~HIGH, an end that does not suit the
            line, or LOW not below HIGH.
    """
    if not ranges:
        raise ToolError(f"nothing to vary: give {option} NAME=LOW~HIGH", 2)
    checked = []
    for name, given in ranges.items():
        entry = layout.entry(name)
        where = f"{option} {name}={given if isinstance(given, str) else '~'.join(map(str, given))}"
        if entry.kind not in kinds:
            article = "an" if entry.kind == "integer" else "a"
            raise ToolError(f"{where}: {name} is {article} {entry.kind} line; only {' or '.join(kinds)} lines are "
                            "varied", 2)
        if isinstance(given, str):
            low_text, tilde, high_text = given.partition("~")
            if not tilde:
                raise ToolError(f"{where}: give a range LOW~HIGH", 2)
        else:
            low_text, high_text = (str(end) for end in given)
        low, high = (float(check_value(entry, text)) for text in (low_text, high_text))
        if not low < high:
            raise ToolError(f"{where}: LOW must be below HIGH", 2)
        checked.append(Range(entry, low, high))
    return checked


def panels(count: int) -> tuple[Figure, Any]:
    """A figure of count panels, one above the other, each 1000 by 300
    pixels as the study's pictures are.

    Returns:
        The figure and its panels, an array of count rows and one column.
    """
    from matplotlib.figure import Figure

    # A figure of its own, not pyplot's: the caller's backend stays as it is.
    figure = Figure(figsize=(10, 3 * count), dpi=100)
    return figure, figure.subplots(count, 1, squeeze=False)
