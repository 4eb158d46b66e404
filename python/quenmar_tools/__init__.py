"""Companion tools of Quenmar: the init file's layout as the program reads it,
init files with chosen values, result files as columns, the runners that run
the program locally or on a Dask cluster, and the parameter study built on
them. scripts/study and scripts/to-csv are thin entry points into study and
to_csv.
"""

from __future__ import annotations

import os

# A file name as the tools take it: text or a path object.
StrPath = str | os.PathLike[str]


class ToolError(Exception):
    """A refusal the tools report as one line: status 2 for wrong usage,
    1 for a failure.

    Attributes:
        status: the exit status the entry point returns for it.
    """

    status: int

    def __init__(self, message: str, status: int = 1) -> None:
        """Keeps the status beside the message.

        Args:
            message: the line to report, without the program's name.
            status: the exit status, 2 for wrong usage and 1 otherwise.
        """
        super().__init__(message)
        self.status = status


from .study import read_summary, run_sets, run_study  # noqa: E402,F401  (the study's interface for Python)
