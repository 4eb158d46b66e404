"""Sensitivity analysis: the Saltelli and Morris designs and their estimators
against answers known in closed form (the Ishigami function's published
indices, linear functions, a parameter that does nothing), failed runs left
out, runs whose failures leave nothing to estimate from refused with status
3 and nothing written, and scripts/sensitivity end to end on the model."""

import csv
import math
from pathlib import Path

import numpy as np
import pytest

from conftest import EXAMPLE, complete_runs, run_script, summary_of, with_line
from quenmar_tools import ToolError
from quenmar_tools.estimators import (effect_count, morris_design, morris_effects, saltelli_design, scaled,
                                      sobol_indices, whole_base_rows)

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures"
PI_RANGE = ([-math.pi] * 3, [math.pi] * 3)


def ishigami(points, a=7.0, b=0.1):
    x1, x2, x3 = points.T
    return np.sin(x1) + a * np.sin(x2) ** 2 + b * x3 ** 4 * np.sin(x1)


def ishigami_reference():
    """The indices of tests/fixtures/ishigami.txt: name -> value."""
    values = {}
    for line in (FIXTURES / "ishigami.txt").read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            name, value = line.split()
            values[name] = float(value)
    return values


# ---------------------------------------------------------------------------
# The Saltelli design and the Sobol' indices

# At these N the estimates lie within the tolerance of the published values:
# with the Sobol' base the errors are a few 1e-3 at N = 4096; plain draws
# converge as 1/sqrt(N) and need the wider band at N = 8192.
@pytest.mark.parametrize("base, size, tolerance", [("sobol", 4096, 0.01), ("random", 8192, 0.05)])
def test_ishigami_indices_match_the_published_values(base, size, tolerance):
    reference = ishigami_reference()
    design = saltelli_design(3, size, seed=1, base=base)
    found = sobol_indices(ishigami(scaled(design.points, *PI_RANGE)), 3, seed=0)
    assert (found.groups, found.dropped) == (size, 0)
    for j in range(3):
        for name, value, low, high in ((f"S{j + 1}", found.first[j], found.first_low[j], found.first_high[j]),
                                       (f"ST{j + 1}", found.total[j], found.total_low[j], found.total_high[j])):
            assert value == pytest.approx(reference[name], abs=tolerance), name
            assert low <= value <= high, name


def test_the_bootstrap_intervals_hold_the_true_values_as_often_as_they_say():
    # 40 designs of plain draws at N = 256, 240 intervals: a 95 % interval
    # misses about 12 of them; 29 misses (88 % held) would be five standard
    # deviations of the count away.
    reference = ishigami_reference()
    true = np.array([reference[name] for name in ("S1", "S2", "S3", "ST1", "ST2", "ST3")])
    held = 0
    for seed in range(40):
        design = saltelli_design(3, 256, seed=seed, base="random")
        found = sobol_indices(ishigami(scaled(design.points, *PI_RANGE)), 3, seed=seed)
        low, high = np.r_[found.first_low, found.total_low], np.r_[found.first_high, found.total_high]
        held += np.count_nonzero((low <= true) & (true <= high))
    assert held / 240 >= 0.88


def test_the_design_holds_a_b_and_each_ab_j_by_base_row():
    design = saltelli_design(3, 8, seed=5)
    points = design.points
    assert points.shape == (8 * 5, 3)
    groups = points.reshape(8, 5, 3)
    np.testing.assert_array_equal(groups[:, 0], design.a)
    np.testing.assert_array_equal(groups[:, 1], design.b)
    for j in range(3):
        expected = design.a.copy()
        expected[:, j] = design.b[:, j]
        np.testing.assert_array_equal(groups[:, 2 + j], expected)
    assert np.all((points >= 0) & (points < 1))
    # A and B are not the same points.
    assert not np.allclose(design.a, design.b)


@pytest.mark.parametrize("base", ["sobol", "random"])
def test_the_same_seed_gives_the_same_design(base):
    first = saltelli_design(2, 16, seed=3, base=base).points
    np.testing.assert_array_equal(first, saltelli_design(2, 16, seed=3, base=base).points)
    assert not np.array_equal(first, saltelli_design(2, 16, seed=4, base=base).points)


def test_a_larger_sobol_design_begins_with_the_smaller_one():
    small, large = saltelli_design(2, 16, seed=3).points, saltelli_design(2, 64, seed=3).points
    np.testing.assert_array_equal(large[:len(small)], small)


def test_points_are_scaled_to_each_range():
    np.testing.assert_allclose(scaled(np.array([[0.0, 0.5], [1.0, 0.25]]), [10, -1], [20, 1]),
                               [[10, 0], [20, -0.5]])


@pytest.mark.parametrize("parameters, size, base", [(0, 8, "sobol"), (2, 1, "sobol"), (2, 8, "halton")])
def test_a_design_that_cannot_be_made_is_refused(parameters, size, base):
    with pytest.raises(ValueError):
        saltelli_design(parameters, size, seed=0, base=base)


@pytest.mark.parametrize("failed_runs", [[0], [1], [4], [0, 3], [2, 4]])
def test_a_base_row_with_a_failed_run_is_left_out_whole(failed_runs):
    # Failed runs in group 3 only, whichever of A, B or AB_j they are.
    design = saltelli_design(3, 64, seed=2)
    values = ishigami(scaled(design.points, *PI_RANGE))
    damaged = values.copy()
    damaged[[3 * 5 + run for run in failed_runs]] = np.nan
    found = sobol_indices(damaged, 3, seed=0)
    without = sobol_indices(np.delete(values.reshape(64, 5), 3, axis=0).ravel(), 3, seed=0)
    assert (found.groups, found.dropped) == (63, 1)
    np.testing.assert_array_equal(found.first, without.first)
    np.testing.assert_array_equal(found.total_high, without.total_high)


@pytest.mark.parametrize("values, groups", [
    (np.full(4 * 8, 2.5), 8),  # constant: no variance to share out
    (np.r_[np.full(4 * 7, np.nan), np.arange(4.0)], 1),  # one base row left
])
def test_indices_that_cannot_be_estimated_are_nan(values, groups):
    found = sobol_indices(values, 2)
    assert found.groups == groups
    for array in (found.first, found.first_low, found.total, found.total_high):
        assert np.all(np.isnan(array))


def test_values_that_are_not_whole_groups_are_refused():
    with pytest.raises(ValueError, match="not whole groups"):
        sobol_indices(np.zeros(11), 3)
    with pytest.raises(ValueError, match="not whole groups"):
        whole_base_rows(np.zeros(11), 3)


@pytest.mark.parametrize("failed, whole", [
    ([], 4),
    ([0, 4, 8, 12], 0),  # every A_i
    ([1, 6, 11, 15], 0),  # one run of each base row, a different one in each
    ([3, 7], 2),
    (range(16), 0),
])
def test_the_whole_base_rows_are_those_without_a_failed_run(failed, whole):
    # Two parameters: base rows of 4 runs (A, B, AB_1, AB_2).
    values = np.arange(16.0)
    values[list(failed)] = np.nan
    assert whole_base_rows(values, 2) == whole
    assert sobol_indices(values, 2).groups == whole


@pytest.mark.parametrize("failed, effects", [
    ([], 8),
    ([1, 4, 7, 10], 0),  # the middle point of each trajectory
    ([0, 3, 6, 9], 4),  # the first point: each trajectory keeps its second step
    ([0, 1], 6),
])
def test_the_effects_left_are_the_steps_between_two_runs_that_succeeded(failed, effects):
    # Two parameters, four trajectories of 3 points.
    design = morris_design(2, 4, seed=0)
    values = np.arange(12.0) ** 2
    values[failed] = np.nan
    assert effect_count(values, design) == effects
    assert morris_effects(values, design).effects.sum() == effects
    with pytest.raises(ValueError, match="values for a design of 12 points"):
        effect_count(values[:-1], design)


# ---------------------------------------------------------------------------
# Morris trajectories and elementary effects

def test_each_trajectory_moves_each_parameter_once_on_the_grid():
    design = morris_design(4, 30, seed=7)
    assert design.points.shape == (30 * 5, 4)
    # Points on the four levels 0, 1/3, 2/3, 1.
    np.testing.assert_allclose(design.points * 3, np.round(design.points * 3), atol=1e-12)
    assert np.all((design.points >= 0) & (design.points <= 1))
    for trajectory, moved, steps in zip(design.trajectories, design.moved, design.steps):
        assert sorted(moved) == [0, 1, 2, 3]
        changes = np.diff(trajectory, axis=0)
        for m, j in enumerate(moved):
            assert changes[m, j] == pytest.approx(steps[m])
            assert abs(steps[m]) == pytest.approx(2 / 3)
            assert np.count_nonzero(changes[m]) == 1
    np.testing.assert_array_equal(design.points, morris_design(4, 30, seed=7).points)
    assert not np.array_equal(design.points, morris_design(4, 30, seed=8).points)


def test_a_linear_function_has_its_slopes_as_effects():
    # f = 3 x1 - 2 x2 + 0 x3 on ranges of widths 1, 4 and 10: on the unit
    # cube the slopes are 3, -8 and 0, the same on every trajectory.
    design = morris_design(3, 12, seed=1)
    points = scaled(design.points, [0, -2, 5], [1, 2, 15])
    found = morris_effects(3 * points[:, 0] - 2 * points[:, 1], design)
    np.testing.assert_allclose(found.mu_star, [3, 8, 0], atol=1e-12)
    np.testing.assert_allclose(found.mu, [3, -8, 0], atol=1e-12)
    np.testing.assert_allclose(found.sigma, [0, 0, 0], atol=1e-12)
    np.testing.assert_array_equal(found.effects, [12, 12, 12])


def test_morris_screening_of_ishigami():
    # On the four-level grid, a step of x2 goes between sin^2 = 0 and 3/4,
    # so every effect of x2 is +-(3/4) a / (2/3) = +-7.875. x1's and x3's
    # effects depend on the other's level; averaged over the levels
    # (each equally likely) they are 1.5 (sqrt 3 / 2)(1 + b pi^4 (1 + 1/81) / 2)
    # and 1.5 b (sqrt 3 / 4)(80/81) pi^4. x3 has S1 = 0 yet a large mu*: it
    # acts only with x1, which mu* catches and first-order indices do not.
    design = morris_design(3, 1000, seed=1)
    found = morris_effects(ishigami(scaled(design.points, *PI_RANGE)), design)
    b = 0.1
    expected = [1.5 * math.sqrt(3) / 2 * (1 + b * math.pi ** 4 * (1 + 1 / 81) / 2), 7.875,
                1.5 * b * math.sqrt(3) / 4 * 80 / 81 * math.pi ** 4]
    assert found.mu_star[1] == pytest.approx(7.875, rel=1e-12)
    # Within 10 % of the averages at r = 1000.
    assert found.mu_star[0] == pytest.approx(expected[0], rel=0.1)
    assert found.mu_star[2] == pytest.approx(expected[2], rel=0.1)
    assert found.mu_star[2] > 5


@pytest.mark.parametrize("failed, dropped", [(0, 1), (2, 2), (3, 1)])
def test_effects_that_need_a_failed_run_are_left_out(failed, dropped):
    # Point 0 and 3 of a trajectory of 3 parameters end one step, the others two.
    design = morris_design(3, 5, seed=4)
    values = np.arange(20.0) ** 2
    values[4 + failed] = np.nan  # trajectory 1
    found = morris_effects(values, design)
    assert found.dropped == dropped
    assert found.effects.sum() == 15 - dropped
    assert np.isfinite(found.mu_star).all()


@pytest.mark.parametrize("parameters, trajectories, levels", [(0, 4, 4), (2, 0, 4), (2, 4, 3), (2, 4, 0)])
def test_a_morris_design_that_cannot_be_made_is_refused(parameters, trajectories, levels):
    with pytest.raises(ValueError):
        morris_design(parameters, trajectories, seed=0, levels=levels)


# ---------------------------------------------------------------------------
# scripts/sensitivity on the model

# trapezoid.y.max is the trapezoid's top, amplitude + offset; the pulse's
# parameters do not touch it. With amplitude on 1~3 and offset on 0~1 (their
# variances 1/3 and 1/12), S1 = ST = 0.8 and 0.2.
MODEL_RANGES = ["trapezoid.amplitude=1~3", "trapezoid.offset=0~1", "pulse.width=20~80", "pulse.period=0.5~1.5"]
PARAMETERS = [setting.split("=")[0] for setting in MODEL_RANGES]


@pytest.fixture
def trapezoid_base(tmp_path):
    """The example with a stop time of 1.5: the trapezoid's first period,
    runs of a few milliseconds."""
    path = tmp_path / "base.txt"
    path.write_text(with_line(EXAMPLE.read_text(), 2, "1.5"))
    return path


def sensitivity_script(base, out, *arguments, program=None):
    return run_script("sensitivity", base, "--out", out, *[word for setting in MODEL_RANGES
                                                           for word in ("--set", setting)], *arguments,
                      *(["--program", program] if program else []))


def read_table(out):
    with open(Path(out) / "sensitivity.csv", newline="") as file:
        return {(row["parameter"], row["column"]): row for row in csv.DictReader(file)}


def test_sobol_indices_of_the_trapezoid_top(program, trapezoid_base, tmp_path):
    out = tmp_path / "sensitivity"
    done = sensitivity_script(trapezoid_base, out, "--of", "trapezoid.y.max", "--of", "pulse.T_width.max",
                              "--runs", "32", "--jobs", "4")
    assert done.returncode == 0, done.stderr
    assert "warning" not in done.stderr
    table = read_table(out)
    assert len(table) == 8
    for name in ("pulse.width", "pulse.period"):
        # Runs that differ in the pulse only have the same top but for the
        # last bits (the pulse's events move the integrator's steps): 0
        # within 1e-12.
        row = table[(name, "trapezoid.y.max")]
        for column in ("S1", "S1_low", "S1_high", "ST", "ST_low", "ST_high"):
            assert abs(float(row[column])) <= 1e-12, (name, column)
    # Within 0.15 of the true 0.8 and 0.2 at N = 32.
    for name, share in (("trapezoid.amplitude", 0.8), ("trapezoid.offset", 0.2)):
        row = table[(name, "trapezoid.y.max")]
        assert float(row["S1"]) == pytest.approx(share, abs=0.15) and float(row["ST"]) == pytest.approx(share, abs=0.15)
        assert float(row["ST_low"]) <= float(row["ST"]) <= float(row["ST_high"])
    # The pulse's high time depends on the pulse only.
    for name in ("trapezoid.amplitude", "trapezoid.offset"):
        assert abs(float(table[(name, "pulse.T_width.max")]["ST"])) <= 1e-12

    # Every run is a study run: N (k + 2) of them in the summary.
    assert len(summary_of(out)) == 32 * 6
    assert (out / "study.json").is_file() and complete_runs(out) == list(range(32 * 6))
    assert (out / "sensitivity.png").read_bytes().startswith(b"\x89PNG")
    lines = done.stdout.splitlines()
    assert lines[0].split()[:3] == ["column", "parameter", "S1"]
    assert sum(1 for line in lines if line.startswith("trapezoid.y.max ")) == 4


def test_morris_effects_of_the_trapezoid_top_from_python(program, trapezoid_base, tmp_path):
    # Imported by its name first, the module is what the package's attribute
    # gives; it is called as the function all the same.
    import quenmar_tools
    import quenmar_tools.sensitivity  # noqa: F401

    # Each step of amplitude moves the top by 2/3 of its range of 2, of offset
    # by 2/3 of 1: the effects are 2 and 1 on every trajectory, 0 for the pulse.
    ranges = dict(setting.split("=") for setting in MODEL_RANGES)
    table = quenmar_tools.sensitivity(trapezoid_base, ranges, ["trapezoid.y.max"], runs=6, method="morris",
                                      jobs=4, out=tmp_path / "morris", progress=False)
    assert list(table.columns) == ["parameter", "column", "mu_star", "sigma", "mu"]
    assert list(table["parameter"]) == PARAMETERS
    np.testing.assert_allclose(table["mu_star"], [2, 1, 0, 0], atol=1e-12)
    np.testing.assert_allclose(table["mu"], [2, 1, 0, 0], atol=1e-12)
    np.testing.assert_allclose(table["sigma"], [0, 0, 0, 0], atol=1e-12)
    # What the command writes is what the function returns.
    written = read_table(tmp_path / "morris")
    for _, row in table.iterrows():
        assert float(written[(row["parameter"], "trapezoid.y.max")]["mu_star"]) == row["mu_star"]
    assert len(summary_of(tmp_path / "morris")) == 6 * 5


def test_a_sensitivity_study_resumes_without_running_again(program, trapezoid_base, tmp_path):
    out = tmp_path / "sensitivity"
    arguments = ["--of", "trapezoid.y.max", "--runs", "4", "--method", "morris", "--seed", "3"]
    first = sensitivity_script(trapezoid_base, out, *arguments)
    assert first.returncode == 0, first.stderr
    journal = (out / "runs.csv").read_bytes()
    table = (out / "sensitivity.csv").read_bytes()
    again = sensitivity_script(trapezoid_base, out, *arguments)
    assert again.returncode == 0, again.stderr
    assert again.stdout == first.stdout and (out / "sensitivity.csv").read_bytes() == table
    # No run was run again: the journal holds the same lines, none added.
    assert complete_runs(out) == list(range(4 * 5))
    assert (out / "runs.csv").read_bytes() == journal


def failing_program(folder, real):
    """A program beside the real layout that fails (status 1) every run whose
    pulse.width (line 20) begins with 3, and runs the others."""
    folder.mkdir()
    (folder / "Quenmar_layout").symlink_to(real.parent / "Quenmar_layout")
    path = folder / "Quenmar"
    path.write_text(f'#!/bin/sh\ncase "$(sed -n 20p init.txt)" in 3*) exit 1 ;; esac\nexec {real} "$@"\n')
    path.chmod(0o755)
    return path


def test_failed_runs_are_left_out_with_their_base_rows(program, trapezoid_base, tmp_path):
    failing = failing_program(tmp_path / "fake", program)
    out = tmp_path / "sensitivity"
    done = sensitivity_script(trapezoid_base, out, "--of", "trapezoid.y.max", "--runs", "16", program=failing)
    assert done.returncode == 0, done.stderr
    rows = summary_of(out)
    failed = [int(row["run"]) for row in rows if row["status"] != "0"]
    groups = {run // 6 for run in failed}
    assert failed and len(groups) < 16
    assert f"warning: {len(failed)} of 96 runs failed" in done.stderr
    assert f"the {len(groups)} of 16 base rows that hold them are left out whole" in done.stderr
    # The indices come from the other base rows: the pulse's still exactly 0.
    table = read_table(out)
    assert abs(float(table[("pulse.width", "trapezoid.y.max")]["ST"])) <= 1e-12
    assert 0 < float(table[("trapezoid.amplitude", "trapezoid.y.max")]["ST"]) <= 1.2


def test_a_sobol_base_off_a_power_of_two_is_warned_about(program, trapezoid_base, tmp_path):
    done = run_script("sensitivity", trapezoid_base, "--out", tmp_path / "s", "--set", "trapezoid.offset=0~1",
                      "--of", "trapezoid.y.max", "--runs", "24")
    assert done.returncode == 0, done.stderr
    assert "warning: --runs 24 is not a power of two" in done.stderr and "the nearest is 32" in done.stderr


@pytest.mark.parametrize("arguments, message", [
    (["--set", "pulse.widht=1~2", "--of", "trapezoid.y.max"], "unknown init-file entry 'pulse.widht'"),
    (["--set", "pulse.width=2~1", "--of", "trapezoid.y.max"], "LOW must be below HIGH"),
    (["--set", "pulse.width=2~2", "--of", "trapezoid.y.max"], "LOW must be below HIGH"),
    (["--set", "pulse.width=2", "--of", "trapezoid.y.max"], "give a range LOW~HIGH"),
    (["--set", "pulse.width=a~2", "--of", "trapezoid.y.max"], "is not a number"),
    (["--set", "method=a~b", "--of", "trapezoid.y.max"], "method is a string line"),
    (["--set", "pulse.width=1~2", "--set", "pulse.width=3~4", "--of", "trapezoid.y.max"], "given twice"),
    (["--set", "pulse.width", "--of", "trapezoid.y.max"], "is not NAME=LOW~HIGH"),
    (["--of", "trapezoid.y.max"], "nothing to vary"),
    (["--set", "pulse.width=1~2"], "no result to analyse"),
    (["--set", "pulse.width=1~2", "--of", "trapezoid.y.top"], "'trapezoid.y.top' is not a summary column"),
    (["--set", "pulse.width=1~2", "--of", "rows", "--of", "rows"], "named twice"),
    (["--set", "pulse.width=1~2", "--of", "rows", "--runs", "1"], "--runs 1: give at least 2"),
    (["--set", "pulse.width=1~2", "--of", "rows", "--runs", "50000"], "more than the 100000 a study takes"),
    (["--set", "pulse.width=1~2", "--of", "rows", "--method", "fast"], "invalid choice: 'fast'"),
    (["--set", "pulse.width=1~2", "--of", "rows", "--jobs", "0"], "--jobs 0"),
    (["--set", "pulse.width=1~2", "--of", "rows", "--tls-cert", "cert.pem"], "go together"),
    (["--set", "pulse.width=1~2", "--of", "rows", "--scheduler", "tls://127.0.0.1:1"], "needs --tls-ca-file"),
])
def test_bad_input_is_refused_in_one_line_before_anything_is_written(program, trapezoid_base, tmp_path,
                                                                     arguments, message):
    out = tmp_path / "sensitivity"
    done = run_script("sensitivity", trapezoid_base, "--out", out, *arguments)
    assert done.returncode == 2, done.stderr
    assert done.stderr.count("\n") == 1 and message in done.stderr, done.stderr
    assert done.stdout == "" and not out.exists()


def test_a_folder_of_another_study_is_refused_unless_forced(program, trapezoid_base, tmp_path):
    out = tmp_path / "sensitivity"
    arguments = ["--of", "trapezoid.y.max", "--runs", "2", "--method", "morris"]
    assert sensitivity_script(trapezoid_base, out, *arguments).returncode == 0
    table = (out / "sensitivity.csv").read_bytes()
    other = ["--set", "trapezoid.rising=0.1~0.3", *arguments]
    refused = run_script("sensitivity", trapezoid_base, "--out", out, *other)
    assert refused.returncode == 2 and refused.stderr.count("\n") == 1 and "holds another study" in refused.stderr
    assert (out / "sensitivity.csv").read_bytes() == table
    forced = run_script("sensitivity", trapezoid_base, "--out", out, *other, "--force")
    assert forced.returncode == 0, forced.stderr
    assert list(read_table(out)) == [("trapezoid.rising", "trapezoid.y.max")]
    assert len(summary_of(out)) == 2 * 2


@pytest.mark.parametrize("kind, low, high, units, texts", [
    ("real", 1.0, 3.0, [0.0, 0.25, 1.0], ["1.0", "1.5", "3.0"]),
    ("real", -1.0, 1.0, [-0.5, 1.5], ["-1.0", "1.0"]),  # kept within the range
    # Each whole number LOW to HIGH for a third of the interval.
    ("integer", 1.0, 3.0, [0.0, 0.33, 0.34, 0.66, 0.67, 0.999, 1.0], ["1", "1", "2", "2", "3", "3", "3"]),
])
def test_a_point_of_the_unit_interval_is_a_value_of_the_range(kind, low, high, units, texts):
    from quenmar_tools.layout import Entry
    from quenmar_tools.ranges import Range

    varied = Range(Entry(20, kind, "x"), low, high)
    assert [varied.text_at(unit) for unit in units] == texts


# ---------------------------------------------------------------------------
# Failures that leave nothing to estimate from

# A pulse.period of about 1e-300 gives more sampling events than a result
# holds: the program refuses every such run (status 1, with its message),
# while the base, of period 1, passes the check before the runs.
REFUSED_PERIODS = "pulse.period=1e-300~2e-300"


def messages(stderr):
    """The lines of standard error other than the progress bar's."""
    return [line for line in stderr.replace("\r", "\n").splitlines() if line.strip() and "%|" not in line]


def assert_no_estimate(done, out, text):
    """Status 3, one line that says where to look, and no table or picture."""
    assert done.returncode == 3, done.stderr
    [line] = messages(done.stderr)
    assert line.startswith("sensitivity: no estimate: ") and text in line, line
    assert f"see {out / 'summary.csv'} for each run's message; the first failed run, " in line, line
    assert done.stdout == ""
    assert not (out / "sensitivity.csv").exists() and not (out / "sensitivity.png").exists()
    assert (out / "summary.csv").is_file()


@pytest.mark.parametrize("method, runs, count", [("sobol", 4, 12), ("morris", 3, 6)])
def test_a_study_whose_every_run_failed_has_no_estimate(program, trapezoid_base, tmp_path, method, runs, count):
    out = tmp_path / "sensitivity"
    done = run_script("sensitivity", trapezoid_base, "--out", out, "--set", REFUSED_PERIODS, "--of",
                      "trapezoid.y.max", "--method", method, "--runs", str(runs))
    assert_no_estimate(done, out, f"all {count} runs failed; ")
    # The first failed run, its folder and the program's own message.
    assert "the first failed run, 0: Error, pulse.period = " in done.stderr
    assert "more than the result can hold" in done.stderr
    assert len(summary_of(out)) == count


def program_failing_on(folder, real, lines, failing):
    """A program beside the real layout that fails (status 1, with a
    message) the runs whose first words on the init file's lines are one of
    failing (a tuple of texts per run, one per line), and runs the others."""
    folder.mkdir()
    (folder / "Quenmar_layout").symlink_to(real.parent / "Quenmar_layout")
    words = " ".join(f"$(sed -n {number}p init.txt | cut -d ' ' -f 1)" for number in lines)
    cases = "|".join(f'"{" ".join(texts)}"' for texts in sorted(failing))
    path = folder / "Quenmar"
    path.write_text(f'#!/bin/sh\ncase "{words}" in\n  {cases}) echo "Error, a refused run" >&2; exit 1 ;;\n'
                    f'esac\nexec {real} "$@"\n')
    path.chmod(0o755)
    return path


# The varied lines of the tests below: pulse.width (line 20) on 20~80 and
# trapezoid.offset (line 30) on 0~1.
VARIED = {"pulse.width": (20, 20.0, 80.0), "trapezoid.offset": (30, 0.0, 1.0)}


def texts_of(points):
    """The init-file texts of design points, one tuple per point."""
    from quenmar_tools.layout import Entry
    from quenmar_tools.ranges import Range

    ranges = [Range(Entry(number, "real", name), low, high) for name, (number, low, high) in VARIED.items()]
    return [tuple(item.text_at(u) for item, u in zip(ranges, point)) for point in points]


def varied_script(base, out, *arguments, program):
    return run_script("sensitivity", base, "--out", out, "--set", "pulse.width=20~80", "--set",
                      "trapezoid.offset=0~1", "--of", "trapezoid.y.max", *arguments, "--program", program)


@pytest.mark.parametrize("kept, status", [(0, 3), (1, 3), (2, 0)])
def test_a_sobol_study_needs_two_base_rows_whose_runs_all_succeeded(program, trapezoid_base, tmp_path, kept,
                                                                    status):
    # The A point of every base row but the first `kept` fails; B and each
    # AB_j succeed (no A point is one of them).
    design = saltelli_design(2, 8, seed=0)
    points = texts_of(design.points)
    failing = set(texts_of(design.a[kept:]))
    failed = [run for run, texts in enumerate(points) if texts in failing]
    assert failed == [4 * row for row in range(kept, 8)]
    out = tmp_path / "sensitivity"
    done = varied_script(trapezoid_base, out, "--runs", "8",
                         program=program_failing_on(tmp_path / "fake", program, [20, 30], failing))
    if status == 0:
        assert done.returncode == 0, done.stderr
        assert f"warning: {len(failed)} of 32 runs failed" in done.stderr
        assert len(read_table(out)) == 2
        return
    left = "none is left" if kept == 0 else f"only {kept} is left"
    assert_no_estimate(done, out, f"{len(failed)} of 32 runs failed, and the indices need 2 base rows whose runs "
                                  f"all succeeded (A, B and each AB_j): of the 8, {left}; ")
    assert f"the first failed run, {failed[0]}: Error, a refused run" \
        in done.stderr


def test_a_morris_study_whose_every_effect_lost_a_run_has_no_estimate(program, trapezoid_base, tmp_path):
    # The middle point of each trajectory fails, its first and last succeed.
    design = morris_design(2, 4, seed=0)
    points = texts_of(design.points)
    failing = set(texts_of(design.trajectories[:, 1]))
    failed = [run for run, texts in enumerate(points) if texts in failing]
    assert len(failed) < len(points)
    out = tmp_path / "sensitivity"
    done = varied_script(trapezoid_base, out, "--method", "morris", "--runs", "4",
                         program=program_failing_on(tmp_path / "fake", program, [20, 30], failing))
    assert_no_estimate(done, out, f"{len(failed)} of 12 runs failed, and every elementary effect needs one of them")


def test_an_earlier_table_goes_when_a_forced_study_has_no_estimate(program, trapezoid_base, tmp_path):
    out = tmp_path / "sensitivity"
    arguments = ["--of", "trapezoid.y.max", "--runs", "2", "--method", "morris"]
    assert run_script("sensitivity", trapezoid_base, "--out", out, "--set", "pulse.period=0.5~1.5",
                      *arguments).returncode == 0
    assert (out / "sensitivity.csv").is_file() and (out / "sensitivity.png").is_file()
    done = run_script("sensitivity", trapezoid_base, "--out", out, "--set", REFUSED_PERIODS, *arguments, "--force")
    assert_no_estimate(done, out, "all 4 runs failed; ")


@pytest.mark.parametrize("folder", ["given", "temporary"])
def test_from_python_no_estimate_raises_status_3(program, trapezoid_base, tmp_path, folder):
    import quenmar_tools

    out = tmp_path / "sensitivity" if folder == "given" else None
    with pytest.raises(ToolError) as refusal:
        quenmar_tools.sensitivity(trapezoid_base, {"pulse.period": (1e-300, 2e-300)}, ["trapezoid.y.max"], runs=2,
                                  out=out, progress=False)
    assert refusal.value.status == 3
    text = str(refusal.value)
    assert text.startswith("no estimate: all 6 runs failed; ") and "\n" not in text
    if out is None:
        # The temporary folder is gone: the message itself is given.
        assert "; the first failed run, 0: Error, pulse.period = " in text
    else:
        assert f"see {out / 'summary.csv'} for each run's message" in text
        assert not (out / "sensitivity.csv").exists() and not (out / "sensitivity.png").exists()
