"""Init files with chosen values.

An init file holds one value at the start of each line and a comment after
it. A new init file is the base with the named lines' values replaced and
every comment kept (in its column where the new value leaves room). Values
are checked against the line's kind first: a real line takes a finite
decimal number, an integer line a whole number, a string line any text
without a double quote (it is written between double quotes).

A base init file is read as the program reads it: lines end at a newline
only, none may be longer than the program's reader takes, and only the lines
of the layout are read (with the text after them when it is short; the
program never reads it).
"""

from __future__ import annotations

import math
import re
from collections.abc import Iterable

from . import StrPath, ToolError
from .layout import Entry, Layout

DECIMAL = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?")
INTEGER = re.compile(r"[+-]?\d+")
# The reader keeps the first 159 characters of a line.
LONGEST_VALUE = 120
# The program refuses an init file in which a line it reads holds more
# characters than this (its newline not counted, nor a byte order mark before
# the first line).
LONGEST_LINE = 1 << 20
# The text after the layout's lines is kept in the runs' init files when it
# is at most this many bytes, and left out otherwise.
LONGEST_TRAILING = 1 << 20
# An init file read without the layout is refused beyond this many bytes.
LONGEST_FILE = 64 << 20
BYTE_ORDER_MARK = b"\xef\xbb\xbf"


def check_value(entry: Entry, text: str) -> str:
    """The value text to write on the entry's line, checked against its kind.

    Args:
        entry: the line the value is for.
        text: the value as given; surrounding blanks are dropped unless the
            line is a string line.

    Returns:
        The text to write.

    Raises:
        ToolError: status 2 when the text does not suit the line's kind: a
            string with a double quote, a line end or a NUL, or longer than
            LONGEST_VALUE; not a decimal number on a real line, not a whole
            number in 32 bits on an integer line, not finite, or too long.
    """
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
    """A base init file, line by line, with its line ends kept.

    Attributes:
        source: what the refusals name as the file, e.g. its path.
        lines: the lines, each with its line end.
    """

    source: str
    lines: list[str]

    def __init__(self, text: str, source: str = "init file") -> None:
        """Splits the text into lines, each ended by a newline as the
        program's reader ends them (a carriage return stays in its line);
        source names the file in refusals."""
        self.source = source
        self.lines = newline_lines(text)

    @classmethod
    def read(cls, path: StrPath, layout: Layout | None = None) -> InitFile:
        """Reads the lines of an init file that the program reads; bytes that
        are not UTF-8 are kept as they are.

        With a layout, at most its lines are read, then the text after them
        when it is at most LONGEST_TRAILING bytes (left out when it is
        longer: the program never reads it). Without one, every line is
        read, up to LONGEST_FILE bytes in all.

        Args:
            path: the file to read.
            layout: the program's layout, or None.

        Returns:
            The init file, with its path as source.

        Raises:
            ToolError: status 1 when the file cannot be read, holds a line
                longer than LONGEST_LINE among those read, or holds fewer
                lines than the layout; without a layout, when it is longer
                than LONGEST_FILE.
        """
        try:
            with open(path, "rb") as file:
                lines: list[bytes] = []
                size = 0
                while layout is None or len(lines) < len(layout.entries):
                    # The longest line the program reads, with a byte order
                    # mark and the newline.
                    line = file.readline(len(BYTE_ORDER_MARK) + LONGEST_LINE + 1)
                    if not line:
                        break
                    body = line.removesuffix(b"\n")
                    if not lines:
                        body = body.removeprefix(BYTE_ORDER_MARK)
                    if len(body) > LONGEST_LINE:
                        raise ToolError(f"{path}: line {len(lines) + 1} is longer than {LONGEST_LINE} characters, "
                                        "which the program refuses")
                    size += len(line)
                    if size > LONGEST_FILE:
                        raise ToolError(f"{path}: is longer than {LONGEST_FILE} bytes")
                    lines.append(line)
                trailing = file.read(LONGEST_TRAILING + 1) if layout is not None else b""
        except OSError as error:
            raise ToolError(f"{path}: cannot be read ({error.strerror})")
        if len(trailing) <= LONGEST_TRAILING:
            lines.append(trailing)
        base = cls(b"".join(lines).decode("utf-8", errors="surrogateescape"), str(path))
        if layout is not None:
            base.check_lines(layout)
        return base

    def check_lines(self, layout: Layout) -> None:
        """Checks that every line of the layout is there to be replaced.

        Args:
            layout: the program's layout.

        Raises:
            ToolError: status 1 when the file holds fewer lines than the
                program reads.
        """
        if len(self.lines) < len(layout.entries):
            raise ToolError(
                f"{self.source}: holds {len(self.lines)} lines, the program reads {len(layout.entries)}")

    def check_replaceable(self, entry: Entry) -> None:
        """Checks that a new value on the entry's line would be read.

        A real line whose comment holds "true" or "false" reads as 1 or 0,
        whatever its value, so it is not to be varied.

        Args:
            entry: the line to be given new values.

        Raises:
            ToolError: status 1 when the entry is a real line whose comment
                holds "true" or "false".
        """
        if entry.kind != "real":
            return
        comment = re.match(r"\s*\S*(.*)", self.lines[entry.number - 1], re.DOTALL).group(1)
        if "true" in comment or "false" in comment:
            raise ToolError(
                f"{self.source}: line {entry.number} ({entry.name}) holds the word true or false, "
                "so the program would ignore a new value; remove the word from its comment")

    def with_values(self, values: Iterable[tuple[Entry, str]]) -> str:
        """The text of the init file with the values of some lines replaced.

        Args:
            values: (entry, value text) pairs, the texts already checked by
                check_value.

        Returns:
            The whole text, every other line as it was.
        """
        lines = list(self.lines)
        for entry, value in values:
            lines[entry.number - 1] = replaced_line(lines[entry.number - 1], entry.kind, value)
        return "".join(lines)


def newline_lines(text: str) -> list[str]:
    """The lines of a text, each with its newline (the last one without, when
    the text does not end with one)."""
    lines = [line + "\n" for line in text.split("\n")]
    lines[-1] = lines[-1][:-1]
    return lines if lines[-1] else lines[:-1]


def replaced_line(line: str, kind: str, value: str) -> str:
    """A line with its value replaced, its comment and line end kept.

    The comment stays in its column where the new value leaves room, and is
    one blank after the value otherwise. A string value is written between
    double quotes, the text after the old closing quote (or the whole old
    line, when it has no quote) kept as the comment.

    Args:
        line: the line, with its line end if it has one.
        kind: the line's kind, "real", "integer" or "string".
        value: the new value text (without quotes for a string line).

    Returns:
        The new line.
    """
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
