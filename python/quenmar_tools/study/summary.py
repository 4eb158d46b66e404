"""The summary of a study: summary.csv, a row per run in the order of the
sets, the journal runs.csv it is made from, and the DataFrame it reads as.

Each run's row is made where the run ran (see summaries.row_line). As runs
finish, their rows go to DIR/runs.csv, the study's journal, each after three
cells: whether the run ended by itself (complete), the digest of its init
file and the engine that ran it. The journal is appended to, line by line,
so that a study killed at any moment leaves every finished run there (a last
line cut short is passed over); a later study of the same folder takes a
run over from it when the run is complete and of the same init file, engine
and summary columns, and runs it again otherwise. summary.csv is written
whole once the runs end: the latest row of each run, in the order of the
runs.
"""

from __future__ import annotations

import csv
import hashlib
import os
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, NamedTuple, TextIO

from .. import StrPath, ToolError
from ..files import write_text
from ..summaries import csv_line
from ..runners import RESULT_NAME
from .names import JOURNAL_NAME, SUMMARY_NAME

if TYPE_CHECKING:
    import pandas

# A cut line is looked for backwards in blocks of this many bytes.
CUT_BLOCK = 1 << 16
# The journal's cells before a run's row: whether the run ended by itself,
# the digests of its init file and engine, what of it its folder keeps
# (workers.Job.kept_id) and the digest of the result file kept there.
JOURNAL_COLUMNS = ("complete", "init_sha256", "engine", "kept", "result_sha256")


class Row(NamedTuple):
    """A run's row of the summary.

    Attributes:
        status: its status text ("" for a run not run).
        line: the row as a line of CSV.
    """

    status: str
    line: str


class Earlier(NamedTuple):
    """A run as the journal holds it from an earlier study.

    Attributes:
        complete: whether the run ended by itself.
        init_sha256: the digest of its init file.
        engine: what ran it.
        kept: what of it its folder keeps ("" for nothing).
        result_sha256: the digest of the result file kept ("" for none).
        row: its row.
    """

    complete: bool
    init_sha256: str
    engine: str
    kept: str
    result_sha256: str
    row: Row


class Journal:
    """DIR/runs.csv, the study's journal (see the module's text): the runs
    an earlier study left, and the lines of the runs that finish now.

    Attributes:
        path: the journal's file.
        earlier: the latest line of each run in the journal when it was
            opened, by index, when its columns are those of this study's
            summary (else none).
        file: the journal, open for appending.
    """

    def __init__(self, out: Path, columns: Sequence[str]) -> None:
        """Reads the journal of the study folder out, and opens it for the
        lines to come; a journal of other columns (or none) is replaced by
        one of these.

        Args:
            out: the study folder.
            columns: the summary's columns.

        Raises:
            OSError: when the journal cannot be read or written.
        """
        self.path = out / JOURNAL_NAME
        header = csv_line([*JOURNAL_COLUMNS, *columns])
        self.earlier: dict[int, Earlier] = {}
        try:
            with open(self.path, newline="", encoding="utf-8", errors="surrogateescape") as file:
                same = file.readline() == header
                if same:
                    self.earlier = read_journal(file, len(columns), list(columns).index("status"))
        except FileNotFoundError:
            same = False
        if not same:
            write_text(self.path, header)
        else:
            drop_cut_line(self.path)
        # A line at a time: a study killed at any moment loses no run that
        # finished.
        self.file = open(self.path, "a", buffering=1, newline="", encoding="utf-8", errors="surrogateescape")

    def taken_over(self, index: int, init_sha256: str, engine: str, kept: str, folder: Path | None) -> Row | None:
        """The row of run index when the journal holds it complete, of the
        same init file and engine, and (for a study that keeps files, in
        folder) with what the study keeps still whole there; else None."""
        earlier = self.earlier.get(index)
        if earlier is None or not earlier.complete or earlier.init_sha256 != init_sha256 or earlier.engine != engine:
            return None
        if folder is not None:
            if earlier.kept != kept:
                return None
            if earlier.result_sha256:
                try:
                    data = (folder / RESULT_NAME).read_bytes()
                except OSError:
                    return None
                if hashlib.sha256(data).hexdigest() != earlier.result_sha256:
                    return None
        return earlier.row

    def add(self, complete: bool, init_sha256: str, engine: str, kept: str, result_sha256: str, line: str) -> None:
        """Appends a finished run's line."""
        self.file.write(f"{int(complete)},{init_sha256},{engine},{kept},{result_sha256},{line}")

    def close(self) -> None:
        """Flushes and closes the journal."""
        self.file.close()


def drop_cut_line(path: Path) -> None:
    """Takes a last line cut short by a kill (one without its newline) off
    the end of a journal, so that the lines appended next start lines of
    their own.

    Raises:
        OSError: when the journal cannot be read or cut.
    """
    with open(path, "rb+") as file:
        end = file.seek(0, os.SEEK_END)
        place = end
        while place > 0:
            start = max(0, place - CUT_BLOCK)
            file.seek(start)
            block = file.read(place - start)
            newline = block.rfind(b"\n")
            if newline >= 0:
                place = start + newline + 1
                break
            place = start
        if place != end:
            file.truncate(place)


def read_journal(file: TextIO, width: int, status: int) -> dict[int, Earlier]:
    """The latest line of each run in a journal, after its header.

    Args:
        file: the journal, past its header.
        width: the cells of a row.
        status: the place of the status among a row's cells.

    Returns:
        Each run's latest line by index; lines of another width or without
        their newline (cut short by a kill) are passed over.
    """
    earlier = {}
    for text in file:
        if not text.endswith("\n"):
            break
        try:
            cells = next(csv.reader([text]))
        except csv.Error:
            continue
        first = len(JOURNAL_COLUMNS)
        if len(cells) != first + width or cells[0] not in ("0", "1") or not cells[first].isdigit():
            continue
        # The journal's own cells hold no comma: the row is the rest.
        line = text.split(",", first)[first]
        earlier[int(cells[first])] = Earlier(cells[0] == "1", *cells[1:first], Row(cells[first + status], line))
    return earlier


def summary_text(columns: Sequence[str], rows: Mapping[int, Row]) -> str:
    """The CSV text of a summary: the header, then the rows in the order of
    their runs.

    Args:
        columns: the summary's columns.
        rows: the rows of the finished runs by run index.

    Returns:
        The text, lines ended by a newline.
    """
    return csv_line(columns) + "".join(rows[index].line for index in sorted(rows))


def write_summary(out: StrPath, columns: Sequence[str], rows: Mapping[int, Row]) -> None:
    """Writes out/summary.csv whole (see summary_text).

    Raises:
        OSError: when the file cannot be written.
    """
    write_text(Path(out) / SUMMARY_NAME, summary_text(columns, rows))


def row_dicts(columns: Sequence[str], rows: Mapping[int, Row]) -> dict[int, dict[str, str]]:
    """The rows as mappings of column to text, by run index (for pictures)."""
    return {index: dict(zip(columns, next(csv.reader([row.line])))) for index, row in rows.items()}


def read_summary(folder: StrPath) -> pandas.DataFrame:
    """The summary of a study folder, as run_study returns it.

    Args:
        folder: the study folder, holding summary.csv.

    Returns:
        A row per run: run (int), the varied names, status (a nullable
        integer, empty for a run not run), message (text, "" for none),
        rows (a nullable integer), seconds and the summary columns as
        numbers; a varied text entry (method) as text.

    Raises:
        ToolError: status 1 when the folder holds no summary that can be
            read.
    """
    path = Path(folder) / SUMMARY_NAME
    try:
        with open(path, newline="", encoding="utf-8") as file:
            return summary_frame(file)
    except OSError as error:
        raise ToolError(f"{path}: cannot be read ({error.strerror}); is {folder} a study folder?")
    except (ValueError, KeyError, UnicodeDecodeError) as error:
        raise ToolError(f"{path}: not a study's summary ({error})")


def summary_frame(file: TextIO) -> pandas.DataFrame:
    """The DataFrame of a summary's CSV text: every column but message as
    numbers where all its cells are (empty cells missing), run, status and
    rows as integers.

    Raises:
        ValueError: for a text that is not CSV, or has no run column.
        KeyError: for a summary without a run or status column.
    """
    import pandas

    frame = pandas.read_csv(file, dtype=str, keep_default_na=False)
    for column in frame.columns:
        if column == "message":
            continue
        cells = frame[column].replace("", None)
        try:
            frame[column] = pandas.to_numeric(cells)
        except (ValueError, TypeError):
            frame[column] = cells
    frame["run"] = frame["run"].astype("int64")
    for column in ("status", "rows"):
        frame[column] = frame[column].astype("Int64")
    return frame
