"""What a notebook user calls around one run: parameters() lists every line
of an init file with its value and comment, plot() draws a run in the look
of the study pictures without touching the caller's matplotlib state."""

import os
import subprocess

import pytest

from conftest import EXAMPLE, with_line
from quenmar_tools import parameters, plot, simulate


def test_the_parameters_are_every_line_with_its_value_and_comment(program, tmp_path):
    layout = subprocess.run([str(program.parent / "Quenmar_layout")], capture_output=True, text=True,
                            timeout=60).stdout.split("\n")
    example = parameters()
    assert [f"{row.line} {row.kind} {row.name}" for row in example.itertuples()] == [line for line in layout if line]
    rows = example.set_index("name")
    assert rows.loc["pulse.width", "value"] == 50.0 and rows.loc["nx", "value"] == 1
    assert rows.loc["method", "value"] == "dassl"
    assert rows.loc["pulse.width", "comment"] == "pulse.width, width of the pulse in percent of the period"
    # A given init file's own values.
    path = tmp_path / "base.txt"
    path.write_text(with_line(EXAMPLE.read_text(), 20, "33.5"))
    assert parameters(path).set_index("name").loc["pulse.width", "value"] == 33.5


def test_a_run_is_drawn_a_panel_per_variable(engine, tmp_path):
    result = simulate(settings={"pulse.width": 30})
    figure = plot(result, ["pulse.y", "trapezoid.y"], title="width 30")
    assert [axes.get_ylabel() for axes in figure.axes] == ["pulse.y", "trapezoid.y"]
    assert figure.axes[0].get_title() == "width 30" and figure.axes[1].get_xlabel() == "time"
    assert tuple(figure.get_size_inches() * figure.dpi) == (1000, 600)
    line = figure.axes[0].get_lines()[0]
    assert list(line.get_xdata()) == list(result["time"]) and line.get_marker() in ("None", None, "")
    # By default every variable but the dummy state.
    assert [axes.get_ylabel() for axes in plot(result).axes] == [
        name for name in result.variables if name not in ("$dummy", "der($dummy)")]
    with pytest.raises(KeyError, match=r"nearest: pulse\.y"):
        plot(result, "pulse.yy")


def test_plot_leaves_the_callers_backend_and_figures_alone(engine):
    script = ("import matplotlib; matplotlib.use('svg'); import matplotlib.pyplot as pyplot\n"
              "import quenmar_tools\n"
              "quenmar_tools.plot(quenmar_tools.simulate(settings={'stop': 0.5})).savefig('p.png')\n"
              "print(matplotlib.get_backend(), pyplot.get_fignums())\n")
    done = subprocess.run(["/usr/bin/python3", "-c", script], capture_output=True, text=True, timeout=60,
                          env={**os.environ, "MPLBACKEND": ""}, cwd=os.environ.get("TMPDIR", "/tmp"))
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["svg", "[]"]
