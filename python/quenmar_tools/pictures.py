"""The picture of a study, drawn with matplotlib in the look of
scripts/plot.sh: 1000 by 300 pixels, a grid, the x axis labelled with `time`
or the varied number, the y axis with the variable or column drawn.

A variable of the result is drawn over time as lines without markers. Runs
whose curves are the same (the rows that events of other signals add to a
run do not count, see Shape.same_as) are drawn once, under one legend entry
that lists their sets. Past MOST_LABELLED curves a legend would hide the picture: the
line colour then follows the first varied number, read off a colour bar.

A summary column (pulse.y.max, rows, ...) is drawn over the first varied
number as points, joined by one line per combination of the other varied
values (coloured the same way past MOST_LABELLED lines).

When the output step of the runs drawn is a multiple of the period of the
variable drawn, its stored rows show one phase of each period only: one line
on standard error says so (see aliasing_note).
"""

from __future__ import annotations

import math
import sys
import textwrap
from collections.abc import Callable, Mapping, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, TypeVar

import matplotlib
import numpy
from matplotlib.figure import Figure

from . import StrPath, ToolError
from .files import run_folder
from .results import Result, ResultFileError, read_result
from .runners import RESULT_NAME

if TYPE_CHECKING:
    from matplotlib.axes import Axes

    from .layout import Entry, Layout

K = TypeVar("K")

CURVE = {"linewidth": 1.5}
POINTS = {"marker": "o", "markersize": 5, "linewidth": 1.2}
# More lines than this get a colour bar instead of a legend.
MOST_LABELLED = 10
COLOUR_MAP = "viridis"
# Legend texts are wrapped at this many characters; a group lists at most
# LISTED_SETS sets that are not a whole grid.
LEGEND_WIDTH = 40
LISTED_SETS = 3
# Values of two curves are the same within this fraction of the picture's
# span (a thousandth of a pixel); curves are compared only when their
# moments (see Shape) lie within MOMENT_SLACK.
SAME_CURVE = 1e-6
MOMENT_SLACK = 1e-3

# The periodic variables of the model: der($dummy) is sin(628.318530717*t);
# the pulse and the trapezoid repeat with the period their parameter gives.
DUMMY_PERIOD = 2 * math.pi / 628.318530717
PERIODS = {"$dummy": None, "der($dummy)": None, "pulse.y": "pulse.period", "trapezoid.y": "trapezoid.period"}
SUMMARY_ENDINGS = (".final", ".min", ".max")
# A step within this relative distance of a whole number of periods aliases.
MULTIPLE = 1e-6
# The lines of the init file that hold the output step and the method.
STEP_LINE = 3
METHOD_LINE = 4


def label(entries: Sequence[Entry], values: Sequence[str]) -> str:
    """A line's legend text: NAME=VALUE of each entry, separated by "; "."""
    return "; ".join(f"{entry.name}={value}" for entry, value in zip(entries, values))


def runs_text(indices: Sequence[int]) -> str:
    """The run indices as "run 3" or "runs 0-2, 5", consecutive ones as ranges."""
    pieces: list[str] = []
    start = previous = indices[0]
    for index in [*indices[1:], None]:
        if index is not None and index == previous + 1:
            previous = index
            continue
        pieces.append(str(start) if previous == start else f"{start}\u2013{previous}")
        if index is not None:
            start = previous = index
    return ("run " if len(indices) == 1 else "runs ") + ", ".join(pieces)


def sets_label(entries: Sequence[Entry], sets: Sequence[Sequence[str]]) -> str:
    """The legend text of sets that share a line.

    Sets that are a whole grid are written per entry (NAME=V1, V2, V3; ...),
    other sets one by one, separated by " | ", at most LISTED_SETS of them.

    Args:
        entries: the entries the sets give values to.
        sets: the value texts of each set in the order of entries.

    Returns:
        The text ("" without entries).
    """
    chosen = list(dict.fromkeys(tuple(values) for values in sets))
    per_entry = [list(dict.fromkeys(values[k] for values in chosen)) for k in range(len(entries))]
    if math.prod(len(values) for values in per_entry) == len(chosen):
        return "; ".join(f"{entry.name}={', '.join(values)}" for entry, values in zip(entries, per_entry))
    text = " | ".join(label(entries, values) for values in chosen[:LISTED_SETS])
    if len(chosen) > LISTED_SETS:
        text += f" | and {len(chosen) - LISTED_SETS} more"
    return text


def group_label(entries: Sequence[Entry], indices: Sequence[int], sets: Sequence[Sequence[str]]) -> str:
    """The legend text of runs that share a curve: their indices and sets
    (see sets_label), wrapped at LEGEND_WIDTH characters.

    Args:
        entries: the varied entries.
        indices: the runs, in increasing order.
        sets: per run, its value texts in the order of entries.

    Returns:
        The text.
    """
    text = sets_label(entries, [sets[index] for index in indices])
    return textwrap.fill(f"{runs_text(indices)}: {text}" if text else runs_text(indices), LEGEND_WIDTH)


def span(values: numpy.ndarray) -> float:
    """The distance from the least to the greatest value, 1 when it is 0 or
    there are no values."""
    return float(values.max() - values.min()) or 1.0 if values.size else 1.0


class Shape:
    """A curve as the comparison of curves sees it, scaled by the picture's
    spans: its distinct times, at each the values of its rows there (several
    where an event's rows make a jump) as first, last, least and greatest,
    and three integrals that rows added on the curve hardly change.

    Attributes:
        times: the distinct times, increasing.
        values: per time, the first, last, least and greatest value (one row
            of four each).
        moments: the integrals of y, x*y and y*y over x (the rule of
            trapezoids).
    """

    times: numpy.ndarray
    values: numpy.ndarray
    moments: numpy.ndarray

    def __init__(self, x: numpy.ndarray, y: numpy.ndarray, spans: tuple[float, float]) -> None:
        """Takes the shape of the points (x, y), x not decreasing, divided by
        spans (the picture's x and y spans, each > 0)."""
        x, y = x / spans[0], y / spans[1]
        self.times, first = numpy.unique(x, return_index=True)
        last = len(x) - 1 - numpy.unique(x[::-1], return_index=True)[1]
        self.values = numpy.column_stack((y[first], y[last], numpy.minimum.reduceat(y, first),
                                          numpy.maximum.reduceat(y, first)))
        self.moments = numpy.array([numpy.trapz(y, x), numpy.trapz(x * y, x), numpy.trapz(y * y, x)])

    def holds(self, other: Shape, shared: numpy.ndarray) -> bool:
        """Whether the rows of other at the times that this shape lacks stay
        within the band of this curve around them: the range of its values
        at the two times before and after, widened by half that range (room
        for a smooth curve that bends between them, none for a flat one).

        Args:
            other: the other shape.
            shared: the indices into other.times of the times both have.

        Returns:
            True when every such row is inside its band.
        """
        extra = numpy.ones(len(other.times), dtype=bool)
        extra[shared] = False
        if not extra.any():
            return True
        values = other.values[extra]
        after = numpy.searchsorted(self.times, other.times[extra])
        window = numpy.clip(after[:, None] + numpy.arange(-2, 2), 0, len(self.times) - 1)
        near = self.values[window]
        low, high = near.min(axis=(1, 2))[:, None], near.max(axis=(1, 2))[:, None]
        room = (high - low) / 2 + SAME_CURVE
        return bool(((values >= low - room) & (values <= high + room)).all())

    def same_as(self, other: Shape) -> bool:
        """Whether two shapes are the same curve: the same first and last
        time, most times shared (the output grid; events add the others), the
        same values at every shared time, and the rows of each at the times
        the other lacks inside the other's band (see holds)."""
        if abs(self.times[0] - other.times[0]) > SAME_CURVE or abs(self.times[-1] - other.times[-1]) > SAME_CURVE:
            return False
        _, mine, theirs = numpy.intersect1d(self.times, other.times, assume_unique=True, return_indices=True)
        if 2 * len(mine) < max(len(self.times), len(other.times)):
            return False
        if numpy.abs(self.values[mine] - other.values[theirs]).max(initial=0.0) > SAME_CURVE:
            return False
        return self.holds(other, theirs) and other.holds(self, mine)


def same_curves(curves: Mapping[K, tuple[numpy.ndarray, numpy.ndarray]]) -> list[list[K]]:
    """The keys of the curves grouped by the curve they draw (see
    Shape.same_as): the rows that events of other signals add to a run do
    not make its curve another one.

    Args:
        curves: per key (a run's index, a combination of values), the x and
            y values of its points (finite numbers), x not decreasing.

    Returns:
        The groups of keys, each in the order of curves, the groups in the
        order of their first key.
    """
    every_x = numpy.concatenate([x for x, _ in curves.values()])
    every_y = numpy.concatenate([y for _, y in curves.values()])
    spans = (span(every_x), span(every_y))
    # A curve is compared only with the groups whose moments are near its
    # own, so that a study of many different curves is not compared pair by
    # pair.
    groups: list[tuple[Shape, list[K]]] = []
    moments = numpy.empty((len(curves), 3))
    for key in curves:
        shape = Shape(*curves[key], spans)
        near = numpy.flatnonzero((numpy.abs(moments[:len(groups)] - shape.moments) <= MOMENT_SLACK).all(axis=1))
        match = next((number for number in near if groups[number][0].same_as(shape)), None)
        if match is None:
            moments[len(groups)] = shape.moments
            groups.append((shape, [key]))
        else:
            groups[match][1].append(key)
    return [members for _, members in groups]


def new_figure(title: str, xlabel: str, ylabel: str = "") -> tuple[Figure, Axes]:
    """A figure of 1000 by 300 pixels with one gridded panel.

    Args:
        title: the text above the panel.
        xlabel: the label of the x axis.
        ylabel: the label of the y axis.

    Returns:
        The figure and its panel.
    """
    # A figure of its own, not pyplot's: the caller's backend and figures
    # stay as they are, and savefig writes the PNG file directly.
    figure = Figure(figsize=(10, 3), dpi=100)
    axes = figure.subplots()
    axes.set_title(title)
    axes.set_xlabel(xlabel)
    axes.set_ylabel(ylabel)
    axes.grid(True)
    return figure, axes


def colour_entry(entries: Sequence[Entry]) -> Entry | None:
    """The entry whose value the lines' colours follow: the first varied
    number, or None when only texts vary."""
    return next((entry for entry in entries if entry.kind != "string"), None)


def colour_scale(figure: Figure, axes: Axes, entry: Entry, values: Sequence[float]
                 ) -> matplotlib.cm.ScalarMappable:
    """A colour scale over the values of an entry, with its colour bar beside
    the panel.

    Args:
        figure: the figure.
        axes: the panel.
        entry: the entry the colours stand for; it names the bar.
        values: the entry's values in the runs drawn.

    Returns:
        The scale; its to_rgba(value) is a line's colour.
    """
    scale = matplotlib.cm.ScalarMappable(matplotlib.colors.Normalize(min(values), max(values)),
                                         matplotlib.colormaps[COLOUR_MAP])
    figure.colorbar(scale, ax=axes, label=entry.name, pad=0.02)
    return scale


def curve_figure(choice: str, entries: Sequence[Entry], sets: Sequence[Sequence[str]],
                 curves: Mapping[int, tuple[numpy.ndarray, numpy.ndarray]]) -> tuple[Figure, int]:
    """The picture of a variable over time, the same curves drawn once.

    Args:
        choice: the variable.
        entries: the varied entries.
        sets: per run, its value texts in the order of entries.
        curves: per run drawn, the times and values of its rows.

    Returns:
        The figure and the number of lines drawn.
    """
    groups = same_curves(dict(sorted(curves.items()))) if curves else []
    runs = len(curves)
    shared = "" if len(groups) == runs else ", all the same curve" if len(groups) == 1 else \
        f", {len(groups)} different curves"
    figure, axes = new_figure(f"{choice}: {runs} run{'s' if runs != 1 else ''}{shared}", "time", choice)
    colour = colour_entry(entries) if len(groups) > MOST_LABELLED else None
    if colour is not None:
        position = list(entries).index(colour)
        scale = colour_scale(figure, axes, colour, [float(sets[index][position]) for index in curves])
    for members in groups:
        time, values = curves[members[0]]
        look = dict(CURVE)
        if colour is not None:
            look["color"] = scale.to_rgba(float(sets[members[0]][position]))
        axes.plot(time, values, label=group_label(entries, members, sets), **look)
    return figure, len(groups)


def column_figure(choice: str, entries: Sequence[Entry], sets: Sequence[Sequence[str]],
                  rows: Mapping[int, Mapping[str, str]]) -> tuple[Figure, int]:
    """The picture of a summary column over the first varied number: points,
    one line through those of each combination of the other varied values
    (combinations with the same points drawn once, under one legend entry).

    Args:
        choice: the summary column.
        entries: the varied entries; one at least is a number.
        sets: per run, its value texts in the order of entries.
        rows: the summary rows of the finished runs by run index.

    Returns:
        The figure and the number of lines drawn.
    """
    x_entry = next(entry for entry in entries if entry.kind != "string")
    x_position = list(entries).index(x_entry)
    others = [entry for entry in entries if entry is not x_entry]
    figure, axes = new_figure(f"{choice} over {x_entry.name}", x_entry.name, choice)
    series: dict[tuple[str, ...], list[tuple[float, float]]] = {}
    for index in sorted(rows):
        value = rows[index].get(choice, "")
        if value == "":
            continue
        key = tuple(v for k, v in enumerate(sets[index]) if k != x_position)
        series.setdefault(key, []).append((float(sets[index][x_position]), float(value)))
    lines = {key: tuple(numpy.array(axis) for axis in zip(*sorted(points))) for key, points in series.items()}
    groups = same_curves(lines) if lines else []
    colour = colour_entry(others) if len(groups) > MOST_LABELLED else None
    if colour is not None:
        position = others.index(colour)
        scale = colour_scale(figure, axes, colour, [float(key[position]) for key in series])
    for keys in groups:
        look = dict(POINTS)
        if colour is not None:
            look["color"] = scale.to_rgba(float(keys[0][position]))
        axes.plot(*lines[keys[0]], label=textwrap.fill(sets_label(others, keys) or choice, LEGEND_WIDTH), **look)
    return figure, len(groups)


def run_settings(init_text: str, layout: Layout | None, names: Sequence[str]) -> dict[str, str]:
    """The output step, the method and the named values of a run's init file.

    Args:
        init_text: the run's init file.
        layout: the program's layout, through which the named values are
            found (left out without one).
        names: the init-file entries wanted besides the step and the method.

    Returns:
        The value texts by name ("step", "method" and those of names found).
    """
    lines = init_text.splitlines()
    first_word = [line.split()[0] if line.split() else "" for line in lines]
    found = {}
    if len(first_word) >= METHOD_LINE:
        found = {"step": first_word[STEP_LINE - 1], "method": first_word[METHOD_LINE - 1].strip('"')}
    if names and layout is not None:
        for name in names:
            entry = layout.by_name.get(name)
            if entry is not None and entry.number <= len(first_word):
                found[name] = first_word[entry.number - 1]
    return found


def aliasing_note(choice: str, init_of: Callable[[int], str], layout: Layout | None,
                  indices: Sequence[int]) -> str | None:
    """The line that says where the output step is a multiple of the period
    of the variable drawn (or of the variable of a summary column).

    $dummy and der($dummy) have the model's period in every run. The pulse
    and the trapezoid alias only in the Euler loop: the DAE loop stores every
    switch of theirs as rows.

    Args:
        choice: the variable or summary column drawn.
        init_of: the init file of a run by its index.
        layout: the program's layout.
        indices: the runs drawn, in increasing order.

    Returns:
        The line, or None when no run drawn aliases.
    """
    variable = choice
    for ending in SUMMARY_ENDINGS:
        if choice.endswith(ending) and choice[:-len(ending)] in PERIODS:
            variable = choice[:-len(ending)]
    if variable not in PERIODS or not indices:
        return None
    parameter = PERIODS[variable]
    aliased: dict[int, tuple[float, float]] = {}
    for index in indices:
        settings = run_settings(init_of(index), layout, [parameter] if parameter else [])
        try:
            step = float(settings["step"])
            period = DUMMY_PERIOD if parameter is None else float(settings[parameter])
        except (KeyError, ValueError):
            continue
        if parameter is not None and settings["method"] != "euler":
            continue
        if not (step > 0 and period > 0 and math.isfinite(step / period)):
            continue
        ratio = step / period
        if round(ratio) >= 1 and abs(ratio - round(ratio)) <= MULTIPLE * ratio:
            aliased[index] = (step, period)
    if not aliased:
        return None
    where = "every run" if len(aliased) == len(indices) else runs_text(sorted(aliased))
    pairs = set(aliased.values())
    if len(pairs) == 1:
        step, period = pairs.pop()
        what = f"the output step {step:.6g} is a multiple of its period {period:.6g} in {where}"
    else:
        what = f"the output step is a multiple of its period in {where}"
    return f"{variable}: {what}, so the stored rows show one phase of each period (aliasing)"


def study_figure(choice: str, variables: Sequence[str], entries: Sequence[Entry],
                 sets: Sequence[Sequence[str]], rows: Mapping[int, Mapping[str, str]], out: StrPath
                 ) -> tuple[Figure, list[int]]:
    """The picture of a study, not yet written (see draw_study).

    Args:
        choice: a variable of the result or a summary column, checked by
            study.plot_choice.
        variables: the result's variables.
        entries: the varied entries.
        sets: per run, its value texts in the order of entries.
        rows: the summary rows of the finished runs by run index.
        out: the study folder, which holds the runs' results.

    Returns:
        The figure and the runs drawn.
    """
    if choice in variables:
        curves = {}
        for index in sorted(rows):
            if rows[index]["rows"] in ("", "0"):
                continue
            try:
                result = read_result(run_folder(out, index) / RESULT_NAME)
            except ResultFileError:
                continue
            time, values = result["time"], result[choice]
            finite = numpy.isfinite(time) & numpy.isfinite(values)
            if finite.any():
                curves[index] = (time[finite], values[finite])
        figure, lines = curve_figure(choice, entries, sets, curves)
        drawn = sorted(curves)
    else:
        figure, lines = column_figure(choice, entries, sets, rows)
        drawn = sorted(index for index in rows if rows[index].get(choice, "") != "")
    axes = figure.axes[0]
    if lines and lines <= MOST_LABELLED:
        axes.legend(fontsize="small", loc="upper left", bbox_to_anchor=(1.01, 1.0), borderaxespad=0)
    figure.tight_layout()
    return figure, drawn


def save_figure(figure: Figure, path: StrPath) -> None:
    """Writes a figure as a PNG file.

    Args:
        figure: the picture, its layout made tight here.
        path: the PNG file.

    Raises:
        ToolError: status 1 when the picture cannot be written.
    """
    figure.tight_layout()
    try:
        figure.savefig(path)
    except OSError as error:
        raise ToolError(f"{path}: the picture cannot be written ({error.strerror})")


def draw_study(path: StrPath, choice: str, variables: Sequence[str], entries: Sequence[Entry],
               sets: Sequence[Sequence[str]], rows: Mapping[int, Mapping[str, str]], out: StrPath,
               init_of: Callable[[int], str], layout: Layout | None, name: str) -> None:
    """Draws the picture of a study as a PNG file.

    A variable is drawn over time from each run's result that has rows and
    reads whole; a summary column over the first varied number, from the
    rows where it is not empty. When the output step aliases the variable
    drawn, one line on standard error says so.

    Args:
        path: the picture file.
        choice, variables, entries, sets, rows, out: what study_figure
            draws.
        init_of, layout: a run's init file by its index, and the layout
            that reads it (see aliasing_note).
        name: the command's name, before the line on standard error.

    Raises:
        ToolError: status 1 when the picture cannot be written.
    """
    figure, drawn = study_figure(choice, variables, entries, sets, rows, out)
    save_figure(figure, path)
    note = aliasing_note(choice, init_of, layout, drawn)
    if note:
        print(f"{name}: {Path(path).name}: {note}", file=sys.stderr)


# ---------------------------------------------------------------------------
# One run's picture

# The model's dummy state and its derivative, left out of a run's picture by
# default.
DUMMY_NAMES = ("$dummy", "der($dummy)")


def plot(result: Result, names: Sequence[str] | str | None = None, title: str | None = None) -> Figure:
    """A run's variables over time in the look of a study's picture: one
    gridded panel of 1000 by 300 pixels per variable, a line without
    markers, time on the x axis and the variable's name on the y axis.

    The figure is one of its own (not pyplot's), so the caller's backend
    and figures stay as they are; a notebook shows it as it shows any
    figure, and figure.savefig(path) writes it.

    Args:
        result: the run (simulate's Result, or read_result's).
        names: the variables to draw, or one name; None for every variable
            but the model's dummy state ($dummy, der($dummy)).
        title: the text above the first panel; None for none.

    Returns:
        The figure.

    Raises:
        KeyError: for a name the result lacks (the nearest ones named).
        ValueError: for no name to draw.
    """
    chosen = [names] if isinstance(names, str) else list(names) if names is not None else [
        name for name in result.variables if name not in DUMMY_NAMES]
    if not chosen:
        raise ValueError("no variable to draw")
    columns = [(name, result[name]) for name in chosen]
    figure = Figure(figsize=(10, 3 * len(columns)), dpi=100)
    axes_of = figure.subplots(len(columns), 1, squeeze=False)[:, 0]
    for axes, (name, values) in zip(axes_of, columns):
        axes.plot(result["time"], values, **CURVE)
        axes.set_xlabel("time")
        axes.set_ylabel(name)
        axes.grid(True)
    if title:
        axes_of[0].set_title(title)
    figure.tight_layout()
    return figure
