"""The pictures as a reader sees them, checked by their matplotlib artists
(labels, markers, legend texts, colour bars) and by the gnuplot commands of
scripts/plot.sh: the same curves drawn once under one legend entry of their
sets, a colour bar past ten lines, summary columns as points with a line per
combination, and the line that says where the output step aliases a
periodic variable."""

import csv
import os
import subprocess

import matplotlib.colors
import numpy
import pytest

from conftest import EXAMPLE, run_script
from quenmar_tools.layout import Entry, read_layout
from quenmar_tools.pictures import MOST_LABELLED, same_curves, study_figure

VARIABLES = ["$dummy", "der($dummy)", "pulse.y", "pulse.T0", "pulse.T_width", "trapezoid.y", "trapezoid.T0",
             "trapezoid.counter", "trapezoid.counter2"]
WIDTH = Entry(20, "real", "pulse.width")
PERIOD = Entry(28, "real", "trapezoid.period")
AMPLITUDE = Entry(23, "real", "trapezoid.amplitude")
METHOD = Entry(4, "string", "method")


def run_study(base, out, *settings):
    done = run_script("study", base, "--out", out, "--keep", "results", *settings)
    assert done.returncode == 0, done.stderr
    return done


def figure_of_study(program, out, choice):
    """The picture of the study in out, drawn as the study draws it, from
    what its folder holds."""
    with open(out / "summary.csv", newline="") as file:
        rows = list(csv.DictReader(file))
    layout = read_layout(program)
    names = list(rows[0])[1:list(rows[0]).index("status")]
    entries = [layout.by_name[name] for name in names]
    sets = [[row[name] for name in names] for row in rows]
    return study_figure(choice, VARIABLES, entries, sets, {int(row["run"]): row for row in rows}, out)


def legend_texts(axes):
    legend = axes.get_legend()
    return None if legend is None else [text.get_text().replace("\n", " ") for text in legend.get_texts()]


@pytest.fixture(scope="module")
def example_studies(program, tmp_path_factory):
    """Studies of the example, run once per module: their folders by their
    --set options."""
    folders = {}

    def study_of(*settings):
        if settings not in folders:
            folders[settings] = tmp_path_factory.mktemp("study") / "study"
            run_study(EXAMPLE, folders[settings], *[word for setting in settings for word in ("--set", setting)])
        return folders[settings]
    return study_of


# The README's study: pulse.width does not change trapezoid.y.
GRID = ("pulse.width=20:80:30", "trapezoid.period=1,1.5")


@pytest.mark.parametrize("settings, choice, title, legend", [
    (GRID, "trapezoid.y", "trapezoid.y: 6 runs, 2 different curves",
     ["runs 0, 2, 4: pulse.width=20, 50, 80; trapezoid.period=1",
      "runs 1, 3, 5: pulse.width=20, 50, 80; trapezoid.period=1.5"]),
    (GRID, "pulse.y", "pulse.y: 6 runs, 3 different curves",
     ["runs 0\u20131: pulse.width=20; trapezoid.period=1, 1.5",
      "runs 2\u20133: pulse.width=50; trapezoid.period=1, 1.5",
      "runs 4\u20135: pulse.width=80; trapezoid.period=1, 1.5"]),
    (("pulse.width=20,80",), "trapezoid.y", "trapezoid.y: 2 runs, all the same curve",
     ["runs 0\u20131: pulse.width=20, 80"]),
    (("pulse.width=20,80",), "pulse.y", "pulse.y: 2 runs", ["run 0: pulse.width=20", "run 1: pulse.width=80"]),
    # Sets that are no whole grid are listed one by one.
    (("pulse.width=20,40", "pulse.period=1,0.5"), "pulse.T_width", "pulse.T_width: 4 runs, 3 different curves",
     ["runs 0, 3: pulse.width=20; pulse.period=1 | pulse.width=40; pulse.period=0.5",
      "run 1: pulse.width=20; pulse.period=0.5", "run 2: pulse.width=40; pulse.period=1"]),
])
def test_runs_with_the_same_curve_share_one_line_and_legend_entry(program, example_studies, settings, choice, title,
                                                                  legend):
    figure, drawn = figure_of_study(program, example_studies(*settings), choice)
    axes = figure.axes[0]
    assert drawn == list(range(len(drawn))) and len(drawn) > 1
    assert (axes.get_title(), axes.get_xlabel(), axes.get_ylabel()) == (title, "time", choice)
    assert legend_texts(axes) == legend
    assert [line.get_marker() for line in axes.get_lines()] == ["None"] * len(legend)
    assert len(figure.axes) == 1  # no colour bar


# Curves on an output grid of step 0.1 over 0..3: a ramp from 1 to 2 and a
# sine, as the runs would store them.
GRID_TIMES = numpy.linspace(0.0, 3.0, 31)
RAMP = numpy.clip(GRID_TIMES - 1.0, 0.0, 1.0)
SINE = numpy.sin(2 * numpy.pi * GRID_TIMES)


def with_rows(times, values, rows):
    """The curve with the given (time, value) rows added in time order,
    after the rows of the same time."""
    every_time = numpy.concatenate((times, [t for t, _ in rows]))
    order = numpy.argsort(every_time, kind="stable")
    return every_time[order], numpy.concatenate((values, [v for _, v in rows]))[order]


@pytest.mark.parametrize("other, same", [
    # Rows that events of other signals add: on a flat stretch, on the ramp,
    # repeated at a time, at the very start.
    (with_rows(GRID_TIMES, RAMP, [(0.55, 0.0), (1.55, 0.55), (2.0, 1.0), (2.0, 1.0), (0.0, 0.0)]), True),
    # A value off at one grid time; a spike between two grid times; a jump
    # instead of the ramp's corner.
    (with_rows(GRID_TIMES, RAMP + numpy.where(GRID_TIMES == 2.5, 0.01, 0.0), []), False),
    (with_rows(GRID_TIMES, RAMP, [(0.55, 0.0), (0.55, 0.3), (0.55, 0.0)]), False),
    (with_rows(GRID_TIMES, RAMP, [(2.05, 1.0), (2.05, 0.0)]), False),
    # A curve that ends earlier.
    (with_rows(GRID_TIMES[:-1], RAMP[:-1], []), False),
])
def test_curves_are_the_same_whatever_rows_events_add(other, same):
    assert same_curves({0: (GRID_TIMES, RAMP), 1: other}) == ([[0, 1]] if same else [[0], [1]])


def test_a_smooth_curve_stays_itself_between_the_grid_times_only():
    # A row of an event on the sine, between grid times, is the same curve;
    # the sine at the grid times of a period (all 0) is another.
    on_the_sine = with_rows(GRID_TIMES, SINE, [(0.27, numpy.sin(2 * numpy.pi * 0.27))])
    aliased = (GRID_TIMES[::10], numpy.zeros(4))
    assert same_curves({0: (GRID_TIMES, SINE), 1: on_the_sine, 2: aliased, 3: (GRID_TIMES, SINE)}) == [
        [0, 1, 3], [2]]


@pytest.mark.parametrize("widths, runs", [("5:95:10", 10), ("5:95:9", 11)])
def test_past_ten_curves_the_colour_follows_the_first_varied_number(program, tmp_path, widths, runs):
    out = tmp_path / "study"
    run_study(EXAMPLE, out, "--set", f"pulse.width={widths}", "--set", "pulse.amplitude=1")
    figure, _ = figure_of_study(program, out, "pulse.y")
    axes = figure.axes[0]
    lines = axes.get_lines()
    assert len(lines) == runs
    if runs <= MOST_LABELLED:
        assert len(legend_texts(axes)) == runs and len(figure.axes) == 1
        return
    assert legend_texts(axes) is None
    assert len(figure.axes) == 2 and figure.axes[1].get_ylabel() == "pulse.width"
    scale = matplotlib.colormaps["viridis"]
    assert matplotlib.colors.same_color(lines[0].get_color(), scale(0.0))
    assert matplotlib.colors.same_color(lines[-1].get_color(), scale(1.0))


@pytest.mark.parametrize("entries, sets, values, x, lines", [
    # trapezoid.y.max does not depend on the period: two lines, not four;
    # the sets come in any order, and a run without the column is left out.
    ([WIDTH, PERIOD, AMPLITUDE],
     [["50", "1", "1"], ["10", "1", "1"], ["10", "1.2", "1"], ["50", "1.2", "1"], ["10", "1", "2"], ["50", "1", "2"],
      ["10", "1.2", "2"], ["50", "1.2", "2"], ["90", "1", "2"]],
     ["1.5", "1.5", "1.5", "1.5", "2.5", "2.5", "2.5", "2.5", ""], "pulse.width",
     {"trapezoid.period=1, 1.2; trapezoid.amplitude=1": ([10, 50], [1.5, 1.5]),
      "trapezoid.period=1, 1.2; trapezoid.amplitude=2": ([10, 50], [2.5, 2.5])}),
    # Over the first varied number, a text before it; one line per method.
    ([METHOD, WIDTH], [["dassl", "10"], ["dassl", "20"], ["euler", "10"], ["euler", "20"]],
     ["3", "4", "5", "6"], "pulse.width",
     {"method=dassl": ([10, 20], [3, 4]), "method=euler": ([10, 20], [5, 6])}),
    # Only the number varies: one line named after the column.
    ([WIDTH], [["30"], ["10"], ["20"]], ["1", "3", "2"], "pulse.width",
     {"trapezoid.y.max": ([10, 20, 30], [3, 2, 1])}),
])
def test_a_summary_column_is_points_with_a_line_per_combination(tmp_path, entries, sets, values, x, lines):
    rows = {index: {"rows": "10", "trapezoid.y.max": value} for index, value in enumerate(values)}
    figure, drawn = study_figure("trapezoid.y.max", VARIABLES, entries, sets, rows, tmp_path)
    axes = figure.axes[0]
    assert drawn == [index for index, value in enumerate(values) if value]
    assert (axes.get_xlabel(), axes.get_ylabel()) == (x, "trapezoid.y.max")
    drawn_lines = {text: (list(line.get_xdata()), list(line.get_ydata()))
                   for text, line in zip(legend_texts(axes), axes.get_lines())}
    assert drawn_lines == lines
    assert {(line.get_marker(), line.get_linestyle()) for line in axes.get_lines()} == {("o", "-")}


ONE_PHASE = "so the stored rows show one phase of each period (aliasing)"


@pytest.mark.parametrize("settings, choice, line", [
    # The example's step, 0.01, is the period of $dummy.
    ([], "$dummy", f"$dummy: the output step 0.01 is a multiple of its period 0.01 in every run, {ONE_PHASE}"),
    ([], "der($dummy).max",
     f"der($dummy): the output step 0.01 is a multiple of its period 0.01 in every run, {ONE_PHASE}"),
    (["--set", "step=0.003"], "$dummy", None),
    ([], "pulse.y", None),
    # The pulse aliases in the Euler loop only: the DAE loop stores its switches.
    (["--set", "method=euler", "--set", "step=0.05", "--set", "pulse.period=0.05,0.03"], "pulse.y",
     f"pulse.y: the output step 0.05 is a multiple of its period 0.05 in runs 0, 2, {ONE_PHASE}"),
    (["--set", "method=dassl", "--set", "step=0.05", "--set", "pulse.period=0.05,0.03"], "pulse.y", None),
    (["--set", "method=euler", "--set", "step=0.05,0.1", "--set", "trapezoid.period=0.025"], "trapezoid.y.max",
     f"trapezoid.y: the output step is a multiple of its period in every run, {ONE_PHASE}"),
])
def test_a_line_says_where_the_output_step_aliases_the_variable(program, short_base, tmp_path, settings,
                                                                choice, line):
    out = tmp_path / "study"
    done = run_study(short_base, out, "--set", "pulse.width=10,20", *settings, "--plot", choice)
    notes = [text for text in done.stderr.splitlines() if text.startswith("study: plot.png")]
    assert notes == ([f"study: plot.png: {line}"] if line else [])
    assert (out / "plot.png").stat().st_size > 1000


@pytest.fixture
def gnuplot_commands(tmp_path, monkeypatch):
    """A gnuplot on PATH that keeps the commands it is given and draws a
    stand-in picture; returns where it keeps them."""
    kept = tmp_path / "commands.gp"
    fake = tmp_path / "bin" / "gnuplot"
    fake.parent.mkdir()
    fake.write_text('#!/bin/sh\nif [ "$1" = "-e" ]; then echo "Available terminal types: pngcairo"; exit 0; fi\n'
                    f'cp "$1" "{kept}" && printf "picture" > plot.png\n')
    fake.chmod(0o755)
    monkeypatch.setenv("PATH", f"{fake.parent}{os.pathsep}{os.environ['PATH']}")
    return kept


def test_plot_script_labels_every_panel_and_draws_lines_on_one_time_axis(program, tmp_path, gnuplot_commands):
    result = tmp_path / "res.plt"
    ran = subprocess.run([program, "-f", EXAMPLE, "-r", result], capture_output=True, text=True, timeout=60)
    assert ran.returncode == 0, ran.stderr
    done = run_script("plot.sh", result, tmp_path / "res.png", "pulse.y", "trapezoid.y", "$dummy", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    commands = gnuplot_commands.read_text().splitlines()
    assert [c for c in commands if c.startswith(("set ylabel", "set xlabel", "set xrange", "plot"))] == [
        "set xlabel 'time'", "set xrange [0:5]",
        "set ylabel 'pulse.y'", "plot 'panel1.dat' using 1:2 with lines linewidth 1.5",
        "set ylabel 'trapezoid.y'", "plot 'panel2.dat' using 1:2 with lines linewidth 1.5",
        "set ylabel '$dummy'", "plot 'panel3.dat' using 1:2 with lines linewidth 1.5"]
    # Fixed margins, so that the panels' left edges line up.
    assert any(c.startswith("set multiplot layout 3,1 margins 0.12,0.98,") for c in commands), commands
    assert done.stderr == (f"plot.sh: $dummy: the output step 0.01 is a multiple of its period 0.01, {ONE_PHASE}\n")


def test_drawing_leaves_the_callers_backend_and_figures_alone(tmp_path):
    script = (
        "import matplotlib; matplotlib.use('svg'); import matplotlib.pyplot as pyplot\n"
        "pyplot.figure()\n"
        "from quenmar_tools.layout import Entry\n"
        "from quenmar_tools.pictures import save_figure, study_figure\n"
        "rows = {0: {'rows': '3', 'x.max': '1.5'}, 1: {'rows': '3', 'x.max': '2.5'}}\n"
        "figure, _ = study_figure('x.max', ['x'], [Entry(20, 'real', 'pulse.width')], [['10'], ['20']], rows, '.')\n"
        f"save_figure(figure, {str(tmp_path / 'p.png')!r})\n"
        "print(matplotlib.get_backend(), pyplot.get_fignums())\n")
    done = subprocess.run(["/usr/bin/python3", "-c", script], capture_output=True, text=True, timeout=60,
                          env={**os.environ, "MPLBACKEND": ""})
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["svg", "[1]"]
    assert (tmp_path / "p.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
