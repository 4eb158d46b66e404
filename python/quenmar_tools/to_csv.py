"""scripts/to-csv: a result file as CSV, one column per variable, time first.

    scripts/to-csv RESULT.plt [OUT.csv]
    python3 -m quenmar_tools.to_csv RESULT.plt [OUT.csv]

Without OUT.csv the table goes to standard output. OUT.csv is written whole
or not at all. Exit status 0, 1 when the result file is truncated, foreign
or unreadable or OUT.csv cannot be written, 2 for wrong usage; every refusal
is one line on standard error. --help prints the usage.
"""

from __future__ import annotations

import os
import sys
from collections.abc import Sequence
from pathlib import Path

from . import ToolError
from .results import read_result

PROGRAM_NAME = "to-csv"
USAGE = "usage: scripts/to-csv RESULT.plt [OUT.csv]"
HELP = f"""{USAGE}

Writes a result file of Quenmar as CSV: a header of the variables' names, time
first, then one line per row. Without OUT.csv the table goes to standard
output; OUT.csv is written whole or not at all.

Exit status: 0 the table is written, 1 the result file is truncated, foreign or
unreadable or OUT.csv cannot be written, 2 wrong usage.
"""


def convert(arguments: Sequence[str]) -> int:
    """Writes a result file as CSV, to OUT.csv whole or not at all, or to
    standard output; prints the usage for --help or -h.

    Args:
        arguments: the command line after the program's name, RESULT.plt and
            an optional OUT.csv, or --help alone.

    Returns:
        0, the exit status of a table written or of the usage printed.

    Raises:
        ToolError: status 2 for wrong usage; status 1 when OUT.csv is the
            result file itself or cannot be written.
        ResultFileError: when the result file cannot be read, or is
            truncated or foreign.
        BrokenPipeError: when standard output is closed early.
    """
    if list(arguments) in (["--help"], ["-h"]):
        sys.stdout.write(HELP)
        sys.stdout.flush()
        return 0
    if len(arguments) not in (1, 2) or arguments[0].startswith("-"):
        raise ToolError(USAGE, 2)
    source = arguments[0]
    result = read_result(source)
    if len(arguments) == 1:
        sys.stdout.write(result.csv_text())
        sys.stdout.flush()
        return 0
    target = Path(arguments[1])
    if target.exists() and os.path.samefile(source, target):
        raise ToolError(f"{target}: is the result file itself, which the table would overwrite")
    try:
        result.to_csv(target)
    except OSError as error:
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


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
