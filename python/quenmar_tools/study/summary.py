"""The summary of a study: summary.csv, a row per run in the order of the
sets, and the DataFrame it reads as.
"""

from __future__ import annotations

import csv
import io
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any, TextIO

from .. import StrPath, ToolError
from ..files import write_text
from ..layout import Entry
from ..results import summary_columns
from .names import SUMMARY_NAME

if TYPE_CHECKING:
    import pandas


# A run's summary row: its text under each column of summary.csv.
Row = dict[str, str]


def summary_row(index: int, entries: Sequence[Entry], values: Sequence[str], record: Mapping[str, Any],
                variables: Sequence[str]) -> Row:
    """A run's row of the summary.

    Args:
        index: the run's index.
        entries: the varied entries.
        values: the run's value texts, in the order of entries.
        record: the run's record or outcome, or {"error": why} for a run
            that was not run.
        variables: the result's variables.

    Returns:
        The texts under run, each varied name, status, message, rows,
        seconds and each summary column; for a run not run, the message says
        why and status, rows, seconds and the summary columns are empty.
    """
    row = {"run": str(index)}
    for entry, value in zip(entries, values):
        row[entry.name] = value
    if "error" in record:
        row.update(status="", message=f"not run: {record['error']}", rows="", seconds="")
        row.update({column: "" for column in summary_columns(variables)})
        return row
    row["status"] = str(record["status"])
    row["message"] = record["message"]
    row["rows"] = "" if record["rows"] is None else str(record["rows"])
    row["seconds"] = f"{record['seconds']:.3f}"
    for column in summary_columns(variables):
        row[column] = record["summary"].get(column, "")
    return row


def write_summary(out: StrPath, entries: Sequence[Entry], variables: Sequence[str], rows: Mapping[int, Row]) -> None:
    """Writes out/summary.csv whole: the header, then the rows in the order of
    their runs.

    Args:
        out: the study folder.
        entries: the varied entries.
        variables: the result's variables.
        rows: the rows of the finished runs by run index.

    Raises:
        OSError: when the file cannot be written.
    """
    write_text(Path(out) / SUMMARY_NAME, summary_text(entries, variables, rows))


def summary_text(entries: Sequence[Entry], variables: Sequence[str], rows: Mapping[int, Row]) -> str:
    """The CSV text of a summary: the header, then the rows in the order of
    their runs.

    Args:
        entries: the varied entries.
        variables: the result's variables.
        rows: the rows of the finished runs by run index.

    Returns:
        The text, lines ended by a newline.
    """
    columns = ["run"] + [entry.name for entry in entries] + ["status", "message", "rows", "seconds"]
    columns += summary_columns(variables)
    text = io.StringIO()
    writer = csv.DictWriter(text, fieldnames=columns, lineterminator="\n")
    writer.writeheader()
    for index in sorted(rows):
        writer.writerow(rows[index])
    return text.getvalue()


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
