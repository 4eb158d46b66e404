"""Shared fixtures of the tests of the Python tools: the built program, a
short base init file, a way to run the entry scripts, a Dask LocalCluster on
127.0.0.1 with worker processes, fake programs that hang or die on chosen
runs, and the processes left in a study's session. Also the built extension
module (engine)."""

import csv
import re
import signal
import subprocess
import time
from pathlib import Path

import pytest

import quenmar_tools

ROOT = Path(__file__).resolve().parents[2]

# The program of the installed package (scripts/build.sh puts it there), as
# the tools find it.
PROGRAM = Path(quenmar_tools.__file__).resolve().parent / "bin" / "Quenmar"
EXAMPLE = ROOT / "examples" / "Quenmar_init.txt"
SCRIPTS = ROOT / "scripts"
# Every script run is bounded; a hung study fails the test instead of the suite.
SCRIPT_SECONDS = 120


@pytest.fixture(scope="session")
def program():
    assert PROGRAM.is_file(), f"{PROGRAM} is missing: scripts/build.sh builds it"
    assert (PROGRAM.parent / "Quenmar_layout").is_file(), "Quenmar_layout is missing: scripts/build.sh builds it"
    return PROGRAM


@pytest.fixture(scope="session")
def engine():
    """The extension quenmar_tools._engine, which scripts/build.sh builds into the package's folder."""
    try:
        from quenmar_tools import _engine
    except ImportError as error:
        pytest.fail(f"quenmar_tools._engine cannot be loaded ({error}): scripts/build.sh builds it")
    return _engine


def with_line(text, number, value):
    """text with line number (1-based) holding value instead of its first word."""
    lines = text.splitlines(keepends=True)
    word = lines[number - 1].split()[0]
    lines[number - 1] = lines[number - 1].replace(word, value, 1)
    return "".join(lines)


@pytest.fixture
def short_base(tmp_path):
    """The example with a stop time of 0.5: runs of a few milliseconds."""
    path = tmp_path / "base.txt"
    path.write_text(with_line(EXAMPLE.read_text(), 2, "0.5"))
    return path


def run_script(name, *arguments, **options):
    return subprocess.run([str(SCRIPTS / name), *map(str, arguments)], capture_output=True, text=True,
                          timeout=SCRIPT_SECONDS, **options)


def summary_of(folder, without=("seconds",)):
    """The rows of folder/summary.csv as dictionaries, without the given columns."""
    with open(Path(folder) / "summary.csv", newline="") as file:
        rows = list(csv.DictReader(file))
    return [{key: value for key, value in row.items() if key not in without} for row in rows]


def complete_runs(folder):
    """The indices of the runs that the journal of a study folder holds
    complete (each run's latest line counts)."""
    complete = {}
    try:
        lines = (Path(folder) / "runs.csv").read_text().splitlines(keepends=True)[1:]
    except FileNotFoundError:
        return []
    for cells in csv.reader(line for line in lines if line.endswith("\n")):
        complete[int(cells[5])] = cells[0] == "1"
    return sorted(index for index, done in complete.items() if done)


@pytest.fixture(scope="module")
def local_cluster():
    import distributed
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  protocol="tcp", dashboard_address="127.0.0.1:0",
                                  worker_dashboard_address="127.0.0.1:0", silence_logs=40) as cluster:
        yield cluster.scheduler_address


# The line of the init file that a fake program looks at: pulse.width.
WIDTH_LINE = 20


def fake_program(folder, cases, real=PROGRAM):
    """A program beside the real layout that acts as the real program,
    except for the runs whose pulse.width is a key of cases: for those it
    first runs the shell command given (which may never end, or end the
    program by a signal). Returns its path."""
    folder.mkdir(exist_ok=True)
    (folder / "Quenmar_layout").symlink_to(real.parent / "Quenmar_layout")
    branches = "".join(f'  "{width} "*) {command} ;;\n' for width, command in cases.items())
    program = folder / "Quenmar"
    program.write_text(f'#!/bin/sh\ncase "$(sed -n {WIDTH_LINE}p init.txt)" in\n{branches}esac\n'
                       f'exec {real} "$@"\n')
    program.chmod(0o755)
    return program


def start_study(base, out, *arguments):
    """scripts/study started in a session of its own (its id is the study's
    process id), its output captured. Ctrl-C is not ignored in it, also when
    the tests run where it is (a shell's background job)."""
    return subprocess.Popen([str(SCRIPTS / "study"), str(base), "--out", str(out), *map(str, arguments)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


def session_processes(session=None):
    """The live processes (not zombies) of a session, or of every session:
    their command lines by process id."""
    found = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
            command = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:  # ended meanwhile
            continue
        if fields[0] != "Z" and session in (None, int(fields[3])):
            found[int(entry.name)] = command.strip()
    return found


def wait_for(condition, seconds=60):
    """Waits until condition() holds, for at most seconds; returns whether it did."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def process_state(pid):
    """The state of a process (R, S, Z, ...) from /proc; None once it is gone."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def has_ended(pid):
    """Whether a process has ended: gone, or a zombie that nobody has waited for yet."""
    return process_state(pid) in (None, "Z")


def children_of(pid):
    """The live children of a process: their command lines by process id."""
    found = {}
    for entry in Path("/proc").iterdir():
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split() if entry.name.isdigit() else None
            command = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace") if fields else ""
        except OSError:  # ended meanwhile
            continue
        if fields and fields[0] != "Z" and int(fields[1]) == pid:
            found[int(entry.name)] = command.strip()
    return found


def start_time_of(pid):
    """The start time of a process (clock ticks since boot, /proc/PID/stat)."""
    return int(Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[19])


def stderr_lines(stderr, name="study"):
    """The lines of a command's standard error other than its progress bar's."""
    lines = re.split(r"[\r\n]+", stderr)
    return [line for line in lines if line.strip() and not re.match(rf"{name}: +\d+%\|", line)]
