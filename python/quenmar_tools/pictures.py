"""The picture of a study, drawn with matplotlib in the look of
scripts/plot.sh: 1000 by 300 pixels, a grid, the title above, every stored
point marked on a line of width 1.5.

A variable of the result is drawn over time, one line per run; a summary
column (pulse.y.max, rows, ...) is drawn over the first varied number, one
line per combination of the other varied values.
"""

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as pyplot  # noqa: E402

from . import ToolError  # noqa: E402
from .results import ResultFileError, read_result  # noqa: E402
from .runners import RESULT_NAME  # noqa: E402

LOOK = {"marker": "o", "markersize": 3.6, "linewidth": 1.5}
# More lines than this get no legend: it would hide the picture.
MOST_LABELLED = 12


def label(entries, values):
    return ", ".join(f"{entry.name}={value}" for entry, value in zip(entries, values))


def new_figure(title, xlabel):
    figure, axes = pyplot.subplots(figsize=(10, 3), dpi=100)
    axes.set_title(title)
    axes.set_xlabel(xlabel)
    axes.grid(True)
    return figure, axes


def draw_study(path, choice, variables, entries, sets, rows, out):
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
        series = {}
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
