"""What every command line of the tools shares: an argument parser whose
usage errors are ToolErrors (status 2), reported by the command as one line
instead of argparse's exit."""

from __future__ import annotations

import argparse
from typing import NoReturn

from . import ToolError


class Parser(argparse.ArgumentParser):
    """An argument parser whose usage errors are ToolErrors."""

    def error(self, message: str) -> NoReturn:
        """Raises ToolError(message, 2) instead of printing and exiting."""
        raise ToolError(message, 2)
