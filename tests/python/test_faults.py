"""scripts/study under faults, with real processes: runs that hang (a time
limit per run) or die by any signal (run again by the next study), a study
stopped by a signal or killed (nothing of it left running), two studies into
one folder, --jobs beyond its limit, a grid far larger than the runs in
flight, and a Dask cluster that loses its workers or its scheduler (one line,
the finished runs kept, resumed by the next study)."""

import os
import re
import signal
import socket
import subprocess
import sys
import time

import pytest

import conftest
from conftest import complete_runs, fake_program, run_script, session_processes, summary_of, wait_for
from quenmar_tools import workers

# A fake program's hang: a child of its shell, so that only ending the
# program's whole process group ends it. The fraction of a second, new in
# each test process, marks it among the machine's processes.
HANG = f"sleep 987.{int.from_bytes(os.urandom(4), 'big'):010d}"
# Generous bounds for what must end promptly.
PROMPTLY = 20


def study(base, out, *arguments):
    return run_script("study", base, "--out", out, *arguments)


@pytest.fixture
def start_study():
    """conftest.start_study; whatever a study leaves in its session when the
    test ends (a test that failed) is killed."""
    started = []

    def start(*arguments):
        started.append(conftest.start_study(*arguments))
        return started[-1]

    yield start
    for running in started:
        for pid in session_processes(running.pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        running.communicate()


def messages(stderr):
    """The lines of standard error other than the progress bar's."""
    lines = re.split(r"[\r\n]+", stderr)
    return [line for line in lines if line.strip() and not re.match(r"study: +\d+%\|", line)]


def hung_programs():
    """The fake programs' hangs still running anywhere on the machine."""
    return [command for command in session_processes().values() if command == HANG]


def finished_runs(out):
    """The indices of the runs recorded complete in the study folder out."""
    return complete_runs(out)


def parent_of(process):
    """The parent's process id of a process (a name in /proc); None once it has ended."""
    try:
        return int(open(f"/proc/{process}/stat").read().rsplit(")", 1)[1].split()[1])
    except OSError:
        return None


@pytest.mark.parametrize("arguments, text", [
    (["--jobs", "100000"], "--jobs 100000: give at most"),
    (["--timeout", "0"], "--timeout 0: give a number of seconds above 0"),
    (["--timeout", "nan"], "--timeout nan: give a number of seconds above 0"),
    (["--worker-wait", "5"], "--worker-wait goes with --scheduler"),
])
def test_options_beyond_their_limits_are_one_line(program, short_base, tmp_path, arguments, text):
    out = tmp_path / "study"
    done = study(short_base, out, "--set", "pulse.width=10", *arguments)
    assert done.returncode == 2
    assert done.stderr.count("\n") == 1 and text in done.stderr, done.stderr
    assert not out.exists()


def test_a_study_starts_no_more_workers_than_runs(program, short_base, tmp_path, start_study):
    # --jobs at its limit for two runs that take a while: the study's own
    # processes are a worker per run (and, once a run is done, a reader).
    slow = fake_program(tmp_path / "bin", {10: "sleep 2", 20: "sleep 2"})
    jobs = 4 * len(os.sched_getaffinity(0))
    out = tmp_path / "study"
    running = start_study(short_base, out, "--set", "pulse.width=10,20", "--jobs", jobs, "--program", slow,
                          "--keep", "results")
    assert wait_for(lambda: len(list(out.glob("runs/*/init.txt"))) == 2)
    time.sleep(0.5)
    children = [entry for entry in os.listdir("/proc") if entry.isdigit() and parent_of(entry) == running.pid]
    _, errors = running.communicate(timeout=PROMPTLY)
    assert running.returncode == 0, errors
    assert 1 <= len(children) <= 2


def test_a_run_past_its_timeout_is_killed_and_runs_again(program, short_base, tmp_path):
    hanging = fake_program(tmp_path / "bin", {13: HANG})
    out = tmp_path / "study"
    grid = ["--set", "pulse.width=10,13,20", "--timeout", "1", "--program", hanging]
    started = time.monotonic()
    done = study(short_base, out, *grid)
    assert time.monotonic() - started < PROMPTLY
    assert done.returncode == 3, done.stderr
    assert "3 runs done, 1 failed" in done.stdout
    rows = summary_of(out, without=())
    assert [(row["status"], row["message"]) for row in rows] == [
        ("0", ""), ("124", "timed out: killed after 1 s (--timeout)"), ("0", "")]
    assert rows[1]["rows"] == "" and float(rows[1]["seconds"]) >= 1
    assert finished_runs(out) == [0, 2]
    assert not hung_programs()
    again = study(short_base, out, *grid)
    assert "3 runs done, 1 failed, 2 taken from an earlier study" in again.stdout


def test_a_program_that_never_answers_the_check_is_one_line(program, short_base, tmp_path):
    # It hangs on the base's width too, so on the check before the runs.
    hanging = fake_program(tmp_path / "bin", {50: HANG})
    out = tmp_path / "study"
    done = study(short_base, out, "--set", "pulse.width=10", "--timeout", "1", "--program", hanging)
    assert done.returncode == 1
    assert done.stderr.count("\n") == 1 and "gave no answer within 1 s on the base init file" in done.stderr
    assert not out.exists() and not hung_programs()


@pytest.mark.parametrize("name", ["SIGKILL", "SIGSEGV", "SIGABRT", "SIGTERM"])
def test_a_run_ended_by_any_signal_is_a_failed_row_and_runs_again(program, short_base, tmp_path, name):
    dying = fake_program(tmp_path / "bin", {13: f"kill -{name[3:]} $$"})
    out = tmp_path / "study"
    grid = ["--set", "pulse.width=10,13,20", "--program", dying]
    done = study(short_base, out, *grid)
    assert done.returncode == 3, done.stderr
    number = getattr(signal, name)
    assert [(row["status"], row["message"]) for row in summary_of(out)] == [
        ("0", ""), (str(-number), f"killed by signal {name}"), ("0", "")]
    assert finished_runs(out) == [0, 2]
    again = study(short_base, out, *grid)
    assert "3 runs done, 1 failed, 2 taken from an earlier study" in again.stdout


@pytest.mark.parametrize("name", ["SIGINT", "SIGTERM", "SIGHUP"])
def test_a_signal_stops_the_study_promptly_with_the_summary(program, short_base, tmp_path, name, start_study):
    # The signal goes to the study's process alone, as kill(1) sends it; the
    # run in flight hangs.
    hanging = fake_program(tmp_path / "bin", {13: HANG})
    out = tmp_path / "study"
    running = start_study(short_base, out, "--set", "pulse.width=10,13,20", "--jobs", "2", "--program", hanging)
    assert wait_for(lambda: finished_runs(out) == [0, 2])
    number = getattr(signal, name)
    started = time.monotonic()
    running.send_signal(number)
    _, errors = running.communicate(timeout=PROMPTLY)
    assert time.monotonic() - started < PROMPTLY
    assert running.returncode == 128 + number, errors
    [line] = messages(errors)
    assert line.startswith("study: interrupted: 2 of 3 runs finished (0 failed), wall time ")
    assert [row["run"] for row in summary_of(out)] == ["0", "2"]
    assert not session_processes(running.pid)


def test_a_killed_study_leaves_no_process_behind(program, short_base, tmp_path, start_study):
    hanging = fake_program(tmp_path / "bin", {10: HANG, 13: HANG})
    out = tmp_path / "study"
    running = start_study(short_base, out, "--set", "pulse.width=10,13,20", "--jobs", "4", "--program", hanging)
    assert wait_for(lambda: 2 in finished_runs(out))
    assert wait_for(lambda: list(session_processes(running.pid).values()).count(HANG) == 2)
    running.kill()
    running.communicate(timeout=PROMPTLY)
    assert wait_for(lambda: not session_processes(running.pid), PROMPTLY), session_processes(running.pid)


def test_a_second_study_into_the_same_folder_is_refused(program, short_base, tmp_path, start_study):
    slow = fake_program(tmp_path / "bin", {13: "sleep 2"})
    out = tmp_path / "study"
    first = start_study(short_base, out, "--set", "pulse.width=10,13,20", "--program", slow, "--keep", "results")
    assert wait_for(lambda: (out / "runs/00001/init.txt").exists())
    second = study(short_base, out, "--set", "pulse.width=30,40")
    assert second.returncode == 1
    assert second.stderr.count("\n") == 1, second.stderr
    assert f"{out} is in use by another study (process {first.pid} on {socket.gethostname()})" in second.stderr
    output, errors = first.communicate(timeout=PROMPTLY)
    assert first.returncode == 0, errors
    assert [row["pulse.width"] for row in summary_of(out)] == ["10", "13", "20"]
    # Once the first has ended, the folder is free (for another study, with --force).
    third = study(short_base, out, "--set", "pulse.width=30,40", "--force")
    assert third.returncode == 0, third.stderr
    assert [row["pulse.width"] for row in summary_of(out)] == ["30", "40"]


def test_a_large_grid_keeps_a_folder_only_for_the_runs_it_keeps(program, short_base, tmp_path, start_study):
    # 100 000 runs (the most a study takes): the folder holds the journal and
    # record only; with --keep results the run folders made are those of the
    # finished runs and of the few in flight.
    for keep in ([], ["--keep", "results"]):
        out = tmp_path / f"study{len(keep)}"
        running = start_study(short_base, out, "--set", "pulse.width=1:1000:1", "--set", "pulse.period=1:100:1",
                              "--jobs", "2", *keep)
        try:
            assert wait_for(lambda: len(finished_runs(out)) >= 20)
            time.sleep(0.2)
            made = len(os.listdir(out / "runs")) if keep else sorted(os.listdir(out))
            finished = len(finished_runs(out))
        finally:
            running.send_signal(signal.SIGTERM)
            _, errors = running.communicate(timeout=PROMPTLY)
        if keep:
            assert made <= finished + 2 * 2 * workers.MOST_PER_CHUNK
        else:
            assert made == ["runs.csv", "study.json", "study.lock"]
        assert running.returncode == 128 + signal.SIGTERM, errors
        assert [int(row["run"]) for row in summary_of(out)] == finished_runs(out)


# ---------------------------------------------------------------------------
# A cluster that goes away

def slow_runs(tmp_path):
    """A program whose runs (not its check) take half a second each, and a
    grid of 9 of them."""
    widths = range(10, 100, 10)
    slow = fake_program(tmp_path / "bin", {width: "sleep 0.5" for width in widths})
    return ["--set", "pulse.width=10:90:10", "--program", slow]


def dask_worker(address):
    """A Dask worker process without a nanny, in a session of its own: once
    killed, it is gone for good. It listens on 127.0.0.1 only (its HTTP
    server too, which it runs without a dashboard)."""
    return subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker", address, "--no-nanny",
                             "--nthreads", "1", "--host", "127.0.0.1", "--no-dashboard", "--dashboard-address",
                             "127.0.0.1:0"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)


def check_ended_by_the_cluster(running, out, why):
    """Checks that a study of slow_runs ended with status 1 and one line
    saying why, its summary holding the runs that finished; returns their
    number."""
    _, errors = running.communicate(timeout=PROMPTLY)
    finished = finished_runs(out)
    assert running.returncode == 1
    assert messages(errors) == [f"study: the runs stopped after {len(finished)} of 9 ({why}); the summary holds the "
                                "finished ones and the same command resumes the study"]
    assert [int(row["run"]) for row in summary_of(out)] == finished and len(finished) < 9
    return len(finished)


@pytest.fixture
def bare_cluster():
    """A LocalCluster's scheduler with two worker processes of its own, which
    a test may kill."""
    import distributed
    with distributed.LocalCluster(n_workers=0, processes=True, host="127.0.0.1", protocol="tcp",
                                  dashboard_address="127.0.0.1:0", worker_dashboard_address="127.0.0.1:0",
                                  silence_logs=50) as cluster:
        workers = []

        def start_workers():
            workers.extend(dask_worker(cluster.scheduler_address) for _ in range(2))
            assert wait_for(lambda: len(cluster.scheduler.workers) == 2)

        try:
            start_workers()
            yield cluster.scheduler_address, workers, start_workers
        finally:
            for worker in workers:
                worker.kill()
                worker.wait()


def test_a_cluster_that_lost_every_worker_ends_the_study_in_one_line(program, short_base, tmp_path, bare_cluster,
                                                                     start_study):
    address, workers, start_workers = bare_cluster
    out = tmp_path / "study"
    grid = [*slow_runs(tmp_path), "--scheduler", address]
    running = start_study(short_base, out, *grid, "--worker-wait", "2")
    assert wait_for(lambda: len(finished_runs(out)) >= 2)
    for worker in workers:
        worker.kill()
    finished = check_ended_by_the_cluster(running, out, f"the Dask cluster at {address} has had no workers for 2 s")
    start_workers()
    done = study(short_base, out, *grid)
    assert done.returncode == 0, done.stderr
    assert f"9 runs done, 0 failed, {finished} taken from an earlier study" in done.stdout


HOST_CLUSTER = """
import time
import distributed
with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                              protocol="tcp", dashboard_address="127.0.0.1:0",
                              worker_dashboard_address="127.0.0.1:0", silence_logs=50) as cluster:
    print(cluster.scheduler_address, flush=True)
    while True:
        time.sleep(1)
"""


def test_a_lost_scheduler_ends_the_study_in_one_line(program, short_base, tmp_path, start_study):
    # The scheduler and its workers in a process of their own, killed at once.
    host = subprocess.Popen([sys.executable, "-c", HOST_CLUSTER], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True, start_new_session=True)
    try:
        address = host.stdout.readline().strip()
        out = tmp_path / "study"
        grid = slow_runs(tmp_path)
        running = start_study(short_base, out, *grid, "--scheduler", address)
        assert wait_for(lambda: len(finished_runs(out)) >= 2)
    finally:
        os.killpg(host.pid, signal.SIGKILL)
        host.wait()
    finished = check_ended_by_the_cluster(running, out, f"the Dask scheduler at {address} is gone")
    done = study(short_base, out, *grid)
    assert done.returncode == 0, done.stderr
    assert f"9 runs done, 0 failed, {finished} taken from an earlier study" in done.stdout
