"""Companion tools of Quenmar: the init file's layout as the program reads it,
init files with chosen values, result files as columns and their summaries,
single runs for notebooks, the workers that stay and run many runs each
(locally, or on a Dask cluster) behind one Runner, and the parameter study,
sensitivity analysis and fit built on them. scripts/study and scripts/to-csv
are thin entry points into study.cli and to_csv.

The notebook interface is importable from the package itself. simulate runs
the model in this process, through the extension quenmar_tools._engine that
scripts/build.sh builds into the package's folder (the shipped example's
values unless an init file is given), or by the program when asked::

    import quenmar_tools
    result = quenmar_tools.simulate(settings={"pulse.width": 20}, stop=2)
    result["pulse.y"]
    quenmar_tools.simulate("examples/euler.txt", {"pulse.width": 20}, engine="program")

Its names are loaded with their module when first used, so that importing the
package stays cheap and `python3 -m quenmar_tools.MODULE` runs a module that
the package has not imported before.
"""

from __future__ import annotations

import importlib
import os
from typing import Any

# The package's version; pyproject.toml takes the metadata's version from here.
__version__ = "1.0.0"

# A file name as the tools take it: text or a path object.
StrPath = str | os.PathLike[str]


class ToolError(Exception):
    """A refusal the tools report as one line: status 2 for wrong usage,
    1 for a failure. A refusal of status 2 is made an InputError, which a
    caller can catch as the ValueError it is.

    Attributes:
        status: the exit status the entry point returns for it.
    """

    status: int

    def __new__(cls, *arguments: Any, **keywords: Any) -> ToolError:
        """A ToolError, or an InputError for wrong usage (status 2); a
        subclass is made as it is."""
        status = keywords.get("status", arguments[1] if len(arguments) > 1 else 1)
        if cls is ToolError and status == 2:
            cls = InputError
        return super().__new__(cls, *arguments)

    def __init__(self, message: str, status: int = 1) -> None:
        """Keeps the status beside the message.

        Args:
            message: the line to report, without the program's name.
            status: the exit status, 2 for wrong usage and 1 otherwise.
        """
        super().__init__(message)
        self.status = status


class InputError(ToolError, ValueError):
    """Wrong input: a name, value or choice the tools cannot take (status 2).
    Raised wherever a ToolError of status 2 is, and caught by "except
    ValueError" as well as by "except ToolError"."""

    def __init__(self, message: str, status: int = 2) -> None:
        """Keeps the status (2 unless given) beside the message."""
        super().__init__(message, status)


# The public interface: each name, and the module of this package that holds
# it. A further part of the interface adds one line for its module.
EXPORTS = {
    **dict.fromkeys(("Result", "ResultFileError", "read_result"), "results"),
    **dict.fromkeys(("RunError", "parameters", "simulate"), "simulation"),
    **dict.fromkeys(("plot",), "pictures"),
    **dict.fromkeys(("read_summary", "run_sets", "run_study"), "study"),
    **dict.fromkeys(("sensitivity",), "sensitivity"),
    **dict.fromkeys(("fit", "FitResult"), "calibration"),
    **dict.fromkeys(("Runner",), "runner"),
}

__all__ = ["InputError", "StrPath", "ToolError", *EXPORTS]


def __getattr__(name: str) -> Any:
    """A name of the interface, imported from its module at its first use.

    Args:
        name: the attribute asked for.

    Returns:
        The module's object of that name, kept as the package's attribute.

    Raises:
        AttributeError: when the name is not part of the interface.
    """
    module = EXPORTS.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(f".{module}", __name__), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    """The package's attributes, the interface's names among them."""
    return sorted({*globals(), *EXPORTS})
