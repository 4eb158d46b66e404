"""The init file's layout as the program reads it.

Quenmar_layout, built beside Quenmar from the reader's own walk over the
model's record, prints one line per init-file line: its number, its kind
(real, integer, string) and its name. The tools take the names and kinds from
it and never from a table of their own.
"""

from __future__ import annotations

import difflib
import subprocess
from pathlib import Path

from . import StrPath, ToolError

KINDS = ("real", "integer", "string")


class Entry:
    """One line of the init file as the program reads it.

    Attributes:
        number: the line's number, counted from 1.
        kind: "real", "integer" or "string".
        name: the model's name for the value, e.g. "pulse.width".
    """

    number: int
    kind: str
    name: str

    def __init__(self, number: int, kind: str, name: str) -> None:
        """Keeps the line's number, kind (one of KINDS) and name as the
        attributes of the same names."""
        self.number = number
        self.kind = kind
        self.name = name

    def __repr__(self) -> str:
        return f"Entry({self.number}, {self.kind!r}, {self.name!r})"


class Layout:
    """Every line of the init file in order, and the lines by name.

    Attributes:
        entries: the entries in line order (entry k is line k + 1).
        by_name: each entry under its name.
    """

    entries: list[Entry]
    by_name: dict[str, Entry]

    def __init__(self, entries: list[Entry]) -> None:
        """Keeps the entries, given in line order, and indexes them by name."""
        self.entries = entries
        self.by_name = {entry.name: entry for entry in entries}

    @property
    def names(self) -> list[str]:
        """The names of the entries in line order."""
        return [entry.name for entry in self.entries]

    def entry(self, name: str) -> Entry:
        """The entry of a name.

        Args:
            name: an init-file name, e.g. "pulse.width".

        Returns:
            The entry of that name.

        Raises:
            ToolError: status 2, naming the nearest names first and then
                every valid one, when no line has that name.
        """
        entry = self.by_name.get(name)
        if entry is None:
            nearest = difflib.get_close_matches(name, self.names, n=3, cutoff=0.6)
            hint = f" (nearest: {', '.join(nearest)})" if nearest else ""
            raise ToolError(f"unknown init-file entry '{name}'{hint}; valid names: {', '.join(self.names)}", 2)
        return entry


def layout_program(program: StrPath) -> Path:
    """The Quenmar_layout beside a program.

    Args:
        program: the path of Quenmar.

    Returns:
        The path of Quenmar_layout in the same folder.
    """
    return Path(program).parent / "Quenmar_layout"


def read_layout(program: StrPath) -> Layout:
    """The layout printed by the Quenmar_layout beside the program.

    Args:
        program: the path of Quenmar.

    Returns:
        The layout it prints.

    Raises:
        ToolError: status 1 when Quenmar_layout cannot be run, runs longer
            than 60 s, fails, or prints lines of another form.
    """
    layout_path = layout_program(program)
    try:
        done = subprocess.run([str(layout_path)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    except OSError as error:
        raise ToolError(f"cannot run {layout_path} ({error.strerror}); scripts/build.sh builds it beside Quenmar")
    except subprocess.TimeoutExpired:
        raise ToolError(f"{layout_path} did not print the layout within 60 s")
    if done.returncode != 0:
        first = done.stderr.decode(errors="replace").strip().split("\n")[0]
        raise ToolError(f"{layout_path} failed with status {done.returncode}: {first}")
    return parse_layout(done.stdout.decode(errors="replace"), str(layout_path))


def parse_layout(text: str, source: str = "layout") -> Layout:
    """The layout of Quenmar_layout's output.

    Args:
        text: the output, one "NUMBER KIND NAME" line per init-file line,
            numbered from 1.
        source: what the refusals name as the text's origin.

    Returns:
        The layout of those lines.

    Raises:
        ToolError: status 1 when a line is of another form or out of order,
            or when there are no lines.
    """
    entries = []
    for number, line in enumerate(text.splitlines(), start=1):
        parts = line.split(" ", 2)
        if len(parts) != 3 or parts[0] != str(number) or parts[1] not in KINDS or not parts[2]:
            raise ToolError(f"{source}: line {number} is not 'NUMBER KIND NAME': {line!r}")
        entries.append(Entry(number, parts[1], parts[2]))
    if not entries:
        raise ToolError(f"{source}: printed no lines")
    return Layout(entries)
