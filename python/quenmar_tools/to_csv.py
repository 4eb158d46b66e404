"""scripts/to-csv: a result file as CSV, one column per variable, time first.

    scripts/to-csv RESULT.plt [OUT.csv]

Without OUT.csv the table goes to standard output. OUT.csv is written whole
or not at all. Exit status 0, 1 when the result file is truncated, foreign
or unreadable or OUT.csv cannot be written, 2 for wrong usage; every refusal
is one line on standard error.
"""

from __future__ import annotations

import csv
import io
import os
import sys
from collections.abc import Sequence
from pathlib import Path

from . import ToolError
from .results import Result, number_text, read_result

PROGRAM_NAME = "to-csv"


def csv_text(result: Result) -> str:
    """The result as CSV text: a header of the names, then one line per row.

    Args:
        result: the columns to write.

    Returns:
        The text, with "\n" line ends and number_text's numbers.
    """
    text = io.StringIO()
    writer = csv.writer(text, lineterminator="\n")
    writer.writerow(result.names)
    columns = [[number_text(value) for value in result[name]] for name in result.names]
    writer.writerows(zip(*columns))
    return text.getvalue()


def convert(arguments: Sequence[str]) -> int:
    """Writes a result file as CSV, to OUT.csv whole or not at all, or to
    standard output.

    Args:
        arguments: the command line after the program's name, RESULT.plt and
            an optional OUT.csv.

    Returns:
        0, the exit status of a table written.

    Raises:
        ToolError: status 2 for wrong usage; status 1 when OUT.csv is the
            result file itself or cannot be written.
        ResultFileError: when the result file cannot be read, or is
            truncated or foreign.
        BrokenPipeError: when standard output is closed early.
    """
    if len(arguments) not in (1, 2) or arguments[0].startswith("-"):
        raise ToolError("usage: scripts/to-csv RESULT.plt [OUT.csv]", 2)
    source = arguments[0]
    text = csv_text(read_result(source))
    if len(arguments) == 1:
        sys.stdout.write(text)
        sys.stdout.flush()
        return 0
    target = Path(arguments[1])
    if target.exists() and os.path.samefile(source, target):
        raise ToolError(f"{target}: is the result file itself, which the table would overwrite")
    temporary = target.with_name(f".{target.name}.{os.getpid()}.tmp")
    try:
        with open(temporary, "w", encoding="utf-8", newline="") as file:
            file.write(text)
        os.replace(temporary, target)
    except OSError as error:
        temporary.unlink(missing_ok=True)
        raise ToolError(f"{target}: cannot be written ({error.strerror})")
    return 0


def main(argv: Sequence[str]) -> int:
    """scripts/to-csv: converts and reports every refusal as one line on
    standard error.

    Args:
        argv: the command line after the program's name.

    Returns:
        The exit status: 0, 1 for a failure (a closed standard output too),
        2 for wrong usage.
    """
    try:
        return convert(argv)
    except ToolError as error:
        print(f"{PROGRAM_NAME}: {error}", file=sys.stderr)
        return error.status
    except BrokenPipeError:
        return 1
