"""The sets of a study: which values each run gets.

A grid is the cartesian product of the --set values (the first --set varying
slowest); a drawn design is N points over NAME=LOW~HIGH ranges, uniform
random draws, a Latin hypercube or scrambled Sobol' points, scaled to each
range; the sets can also come from a CSV file or from Python (a DataFrame, a
sequence of mappings). Every value is checked against its init-file line
before anything runs, and kept as the text the init file gets. These are
public, so that a design can be drawn here, run elsewhere and analysed later.
"""

from __future__ import annotations

import csv
import decimal
import itertools
import math
import numbers
import os
import random
import sys
import warnings
from collections.abc import Iterable, Iterator, Mapping, Sequence
from typing import TYPE_CHECKING, Any, TextIO

from .. import StrPath, ToolError
from ..init_files import DECIMAL, INTEGER, LONGEST_LINE, check_value
from ..layout import Entry, Layout
from .names import PROGRAM_NAME

if TYPE_CHECKING:
    import pandas


# The most runs a study takes, from a grid, draws or a CSV file: the run
# folders are numbered in five digits (runs/00000 to runs/99999), and the
# study holds each run's values and summary row in memory.
MOST_RUNS = 100_000


# The arithmetic of ranges: the precision of Python's default context (so the
# values are the ones it gives) over the widest exponents, so that a range of
# tiny or huge numbers is counted rather than overflowing.
RANGE_CONTEXT = decimal.Context(prec=28, Emax=decimal.MAX_EMAX, Emin=decimal.MIN_EMIN)


# The designs: a grid of every combination, and the drawn ones over LOW~HIGH
# ranges.
DESIGNS = ("grid", "random", "lhs", "sobol")


DRAWN = ("random", "lhs", "sobol")


# The sets of a study: the varied entries and, per run, their value texts in
# the same order.
Sets = tuple[list[Entry], list[list[str]]]


# A setting of a grid or design: its text for refusals (NAME=VALUES), the
# name, and the values: a text as --set takes it, or the value texts given
# from Python.
Setting = tuple[str, str, "str | list[str]"]


def split_setting(setting: str) -> tuple[str, str]:
    """The name (stripped) and the values text of NAME=VALUES.

    Raises:
        ToolError: status 2 when there is no "=" or no name.
    """
    name, equals, values = setting.partition("=")
    if not equals or not name:
        raise ToolError(f"--set {setting!r} is not NAME=VALUES", 2)
    return name.strip(), values


def decimal_of(text: str, what: str) -> decimal.Decimal:
    """A decimal number text (blanks around it allowed) as an exact Decimal.

    Args:
        text: the number.
        what: what the refusal names the text as.

    Returns:
        Its value.

    Raises:
        ToolError: status 2 when the text is not a decimal number, or its
            exponent is beyond any that decimal arithmetic holds.
    """
    text = text.strip()
    if not DECIMAL.fullmatch(text):
        raise ToolError(f"{what} {text!r} is not a number", 2)
    try:
        return decimal.Decimal(text)
    except decimal.InvalidOperation:
        raise ToolError(f"{what} {text!r} is out of range", 2) from None


def range_parts(entry: Entry, text: str) -> tuple[decimal.Decimal, decimal.Decimal, int]:
    """FROM and STEP of FROM:TO:STEP and the number of its values, counted
    by arithmetic before any value is made.

    Args:
        entry: the line the values are for.
        text: FROM:TO:STEP.

    Returns:
        FROM, STEP and the number of values from FROM on (0 when the step
        leads away from TO).

    Raises:
        ToolError: status 2 when a part is not a number, the step is 0, a
            part is not whole on an integer line, the numbers are too far
            apart to divide, or there would be more than MOST_RUNS values
            (the refusal names the number).
    """
    parts = text.split(":")
    what = f"range {text!r} of {entry.name}"
    start, stop, step = (decimal_of(part, what + ": value") for part in parts)
    if step == 0:
        raise ToolError(f"{what}: the step is 0", 2)
    if entry.kind == "integer" and not all(INTEGER.fullmatch(part.strip()) for part in parts):
        raise ToolError(f"{what}: {entry.name} is an integer line", 2)
    try:
        quotient = RANGE_CONTEXT.divide(RANGE_CONTEXT.subtract(stop, start), step)
    except decimal.DecimalException:
        raise ToolError(f"{what}: its numbers are too far apart to count its values", 2) from None
    if quotient < 0:
        return start, step, 0
    if quotient >= MOST_RUNS:
        # A quotient of more digits than the precision is only known roughly.
        number = str(int(quotient) + 1) if quotient.adjusted() < RANGE_CONTEXT.prec else f"about {quotient:.0E}"
        raise ToolError(f"{what} holds more than the {MOST_RUNS} runs a study takes: {number} values", 2)
    return start, step, int(quotient) + 1


def range_values(entry: Entry, text: str) -> list[str]:
    """The values of FROM:TO:STEP, both ends included when the step reaches
    them, computed in decimal arithmetic (0.1 steps reach their end).

    Args:
        entry: the line the values are for.
        text: FROM:TO:STEP.

    Returns:
        The value texts from FROM on (none when the step leads away from TO).

    Raises:
        ToolError: status 2 for a range refused by range_parts, or one whose
            values are beyond any that decimal arithmetic holds.
    """
    start, step, count = range_parts(entry, text)
    try:
        with decimal.localcontext(RANGE_CONTEXT):
            return [decimal_text(start + k * step) for k in range(count)]
    except decimal.DecimalException:
        raise ToolError(f"range {text!r} of {entry.name}: its values are out of range", 2) from None


def decimal_text(value: decimal.Decimal) -> str:
    """A value of a range as plain decimal text: 0.5 rather than 0.50, 100
    rather than 1E+2 (the exponent form only where the plain one is long).

    Args:
        value: the value.

    Returns:
        Its text, at most 24 characters in the plain form.
    """
    value = value.normalize()
    # The plain form of a number of 24 or more digits before or after the
    # point is longer than 24 characters (and is not made at all).
    if abs(value.adjusted()) < 24:
        text = format(value, "f")
        if len(text) <= 24:
            return text
    return format(value, "e")


def settings_of(grid: Sequence[str] | Mapping[str, Any]) -> list[Setting]:
    """The settings of --set texts, or of a mapping given from Python.

    Args:
        grid: the --set texts NAME=VALUES, or a mapping NAME -> values: a
            text as --set takes it, a sequence of values, or one value.

    Returns:
        Per setting, its text for refusals, its name and its values (the
        text, or the value texts of a sequence or single value).

    Raises:
        ToolError: status 2 for a text that is not NAME=VALUES.
    """
    if isinstance(grid, str):
        grid = [grid]
    if not isinstance(grid, Mapping):
        return [(setting, *split_setting(setting)) for setting in grid]
    settings: list[Setting] = []
    for name, values in grid.items():
        if isinstance(values, str):
            settings.append((f"{name}={values}", str(name), values))
            continue
        texts = [value_text(value) for value in values] if isinstance(values, Iterable) else [value_text(values)]
        settings.append((f"{name}={','.join(texts)}", str(name), texts))
    return settings


def value_text(value: Any) -> str:
    """A value given from Python as the text of an init-file line: a text as
    it is, a whole number in digits (also a float that holds one exactly, as
    a DataFrame's column of floats holds 1 as 1.0, so that both give the
    same run), another number as Python's shortest repr of its float (which
    check_value then checks)."""
    if isinstance(value, str) or isinstance(value, bool):
        return str(value)
    if isinstance(value, numbers.Integral):
        return str(int(value))
    if isinstance(value, numbers.Real):
        number = float(value)
        return str(int(number)) if number.is_integer() and abs(number) < 2 ** 53 else repr(number)
    return str(value)


def grid_setting(layout: Layout, setting: Setting) -> tuple[Entry, str | list[str]]:
    """The entry and the values of one setting of a grid.

    Raises:
        ToolError: status 2 for an unknown name, or a LOW~HIGH range.
    """
    text, name, values = setting
    entry = layout.entry(name)
    if isinstance(values, str) and "~" in values:
        raise ToolError(f"--set {text!r}: a LOW~HIGH range needs --runs N", 2)
    return entry, values


def is_range(entry: Entry, text: str) -> bool:
    """Whether a values text is FROM:TO:STEP (on a line other than a string
    line) rather than a comma list."""
    return entry.kind != "string" and text.count(":") == 2


def value_count(entry: Entry, values: str | list[str]) -> int:
    """The number of values of a setting, counted without making them.

    Raises:
        ToolError: status 2 for a range refused by range_parts.
    """
    if not isinstance(values, str):
        return len(values)
    if is_range(entry, values):
        return range_parts(entry, values)[2]
    return 0 if values.strip() == "" else values.count(",") + 1


def setting_values(entry: Entry, setting: str, values: str | list[str]) -> list[str]:
    """The checked values of one setting of a grid, which gives at least one
    value.

    Args:
        entry: the named entry.
        setting: the setting's text, NAME=VALUES, for the refusals.
        values: FROM:TO:STEP (not on a string line), V1,V2,..., or the
            value texts given from Python.

    Returns:
        The value texts, checked by check_value.

    Raises:
        ToolError: status 2 for a range refused by range_values, an empty
            value in the list, or a value that does not suit the line.
    """
    if isinstance(values, str) and is_range(entry, values):
        texts = range_values(entry, values)
    else:
        texts = values.split(",") if isinstance(values, str) else values
        if any(value.strip() == "" for value in texts):
            raise ToolError(f"--set {setting!r}: an empty value in the list", 2)
    return [check_value(entry, value) for value in texts]


def grid_sets(layout: Layout, settings: Sequence[str] | Mapping[str, Any]) -> Sets:
    """The sets of a grid: the cartesian product of every setting's values,
    the first varying slowest. The number of runs is known from the
    settings before any value is made.

    Args:
        layout: the program's layout.
        settings: the --set texts, NAME=VALUES, or a mapping (see
            settings_of).

    Returns:
        The varied entries and, per run, their value texts in that order.

    Raises:
        ToolError: status 2 for a bad setting (see grid_setting, value_count
            and setting_values), a name set twice, a setting without values,
            or more than MOST_RUNS runs (the refusal names each setting's
            number of values).
    """
    parsed = settings_of(settings)
    entries, values, sizes = [], [], []
    for setting in parsed:
        entry, given = grid_setting(layout, setting)
        if entry in entries:
            raise ToolError(f"{entry.name} is set twice", 2)
        size = value_count(entry, given)
        if size == 0:
            raise ToolError(f"--set {setting[0]!r} gives no values: the grid is empty", 2)
        entries.append(entry)
        values.append(given)
        sizes.append(size)
    total = math.prod(sizes)
    if total > MOST_RUNS:
        counts = ", ".join(f"{entry.name}: {size} values" for entry, size in zip(entries, sizes))
        raise ToolError(f"the grid holds {total} runs, more than the {MOST_RUNS} a study takes ({counts})", 2)
    lists = [setting_values(entry, setting[0], given) for entry, setting, given in zip(entries, parsed, values)]
    return entries, [list(row) for row in itertools.product(*lists)]


def design_ranges(layout: Layout, settings: Sequence[str] | Mapping[str, Any]) -> list[tuple[Entry, float, float]]:
    """The LOW~HIGH range of each setting of a drawn design.

    Args:
        layout: the program's layout.
        settings: the --set texts NAME=LOW~HIGH, or a mapping NAME ->
            "LOW~HIGH" or (LOW, HIGH).

    Returns:
        Per setting, its entry, LOW and HIGH.

    Raises:
        ToolError: status 2 for an unknown name, a setting that is not
            NAME=LOW~HIGH, a string line, LOW or HIGH that does not suit the
            line, LOW above HIGH, or a name set twice.
    """
    ranges: list[tuple[Entry, float, float]] = []
    for text, name, values in settings_of(settings):
        entry = layout.entry(name)
        if isinstance(values, str):
            low_text, tilde, high_text = values.partition("~")
        else:
            low_text, high_text = (values + ["", ""])[:2]
            tilde = "~" if len(values) == 2 else ""
        if not tilde:
            raise ToolError(f"--set {text!r}: with --runs, each --set is NAME=LOW~HIGH", 2)
        if entry.kind == "string":
            raise ToolError(f"--set {text!r}: {name} is a string line, it has no range", 2)
        low = float(check_value(entry, low_text))
        high = float(check_value(entry, high_text))
        if low > high:
            raise ToolError(f"--set {text!r}: LOW is above HIGH", 2)
        if any(entry is taken for taken, _, _ in ranges):
            raise ToolError(f"{entry.name} is set twice", 2)
        ranges.append((entry, low, high))
    return ranges


def random_sets(layout: Layout, settings: Sequence[str] | Mapping[str, Any], runs: int, seed: int) -> Sets:
    """The sets of uniform random draws, the same for the same seed.

    Args:
        layout: the program's layout.
        settings: the --set texts, NAME=LOW~HIGH, none of a string line (or
            a mapping, see design_ranges).
        runs: the number of draws.
        seed: the seed of the draws.

    Returns:
        The varied entries and, per run, their value texts in that order.
        An integer line's draws are whole numbers.

    Raises:
        ToolError: status 2 for runs outside 1..MOST_RUNS, or a refusal of
            design_ranges.
    """
    return drawn_sets(layout, settings, runs, seed, "random")


def drawn_sets(layout: Layout, settings: Sequence[str] | Mapping[str, Any], runs: int, seed: int,
               design: str) -> Sets:
    """The sets of a drawn design, scaled to each setting's LOW~HIGH range;
    the same seed gives the same sets.

    "random" draws each value uniformly (Python's random.Random, a run
    after the other, as the study tool always has); "lhs" is a Latin
    hypercube and "sobol" scrambled Sobol' points, both of
    scipy.stats.qmc. On an integer line, a point u in [0, 1) of those two
    becomes LOW + floor(u (HIGH - LOW + 1)), so that the strata of a Latin
    hypercube stay strata of whole numbers.

    Args:
        layout: the program's layout.
        settings: the --set texts NAME=LOW~HIGH (or a mapping, see
            design_ranges).
        runs: the number of runs.
        seed: the seed; 0 or more for lhs and sobol.
        design: "random", "lhs" or "sobol".

    Returns:
        The varied entries and, per run, their value texts in that order.

    Raises:
        ToolError: status 2 for runs outside 1..MOST_RUNS, a negative seed
            of lhs or sobol, or a refusal of design_ranges.
    """
    if not 1 <= runs <= MOST_RUNS:
        raise ToolError(f"--runs {runs}: give 1 to {MOST_RUNS} runs", 2)
    ranges = design_ranges(layout, settings)
    entries = [entry for entry, _, _ in ranges]
    if design == "random":
        draws = random.Random(seed)
        sets = []
        for _ in range(runs):
            row = []
            for entry, low, high in ranges:
                if entry.kind == "integer":
                    row.append(str(draws.randint(int(low), int(high))))
                else:
                    row.append(repr(draws.uniform(low, high)))
            sets.append(row)
        return entries, sets
    if seed < 0:
        raise ToolError(f"--seed {seed}: give 0 or more for --design {design}", 2)
    return entries, [[scaled(entry, low, high, u) for (entry, low, high), u in zip(ranges, point)]
                     for point in unit_points(design, runs, len(ranges), seed)]


def unit_points(design: str, runs: int, dimensions: int, seed: int) -> list[list[float]]:
    """The points of a Latin hypercube ("lhs") or of scrambled Sobol'
    points ("sobol") in the unit cube, from scipy.stats.qmc.

    A Sobol' design is balanced only for a power of two of points: for
    another number, one line on standard error names the nearest power
    (scipy's own warning is left out).

    Args:
        design: "lhs" or "sobol".
        runs: the number of points.
        dimensions: the number of coordinates of each point.
        seed: the seed of the scrambling and permutations.

    Returns:
        The points, each a list of coordinates in [0, 1).
    """
    from scipy.stats import qmc

    if design == "lhs":
        return qmc.LatinHypercube(d=dimensions, seed=seed).random(runs).tolist()
    if runs & (runs - 1):
        print(f"{PROGRAM_NAME}: warning: a Sobol' design is balanced only for a power of two of runs; "
              f"the nearest to {runs} is {nearest_powers(runs)}", file=sys.stderr)
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message=".*balance properties of Sobol' points")
        return qmc.Sobol(d=dimensions, scramble=True, seed=seed).random(runs).tolist()


def nearest_powers(number: int) -> str:
    """The power of two nearest to a number above 0 ("64 or 128" when two
    are as near)."""
    below = 1 << (number.bit_length() - 1)
    above = below << 1
    if number - below == above - number:
        return f"{below} or {above}"
    return str(below if number - below < above - number else above)


def scaled(entry: Entry, low: float, high: float, unit: float) -> str:
    """The value text of a point's coordinate in [0, 1) on the range LOW to
    HIGH: a whole number on an integer line (see drawn_sets), otherwise the
    float's shortest repr, never beyond HIGH."""
    if entry.kind == "integer":
        return str(min(int(high), int(low) + math.floor(unit * (int(high) - int(low) + 1))))
    return repr(min(high, low + unit * (high - low)))


def csv_sets(layout: Layout, path: StrPath) -> Sets:
    """The sets of a CSV file: a header of init-file names, then one row of
    values per run (blank rows skipped), each row checked as it is read.

    Args:
        layout: the program's layout.
        path: the CSV file (UTF-8, a byte order mark allowed).

    Returns:
        The varied entries and, per run, their value texts in that order.

    Raises:
        ToolError: status 1 when the file cannot be read; status 2 when it
            is not UTF-8 CSV, has a line longer than LONGEST_LINE, has no
            header, names an unknown entry or one twice, has a row of another
            length or a value that does not suit its line, no rows below the
            header, or more than MOST_RUNS.
    """
    try:
        with open(path, newline="", encoding="utf-8-sig") as file:
            rows = (row for row in csv.reader(bounded_lines(file, path)) if any(cell.strip() for cell in row))
            header_row = next(rows, None)
            if header_row is None:
                raise ToolError(f"{path}: no header line", 2)
            header = [cell.strip() for cell in header_row]
            entries = [layout.entry(name) for name in header]
            if len(set(header)) != len(header):
                raise ToolError(f"{path}: a name appears twice in the header", 2)
            sets = []
            for number, row in enumerate(rows, start=2):
                if len(sets) == MOST_RUNS:
                    raise ToolError(f"{path}: holds more than the {MOST_RUNS} runs a study takes", 2)
                if len(row) != len(header):
                    raise ToolError(f"{path}: row {number} holds {len(row)} values, the header {len(header)} names",
                                    2)
                sets.append([check_value(entry, cell) for entry, cell in zip(entries, row)])
    except OSError as error:
        raise ToolError(f"{path}: cannot be read ({error.strerror})")
    except (UnicodeDecodeError, csv.Error) as error:
        raise ToolError(f"{path}: cannot be read as CSV ({error})", 2)
    if not sets:
        raise ToolError(f"{path}: no runs below the header: the study is empty", 2)
    return entries, sets


def bounded_lines(file: TextIO, path: StrPath) -> Iterator[str]:
    """The lines of a text file, each read only as far as LONGEST_LINE
    characters.

    Raises:
        ToolError: status 2 for a line longer than LONGEST_LINE.
    """
    for number in itertools.count(1):
        line = file.readline(LONGEST_LINE + 2)
        if not line:
            return
        if len(line.rstrip("\r\n")) > LONGEST_LINE:
            raise ToolError(f"{path}: line {number} is longer than {LONGEST_LINE} characters", 2)
        yield line


def data_sets(layout: Layout, sets: StrPath | pandas.DataFrame | Sequence[Mapping[str, Any]]) -> Sets:
    """The sets of a CSV file, a DataFrame (a column per name, a row per run)
    or a sequence of mappings NAME -> value (each naming the same entries).

    Args:
        layout: the program's layout.
        sets: the CSV file's path (see csv_sets), the DataFrame or the
            mappings; values as value_text writes them.

    Returns:
        The varied entries and, per run, their value texts in that order.

    Raises:
        ToolError: status 2 for an unknown name or one twice, a set naming
            other entries than the first, a value that does not suit its
            line, no sets, or more than MOST_RUNS; as csv_sets does for a
            file.
    """
    if isinstance(sets, (str, os.PathLike)):
        return csv_sets(layout, sets)
    import pandas

    if isinstance(sets, pandas.DataFrame):
        names = [str(name) for name in sets.columns]
        rows: Iterable[Sequence[Any]] = sets.itertuples(index=False, name=None)
    else:
        if not isinstance(sets, Sequence) or not all(isinstance(row, Mapping) for row in sets):
            raise ToolError("sets: give a CSV file, a DataFrame or a sequence of mappings NAME -> value", 2)
        names = [str(name) for name in sets[0]] if sets else []
        rows = (mapping_row(names, number, row) for number, row in enumerate(sets))
    entries = [layout.entry(name) for name in names]
    if len(set(names)) != len(names):
        raise ToolError("sets: a name appears twice", 2)
    if len(sets) > MOST_RUNS:
        raise ToolError(f"sets: {len(sets)} sets, more than the {MOST_RUNS} runs a study takes", 2)
    checked = [[check_value(entry, value_text(value)) for entry, value in zip(entries, row)] for row in rows]
    if not checked or not entries:
        raise ToolError("sets: no runs: the study is empty", 2)
    return entries, checked


def mapping_row(names: Sequence[str], number: int, row: Mapping[str, Any]) -> list[Any]:
    """The values of a set given as a mapping, in the order of names.

    Raises:
        ToolError: status 2 when it names other entries than names.
    """
    if sorted(map(str, row)) != sorted(names):
        raise ToolError(f"sets: set {number} names {', '.join(map(str, row))}; the first names {', '.join(names)}",
                        2)
    return [row[name] for name in names]


def chosen_sets(layout: Layout, grid: Sequence[str] | Mapping[str, Any] | None,
                sets: StrPath | pandas.DataFrame | Sequence[Mapping[str, Any]] | None, runs: int | None, seed: int,
                design: str | None) -> tuple[str, Sets]:
    """The design and the sets of the study asked for: from given sets, or a
    grid, or drawn (random, lhs, sobol) from the ranges of the settings.

    Args:
        layout: the program's layout.
        grid: the settings (see settings_of), or None.
        sets: the sets (see data_sets), or None.
        runs: the number of drawn runs, or None.
        seed: the seed of drawn runs.
        design: "grid", "random", "lhs", "sobol", or None: random with
            runs, a grid without.

    Returns:
        The design ("sets" for given sets), the varied entries and, per
        run, their value texts in that order.

    Raises:
        ToolError: status 2 for choices that do not go together, no sets,
            an unknown design, or a refusal of data_sets, grid_sets or
            drawn_sets; status 1 when a sets file cannot be read.
    """
    if design is not None and design not in DESIGNS:
        raise ToolError(f"--design {design!r}: give one of {', '.join(DESIGNS)}", 2)
    if sets is not None:
        if grid or runs is not None or design is not None:
            raise ToolError("--sets takes the runs from its file; give no --set, --runs or --design with it", 2)
        return "sets", data_sets(layout, sets)
    if not grid:
        raise ToolError("no runs: give --set NAME=VALUES or --sets SETS.csv", 2)
    if design is None:
        design = "grid" if runs is None else "random"
    if design == "grid":
        if runs is not None:
            raise ToolError("--runs goes with --design random, lhs or sobol, not with a grid", 2)
        return design, grid_sets(layout, grid)
    if runs is None:
        raise ToolError(f"--design {design} needs --runs N", 2)
    if isinstance(runs, bool) or not isinstance(runs, numbers.Integral):
        raise ToolError(f"runs {runs!r}: give a whole number", 2)
    if isinstance(seed, bool) or not isinstance(seed, numbers.Integral):
        raise ToolError(f"seed {seed!r}: give a whole number", 2)
    return design, drawn_sets(layout, grid, int(runs), int(seed), design)
