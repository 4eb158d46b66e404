"""The picture of a study, drawn with matplotlib in the look of
scripts/plot.sh: 1000 by 300 pixels, a grid, the title above, every stored
point marked on a line of width 1.5.

A variable of the result is drawn over time, one line per run; a summary
column (pulse.y.max, rows, ...) is drawn over the first varied number, one
line per combination of the other varied values.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING

import matplotlib

from . import StrPath, ToolError
from .results import ResultFileError, read_result
from .runners import RESULT_NAME

# Drawn to files only: the backend is chosen before pyplot is first imported.
matplotlib.use("Agg")
import matplotlib.pyplot as pyplot  # noqa: E402

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

    from .layout import Entry

LOOK = {"marker": "o", "markersize": 3.6, "linewidth": 1.5}
# More lines than this get no legend: it would hide the picture.
MOST_LABELLED = 12


def label(entries: Sequence[Entry], values: Sequence[str]) -> str:
    """A line's legend text: NAME=VALUE of each entry, comma-separated."""
    return ", ".join(f"{entry.name}={value}" for entry, value in zip(entries, values))


def new_figure(title: str, xlabel: str) -> tuple[Figure, Axes]:
    """A figure of 1000 by 300 pixels with one gridded panel.

    Args:
        title: the text above the panel.
        xlabel: the label of the x axis.

    Returns:
        The figure and its panel.
    """
    figure, axes = pyplot.subplots(figsize=(10, 3), dpi=100)
    axes.set_title(title)
    axes.set_xlabel(xlabel)
    axes.grid(True)
    return figure, axes


def draw_study(path: StrPath, choice: str, variables: Sequence[str], entries: Sequence[Entry],
               sets: Sequence[Sequence[str]], rows: Mapping[int, Mapping[str, str]], out: StrPath) -> None:
    """Draws the picture of a study as a PNG file.

    A variable is drawn over time from each run's result that has rows and
    reads whole; a summary column over the first varied number, from the
    rows where it is not empty.

    Args:
        path: the picture file.
        choice: a variable of the result or a summary column, checked by
            study.plot_choice.
        variables: the result's variables.
        entries: the varied entries.
        sets: per run, its value texts in the order of entries.
        rows: the summary rows of the finished runs by run index.
        out: the study folder, which holds the runs' results.

    Raises:
        ToolError: status 1 when the picture cannot be written.
    """
    from .study import run_folder

    if choice in variables:
        figure, axes = new_figure(choice, "time")
        lines = 0
        for index in sorted(rows):
            if rows[index]["rows"] in ("", "0"):
                continue
            try:
                result = read_result(run_folder(out, index) / RESULT_NAME)
            except ResultFileError:
                continue
            axes.plot(result["time"], result[choice], label=f"run {index}: {label(entries, sets[index])}", **LOOK)
            lines += 1
    else:
        x_entry = next(entry for entry in entries if entry.kind != "string")
        x_position = entries.index(x_entry)
        others = [entry for entry in entries if entry is not x_entry]
        figure, axes = new_figure(f"{choice} over {x_entry.name}", x_entry.name)
        series: dict[tuple[str, ...], list[tuple[float, float]]] = {}
        for index in sorted(rows):
            value = rows[index].get(choice, "")
            if value == "":
                continue
            key = tuple(v for k, v in enumerate(sets[index]) if k != x_position)
            series.setdefault(key, []).append((float(sets[index][x_position]), float(value)))
        for key, points in series.items():
            points.sort()
            axes.plot([p[0] for p in points], [p[1] for p in points], label=label(others, key) or choice, **LOOK)
        lines = len(series)
    if lines and lines <= MOST_LABELLED:
        axes.legend(fontsize="x-small", loc="upper left", bbox_to_anchor=(1.01, 1.0), borderaxespad=0)
    figure.tight_layout()
    try:
        figure.savefig(path)
    except OSError as error:
        raise ToolError(f"{path}: the picture cannot be written ({error.strerror})")
    finally:
        pyplot.close(figure)
