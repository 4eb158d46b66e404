"""Init files with chosen values.

An init file holds one value at the start of each line and a comment after
it. A new init file is the base with the named lines' values replaced and
every comment kept (in its column where the new value leaves room). Values
are checked against the line's kind first: a real line takes a finite
decimal number, an integer line a whole number, a string line any text
without a double quote (it is written between double quotes).
"""

import math
import re

from . import ToolError

DECIMAL = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?")
INTEGER = re.compile(r"[+-]?\d+")
# The reader keeps the first 159 characters of a line.
LONGEST_VALUE = 120


def check_value(entry, text):
    """The value text to write on the entry's line; a usage error when it
    does not suit the line's kind."""
    where = f"{entry.name} (line {entry.number}, {entry.kind})"
    if entry.kind == "string":
        if '"' in text or "\n" in text or "\r" in text or "\0" in text:
            raise ToolError(f"value {text!r} for {where}: a string value holds no double quote or line end", 2)
        if len(text) > LONGEST_VALUE:
            raise ToolError(f"value for {where} is longer than {LONGEST_VALUE} characters", 2)
        return text
    text = text.strip()
    pattern = INTEGER if entry.kind == "integer" else DECIMAL
    if not pattern.fullmatch(text):
        kind = "a whole number" if entry.kind == "integer" else "a number"
        raise ToolError(f"value {text!r} for {where} is not {kind}", 2)
    if entry.kind == "integer" and not -2**31 <= int(text) < 2**31:
        raise ToolError(f"value {text!r} for {where} does not fit a 32-bit integer", 2)
    if not math.isfinite(float(text)) or len(text) > LONGEST_VALUE:
        raise ToolError(f"value {text!r} for {where} is not a finite number of usable length", 2)
    return text


class InitFile:
    """A base init file, line by line, with its line ends kept."""

    def __init__(self, text, source="init file"):
        self.source = source
        self.lines = text.splitlines(keepends=True)

    @classmethod
    def read(cls, path):
        try:
            with open(path, "rb") as file:
                data = file.read()
        except OSError as error:
            raise ToolError(f"{path}: cannot be read ({error.strerror})")
        return cls(data.decode("utf-8", errors="surrogateescape"), str(path))

    def check_lines(self, layout):
        """Every line of the layout must be there to be replaced."""
        if len(self.lines) < len(layout.entries):
            raise ToolError(
                f"{self.source}: holds {len(self.lines)} lines, the program reads {len(layout.entries)}")

    def check_replaceable(self, entry):
        """A real line whose comment holds "true" or "false" reads as 1 or 0,
        whatever its value: refuse to vary it."""
        if entry.kind != "real":
            return
        comment = re.match(r"\s*\S*(.*)", self.lines[entry.number - 1], re.DOTALL).group(1)
        if "true" in comment or "false" in comment:
            raise ToolError(
                f"{self.source}: line {entry.number} ({entry.name}) holds the word true or false, "
                "so the program would ignore a new value; remove the word from its comment")

    def with_values(self, values):
        """The text of the init file with each (entry, value text) replaced."""
        lines = list(self.lines)
        for entry, value in values:
            lines[entry.number - 1] = replaced_line(lines[entry.number - 1], entry.kind, value)
        return "".join(lines)


def replaced_line(line, kind, value):
    body = line.rstrip("\r\n")
    ending = line[len(body):]
    if kind == "string":
        quote = body.rfind('"')
        comment = body[quote + 1:] if quote >= 0 else (" " + body if body.strip() else "")
        return f'"{value}"{comment}{ending}'
    match = re.match(r"(\s*)(\S*)(\s*)(.*)", body, re.DOTALL)
    lead, old, gap, comment = match.groups()
    if not comment:
        return f"{lead}{value}{ending}"
    room = len(old) + len(gap)
    padding = " " * max(1, room - len(value))
    return f"{lead}{value}{padding}{comment}{ending}"
