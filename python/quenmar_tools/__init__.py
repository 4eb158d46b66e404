"""Companion tools of Quenmar: the init file's layout as the program reads it,
init files with chosen values, result files as columns, the runners that run
the program locally or on a Dask cluster, and the parameter study built on
them. scripts/study and scripts/to-csv are thin entry points into study and
to_csv.
"""


class ToolError(Exception):
    """A refusal the tools report as one line: status 2 for wrong usage,
    1 for a failure."""

    def __init__(self, message, status=1):
        super().__init__(message)
        self.status = status
