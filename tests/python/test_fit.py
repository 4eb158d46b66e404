"""Calibration: the measurement reader and its refusals, the objective's
interpolation of a result at the measured times (events included), and
scripts/fit end to end on the model."""

import csv
import json
import os
import signal
import subprocess

import numpy as np
import pytest

from conftest import EXAMPLE, SCRIPTS, complete_runs, run_script, session_processes, wait_for, with_line
from quenmar_tools import ToolError
from quenmar_tools.calibration import measured_columns, read_measurement
from quenmar_tools.results import Result, read_result

VARIABLES = ["pulse.y", "trapezoid.y"]


# ---------------------------------------------------------------------------
# The objective

def value_at(times, values, at):
    """A column's values at the times, as a fit reads a run at the measured
    times (its NAME.at(T) summaries)."""
    found = Result(["time", "x"], {"time": times, "x": values}).summaries(*(f"x.at({time!r})" for time in at))
    if None in found.values():
        raise ValueError("a measured time lies outside the result's span")
    return np.array(list(found.values()))


# A result with an event at t = 1: two rows there, 5 before it and 10 after.
EVENT_TIMES = np.array([0.0, 0.5, 1.0, 1.0, 2.0])
EVENT_VALUES = np.array([0.0, 2.5, 5.0, 10.0, 20.0])


@pytest.mark.parametrize("at, expected", [
    (0.0, 0.0),  # the first row
    (0.25, 1.25),  # between rows
    (0.75, 3.75),  # towards an event: from the value before it
    (1.0, 10.0),  # at the event: the value after it
    (1.5, 15.0),  # past the event: from the value after it
    (2.0, 20.0),  # the last row
])
def test_the_result_is_interpolated_with_the_value_after_an_event(at, expected):
    assert value_at(EVENT_TIMES, EVENT_VALUES, np.array([at]))[0] == pytest.approx(expected)


def test_an_event_of_several_rows_takes_the_last():
    times, values = np.array([0.0, 1.0, 1.0, 1.0, 2.0]), np.array([0.0, 1.0, 2.0, 3.0, 4.0])
    np.testing.assert_allclose(value_at(times, values, np.array([1.0, 1.5])), [3.0, 3.5])


@pytest.mark.parametrize("at", [-0.1, 2.1])
def test_a_time_outside_the_result_is_refused(at):
    with pytest.raises(ValueError, match="outside the result's span"):
        value_at(EVENT_TIMES, EVENT_VALUES, np.array([0.5, at]))


def test_the_residuals_are_every_measured_variable_at_every_measured_time():
    import pandas
    result = Result(["time", "pulse.y", "trapezoid.y"],
                    {"time": EVENT_TIMES, "pulse.y": EVENT_VALUES, "trapezoid.y": -EVENT_VALUES})
    measurement = pandas.DataFrame({"time": [0.25, 1.0], "trapezoid.y": [-1.0, -10.0], "pulse.y": [1.25, 12.0]})
    columns = measured_columns(measurement)
    assert columns == ["trapezoid.y.at(0.25)", "trapezoid.y.at(1.0)", "pulse.y.at(0.25)", "pulse.y.at(1.0)"]
    # Model minus measurement: trapezoid.y -0.25, 0; pulse.y 0, -2.
    measured = [-1.0, -10.0, 1.25, 12.0]
    residuals = np.array(list(result.summaries(*columns).values())) - measured
    np.testing.assert_allclose(residuals, [-0.25, 0.0, 0.0, -2.0])


# ---------------------------------------------------------------------------
# The measurement

def test_a_measurement_is_read_time_first(tmp_path):
    path = tmp_path / "measured.csv"
    path.write_text("\ufefftrapezoid.y, time\n0.5,0\n\n1.5e0, 0.25\n2,1\n", encoding="utf-8")
    frame = read_measurement(path, VARIABLES)
    assert list(frame.columns) == ["time", "trapezoid.y"]
    np.testing.assert_array_equal(frame["time"], [0, 0.25, 1])
    np.testing.assert_array_equal(frame["trapezoid.y"], [0.5, 1.5, 2])


@pytest.mark.parametrize("text, message", [
    ("pulse.y\n1\n", "no 'time' column"),
    ("time,pulse.z\n0,1\n", "'pulse.z' is not a variable of the result; its variables: pulse.y, trapezoid.y"),
    ("time,pulse.y,pulse.y\n0,1,1\n", "a name appears twice"),
    ("time\n0\n", "no measured variable"),
    ("time,pulse.y\n", "no measured rows"),
    ("", "no header line"),
    ("time,pulse.y\n0,1\n0,2\n", "the times must increase strictly; row 3 holds 0 after 0"),
    ("time,pulse.y\n0,1\n1,2\n0.5,2\n", "the times must increase strictly; row 4 holds 0.5 after 1"),
    ("time,pulse.y\n0,1\n1\n", "row 3 holds 1 values, the header 2 names"),
    ("time,pulse.y\n0,nan\n", "row 2, pulse.y: 'nan' is not a finite number"),
    ("time,pulse.y\ninf,1\n", "row 2, time: 'inf' is not a finite number"),
    ("time,pulse.y\n0,\n", "row 2, pulse.y: '' is not a finite number"),
    ("time,pulse.y\n0,high\n", "'high' is not a finite number"),
])
def test_a_measurement_that_cannot_be_used_is_refused(tmp_path, text, message):
    path = tmp_path / "measured.csv"
    path.write_text(text)
    with pytest.raises(ToolError, match=message.replace("(", r"\(").replace(")", r"\)")) as refused:
        read_measurement(path, VARIABLES)
    assert refused.value.status == 2
    assert "\n" not in str(refused.value)


@pytest.mark.parametrize("kind, status", [("missing", 1), ("binary", 2)])
def test_an_unreadable_measurement_is_refused(tmp_path, kind, status):
    path = tmp_path / "measured.csv"
    if kind == "binary":
        path.write_bytes(b"time,pulse.y\n\xff\xfe,1\n")
    with pytest.raises(ToolError) as refused:
        read_measurement(path, VARIABLES)
    assert refused.value.status == status


# ---------------------------------------------------------------------------
# scripts/fit on the model

# The measurement: the program's own trapezoid.y for these values, every
# 0.05 s over the first period, plus noise of standard deviation 0.01
# (seed 1). A fit finds them back within TOLERANCE: with 31 points and that
# noise the least-squares values scatter by about 0.005.
TRUE_VALUES = {"trapezoid.amplitude": 2.5, "trapezoid.offset": 0.3}
TOLERANCE = 0.02
VARY = ["--vary", "trapezoid.amplitude=1~4", "--vary", "trapezoid.offset=0~1"]


@pytest.fixture(scope="module")
def trapezoid_base(tmp_path_factory):
    """The example with a stop time of 1.5: the trapezoid's first period."""
    path = tmp_path_factory.mktemp("base") / "base.txt"
    path.write_text(with_line(EXAMPLE.read_text(), 2, "1.5"))
    return path


@pytest.fixture(scope="module")
def measured(program, trapezoid_base, tmp_path_factory):
    folder = tmp_path_factory.mktemp("measured")
    settings = [word for name, value in TRUE_VALUES.items() for word in ("-set", f"{name}={value}")]
    subprocess.run([str(program), "-f", str(trapezoid_base), "-r", str(folder / "result.plt"), *settings],
                   check=True, capture_output=True)
    result = read_result(folder / "result.plt")
    times = np.round(np.arange(0, 1.5 + 1e-9, 0.05), 10)
    noise = np.random.default_rng(1).normal(0, 0.01, len(times))
    values = value_at(result["time"], result["trapezoid.y"], times) + noise
    path = folder / "measured.csv"
    path.write_text("time,trapezoid.y\n" + "".join(f"{t!r},{y!r}\n" for t, y in zip(times, values)))
    return path


def fit_script(base, data, out, *arguments):
    return run_script("fit", base, "--data", data, *VARY, "--out", out, *arguments)


def check_found(parameters):
    for name, value in TRUE_VALUES.items():
        assert parameters[name] == pytest.approx(value, abs=TOLERANCE), name


@pytest.mark.parametrize("method", ["least-squares", "nelder-mead"])
def test_a_fit_finds_the_values_the_measurement_was_made_with(program, trapezoid_base, measured, tmp_path, method):
    out = tmp_path / "fit"
    done = fit_script(trapezoid_base, measured, out, "--method", method, "--jobs", "3")
    assert done.returncode == 0, done.stderr
    found = json.loads((out / "fit.json").read_text())
    check_found(found["parameters"])
    assert found["method"] == method and found["message"]
    evaluations = list(csv.DictReader(open(out / "fit.csv")))
    assert len(evaluations) == found["runs"] and complete_runs(out) == list(range(found["runs"]))
    assert [int(row["run"]) for row in evaluations] == list(range(found["runs"]))
    best = evaluations[found["run"]]
    assert float(best["objective"]) == found["objective"] == min(float(row["objective"]) for row in evaluations)
    # The objective is the noise's sum of squares, about 31 x 1e-4.
    assert found["objective"] < 31 * 1e-4 * 2
    assert (out / "fit.png").read_bytes().startswith(b"\x89PNG")
    assert "trapezoid.amplitude" in done.stdout and f"after {found['runs']} runs" in done.stdout


def test_a_fit_on_a_cluster_from_python(program, trapezoid_base, measured, tmp_path, local_cluster):
    import quenmar_tools

    found = quenmar_tools.fit(trapezoid_base, measured, {"trapezoid.amplitude": "1~4", "trapezoid.offset": (0, 1)},
                              scheduler=local_cluster, out=tmp_path / "fit", progress=False)
    check_found(found.parameters)
    assert found.runs == len(found.evaluations) and complete_runs(tmp_path / "fit") == list(range(found.runs))
    assert found.evaluations["objective"].min() == found.objective
    assert json.loads((tmp_path / "fit" / "fit.json").read_text())["parameters"] == found.parameters


@pytest.mark.parametrize("method, stop", [("least-squares", "stopped at --max-runs 12: the next step needs more runs"),
                                          ("nelder-mead", "Maximum number of function evaluations has been exceeded")])
def test_a_fit_again_takes_over_its_runs(program, trapezoid_base, measured, tmp_path, method, stop):
    out = tmp_path / "fit"
    first = fit_script(trapezoid_base, measured, out, "--method", method, "--max-runs", "12")
    assert first.returncode == 0, first.stderr
    journal = (out / "runs.csv").read_bytes()
    found = (out / "fit.json").read_text()
    assert len(complete_runs(out)) == json.loads(found)["runs"] <= 12
    assert stop in json.loads(found)["message"]
    again = fit_script(trapezoid_base, measured, out, "--method", method, "--max-runs", "12")
    assert again.returncode == 0, again.stderr
    assert (out / "fit.json").read_text() == found and again.stdout == first.stdout
    # No run was run again: the journal is as it was.
    assert (out / "runs.csv").read_bytes() == journal


def test_a_fit_starts_where_it_is_told(program, trapezoid_base, measured, tmp_path):
    out = tmp_path / "fit"
    done = fit_script(trapezoid_base, measured, out, "--start", "trapezoid.offset=0.9", "--max-runs", "1")
    assert done.returncode == 0, done.stderr
    row = next(csv.DictReader(open(out / "fit.csv")))
    assert (float(row["trapezoid.amplitude"]), float(row["trapezoid.offset"])) == (2.0, 0.9)


def data_file(tmp_path, text):
    path = tmp_path / "bad.csv"
    path.write_text(text)
    return path


@pytest.mark.parametrize("arguments, data, message", [
    (["--vary", "trapezoid.amplitud=1~4"], None, "unknown init-file entry 'trapezoid.amplitud'"),
    (["--vary", "trapezoid.amplitude=4~1"], None, "LOW must be below HIGH"),
    (["--vary", "trapezoid.amplitude=4~4"], None, "LOW must be below HIGH"),
    (["--vary", "nx=1~4"], None, "nx is an integer line"),
    ([], None, "nothing to vary"),
    (["--vary", "trapezoid.amplitude=3~4"], None, "the base's value 2.0 lies outside its range 3~4; give --start"),
    (["--vary", "trapezoid.amplitude=1~4", "--start", "trapezoid.amplitude=5"], None, "lies outside its range 1~4"),
    (["--vary", "trapezoid.amplitude=1~4", "--start", "trapezoid.offset=0"], None, "trapezoid.offset is not varied"),
    (["--vary", "trapezoid.amplitude=1~4", "--max-runs", "0"], None, "--max-runs 0"),
    (["--vary", "trapezoid.amplitude=1~4", "--method", "newton"], None, "invalid choice: 'newton'"),
    (["--vary", "trapezoid.amplitude=1~4"], "trapezoid.y\n1\n", "no 'time' column"),
    (["--vary", "trapezoid.amplitude=1~4"], "time,trapezoid.z\n0,1\n", "'trapezoid.z' is not a variable"),
    (["--vary", "trapezoid.amplitude=1~4"], "time,trapezoid.y\n0,1\n0,1\n", "the times must increase strictly"),
    (["--vary", "trapezoid.amplitude=1~4"], "time,trapezoid.y\n1,1\n2,1\n", "the measured times 1 to 2 go beyond"),
    (["--vary", "trapezoid.amplitude=1~4", "--jobs", "0"], None, "--jobs 0"),
    (["--vary", "trapezoid.amplitude=1~4", "--tls-ca-file", "a", "--tls-cert", "b", "--tls-key", "c"], None,
     "security settings go with a Dask scheduler"),
    (["--vary", "trapezoid.amplitude=1~4", "--target", "trapezoid.yy.max=2"], None,
     "no variable trapezoid.yy (nearest: trapezoid.y)"),
    (["--vary", "trapezoid.amplitude=1~4", "--target", "trapezoid.y.max=high"], None,
     "--target trapezoid.y.max=high: give a finite number"),
    (["--vary", "trapezoid.amplitude=1~4", "--target", "trapezoid.y.max"], None,
     "--target 'trapezoid.y.max' is not SUMMARY=VALUE"),
])
def test_bad_input_is_refused_in_one_line_before_anything_is_written(program, trapezoid_base, measured, tmp_path,
                                                                     arguments, data, message):
    out = tmp_path / "fit"
    data = measured if data is None else data_file(tmp_path, data)
    done = run_script("fit", trapezoid_base, "--data", data, *arguments, "--out", out)
    assert done.returncode == 2, done.stderr
    assert done.stderr.count("\n") == 1 and message in done.stderr, done.stderr
    assert done.stdout == "" and not out.exists()


def test_a_study_folder_is_refused_and_left_as_it_is(program, trapezoid_base, measured, tmp_path):
    out = tmp_path / "study"
    assert run_script("study", trapezoid_base, "--out", out, "--set", "trapezoid.amplitude=1,2").returncode == 0
    before = {path: path.read_bytes() for path in out.rglob("*") if path.is_file()}
    done = fit_script(trapezoid_base, measured, out)
    assert done.returncode == 2 and done.stderr.count("\n") == 1, done.stderr
    assert "holds a study (study.json); a fit needs a folder of its own" in done.stderr
    assert {path: path.read_bytes() for path in out.rglob("*") if path.is_file()} == before


def test_a_run_that_least_squares_needs_fails_the_fit_after_its_outputs(program, trapezoid_base, measured,
                                                                        tmp_path):
    # A program that fails the runs whose amplitude (line 24) begins with
    # 2.00000: the Jacobian's step from the start, 2.0, to 2.000003.
    fake = tmp_path / "fake"
    fake.mkdir()
    (fake / "Quenmar_layout").symlink_to(program.parent / "Quenmar_layout")
    (fake / "Quenmar").write_text(f'#!/bin/sh\ncase "$(sed -n 24p init.txt)" in 2.00000*) exit 1 ;; esac\n'
                                  f'exec {program} "$@"\n')
    (fake / "Quenmar").chmod(0o755)
    out = tmp_path / "fit"
    done = fit_script(trapezoid_base, measured, out, "--program", fake / "Quenmar")
    assert done.returncode == 1, done.stderr
    assert done.stderr.splitlines()[-1].startswith("fit: run 1 of the fit failed (status 1")
    found = json.loads((out / "fit.json").read_text())
    assert found["runs"] == 3 and found["run"] == 0 and found["message"].startswith("stopped: run 1 of the fit failed")
    rows = list(csv.DictReader(open(out / "fit.csv")))
    assert [row["objective"] == "" for row in rows] == [False, True, False]


@pytest.mark.parametrize("stop, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_a_stopped_fit_ends_its_runs_and_resumes(program, trapezoid_base, measured, tmp_path, stop, status):
    # A program slow enough (0.2 s a run) to be stopped in the middle.
    slow = tmp_path / "slow"
    slow.mkdir()
    (slow / "Quenmar_layout").symlink_to(program.parent / "Quenmar_layout")
    (slow / "Quenmar").write_text(f'#!/bin/sh\nsleep 0.2\nexec {program} "$@"\n')
    (slow / "Quenmar").chmod(0o755)
    out = tmp_path / "fit"
    command = [str(SCRIPTS / "fit"), str(trapezoid_base), "--data", str(measured), *VARY, "--out", str(out),
               "--method", "nelder-mead", "--max-runs", "10", "--program", str(slow / "Quenmar")]
    fit = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           start_new_session=True, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    assert wait_for(lambda: 2 in complete_runs(out), 60)
    fit.send_signal(stop)
    _, stderr = fit.communicate(timeout=60)
    assert fit.returncode == status, stderr
    assert stderr.splitlines()[-1] == "fit: interrupted; the same command resumes the fit"
    assert not session_processes(fit.pid)
    assert not (out / "fit.json").exists()
    kept = complete_runs(out)
    assert len(kept) >= 3
    journal = (out / "runs.csv").read_text()

    again = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert again.returncode == 0, again.stderr
    assert json.loads((out / "fit.json").read_text())["runs"] == 10
    # The runs finished before the stop were taken over, not run again.
    added = (out / "runs.csv").read_text()[len(journal):].splitlines()
    assert sorted(int(line.split(",")[5]) for line in added) == [index for index in range(10) if index not in kept]


def tls_files(folder):
    """A CA and one certificate it signs for 127.0.0.1, with its key, as PEM
    files in folder: for the scheduler, the workers and the client alike."""
    import datetime
    import ipaddress

    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    def name(text):
        return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, text)])

    now = datetime.datetime.utcnow()

    def certificate(subject, key, issuer, issuer_key, serial, extension, critical):
        return (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer).public_key(key.public_key())
                .serial_number(serial).not_valid_before(now - datetime.timedelta(minutes=5))
                .not_valid_after(now + datetime.timedelta(days=1)).add_extension(extension, critical=critical)
                .sign(issuer_key, hashes.SHA256()))

    ca_key, key = ec.generate_private_key(ec.SECP256R1()), ec.generate_private_key(ec.SECP256R1())
    ca = certificate(name("test CA"), ca_key, name("test CA"), ca_key, 1,
                     x509.BasicConstraints(ca=True, path_length=None), True)
    leaf = certificate(name("127.0.0.1"), key, ca.subject, ca_key, 2,
                       x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), False)
    paths = folder / "ca.pem", folder / "cert.pem", folder / "key.pem"
    paths[0].write_bytes(ca.public_bytes(serialization.Encoding.PEM))
    paths[1].write_bytes(leaf.public_bytes(serialization.Encoding.PEM))
    paths[2].write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return [str(path) for path in paths]


def test_a_fit_on_a_tls_cluster(program, trapezoid_base, measured, tmp_path):
    import distributed
    from distributed.security import Security

    ca, cert, key = tls_files(tmp_path)
    security = Security(tls_ca_file=ca, tls_scheduler_cert=cert, tls_scheduler_key=key, tls_worker_cert=cert,
                        tls_worker_key=key, tls_client_cert=cert, tls_client_key=key, require_encryption=True)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  protocol="tls", security=security, dashboard_address="127.0.0.1:0",
                                  worker_dashboard_address="127.0.0.1:0",
                                  silence_logs=40) as cluster:
        address = cluster.scheduler_address
        assert address.startswith("tls://")
        out = tmp_path / "fit"
        done = fit_script(trapezoid_base, measured, out, "--scheduler", address, "--tls-ca-file", ca,
                          "--tls-cert", cert, "--tls-key", key)
        assert done.returncode == 0, done.stderr
        check_found(json.loads((out / "fit.json").read_text())["parameters"])
        # Without the files, the tls:// scheduler is refused before anything is written.
        refused = fit_script(trapezoid_base, measured, tmp_path / "plain", "--scheduler", address)
        assert refused.returncode == 2 and "needs --tls-ca-file" in refused.stderr, refused.stderr
        assert not (tmp_path / "plain").exists()


def test_a_worker_killed_in_the_middle_of_a_fit_costs_that_run_only(program, trapezoid_base, measured, tmp_path):
    # Runs slow enough (0.3 s each) to kill a worker in one; the fit steps
    # around the run it loses, and the same command runs that one again.
    slow = tmp_path / "slow"
    slow.mkdir()
    (slow / "Quenmar_layout").symlink_to(program.parent / "Quenmar_layout")
    pause = f"sleep 0.3{int.from_bytes(os.urandom(4), 'big'):010d}"
    (slow / "Quenmar").write_text(f'#!/bin/sh\n{pause}\nexec {program} "$@"\n')
    (slow / "Quenmar").chmod(0o755)
    out = tmp_path / "fit"
    command = [str(SCRIPTS / "fit"), str(trapezoid_base), "--data", str(measured), *VARY, "--out", str(out),
               "--method", "nelder-mead", "--max-runs", "8", "--jobs", "2", "--program", str(slow / "Quenmar")]
    fit = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           start_new_session=True)
    assert wait_for(lambda: 3 in complete_runs(out) and pause in session_processes(fit.pid).values(), 60)
    [sleeping] = [pid for pid, command in session_processes(fit.pid).items() if command == pause]
    shell = parent_of(sleeping)
    worker = parent_of(shell)
    assert parent_of(worker) == fit.pid
    os.kill(worker, signal.SIGKILL)
    _, stderr = fit.communicate(timeout=60)
    assert fit.returncode == 0, stderr
    assert "killed by signal SIGKILL" in stderr
    rows = list(csv.DictReader(open(out / "fit.csv")))
    lost = [int(row["run"]) for row in rows if row["objective"] == ""]
    assert len(rows) == 8 and len(lost) == 1 and lost[0] not in complete_runs(out)
    assert not session_processes(fit.pid)
    again = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert again.returncode == 0, again.stderr


def parent_of(pid):
    """The parent's process id of a live process."""
    return int(open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[1])


def test_a_fit_to_summaries_finds_the_values_that_give_them(program, trapezoid_base, measured, tmp_path):
    # The trapezoid's top and bottom in its first period: offset + amplitude
    # and offset, so these targets are met by the true values alone.
    top = TRUE_VALUES["trapezoid.offset"] + TRUE_VALUES["trapezoid.amplitude"]
    targets = {"trapezoid.y.max": top, "trapezoid.y.min": TRUE_VALUES["trapezoid.offset"]}
    out = tmp_path / "fit"
    done = run_script("fit", trapezoid_base, *VARY, "--out", out,
                      *[word for name, value in targets.items() for word in ("--target", f"{name}={value!r}")])
    assert done.returncode == 0, done.stderr
    found = json.loads((out / "fit.json").read_text())
    check_found(found["parameters"])
    assert found["objective"] < 1e-12
    # No measurement, no picture of one.
    assert not (out / "fit.png").exists()

    # From Python, beside a measurement: a target that the measurement's
    # best values do not meet pulls the fit away from them.
    import quenmar_tools
    pulled = quenmar_tools.fit(trapezoid_base, measured, {"trapezoid.amplitude": "1~4", "trapezoid.offset": (0, 1)},
                               targets={"trapezoid.y.max": top + 0.5}, out=tmp_path / "both", progress=False)
    assert pulled.parameters["trapezoid.amplitude"] + pulled.parameters["trapezoid.offset"] > top + 0.01
    assert (tmp_path / "both" / "fit.png").is_file()
    with pytest.raises(quenmar_tools.InputError, match="nothing to fit to"):
        quenmar_tools.fit(trapezoid_base, None, {"trapezoid.amplitude": "1~4"}, progress=False)
