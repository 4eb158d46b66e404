"""The init file's layout as the program reads it.

Quenmar_layout, built beside Quenmar from the reader's own walk over the
model's record, prints one line per init-file line: its number, its kind
(real, integer, string) and its name. The tools take the names and kinds from
it and never from a table of their own.
"""

import subprocess
from pathlib import Path

from . import ToolError

KINDS = ("real", "integer", "string")


class Entry:
    def __init__(self, number, kind, name):
        self.number = number
        self.kind = kind
        self.name = name

    def __repr__(self):
        return f"Entry({self.number}, {self.kind!r}, {self.name!r})"


class Layout:
    def __init__(self, entries):
        self.entries = entries
        self.by_name = {entry.name: entry for entry in entries}

    @property
    def names(self):
        return [entry.name for entry in self.entries]

    def entry(self, name):
        """The entry of a name; a usage error listing the valid names otherwise."""
        entry = self.by_name.get(name)
        if entry is None:
            raise ToolError(f"unknown init-file entry '{name}'; valid names: {', '.join(self.names)}", 2)
        return entry


def layout_program(program):
    return Path(program).parent / "Quenmar_layout"


def read_layout(program):
    """The layout printed by the Quenmar_layout beside the program."""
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


def parse_layout(text, source="layout"):
    entries = []
    for number, line in enumerate(text.splitlines(), start=1):
        parts = line.split(" ", 2)
        if len(parts) != 3 or parts[0] != str(number) or parts[1] not in KINDS or not parts[2]:
            raise ToolError(f"{source}: line {number} is not 'NUMBER KIND NAME': {line!r}")
        entries.append(Entry(number, parts[1], parts[2]))
    if not entries:
        raise ToolError(f"{source}: printed no lines")
    return Layout(entries)
