"""Nothing left behind by a tool that ends, however it ends: the programs
end with the process that started them (a caller of simulate or of a study
killed by any signal, a pool worker killed by SIGKILL); the temporary folders
go with a caught signal, and those of a killed process go with the next tool
that makes one (never a live process's folder, nor anything else in the
temporary directory); a resumed study, and a run into a kept folder, remove
the temporary files of writes that were killed, and a write that fails
leaves none."""

import errno
import os
import signal
import subprocess
import sys
import tempfile

import pytest

import conftest
from conftest import children_of, has_ended, run_script, session_processes, start_time_of, wait_for
from quenmar_tools import run_study, simulate
from quenmar_tools.files import write_bytes

# What must end at once, and the bound on what ends by itself.
AT_ONCE = 2
PROMPTLY = 20

# A caller of each tool that runs the program for several seconds.
CALLERS = {
    "simulate by the program": "quenmar_tools.simulate(sys.argv[2], {'stop': 5000}, program=sys.argv[1], "
                               "output=['pulse.y'])",
    "a study without a folder": "quenmar_tools.run_study(sys.argv[2], {'stop': 5000}, jobs=1, progress=False, "
                                "program=sys.argv[1])",
}


@pytest.fixture
def temporary(tmp_path, monkeypatch):
    """A temporary directory of the test's own, for this process and the
    processes it starts (TMPDIR)."""
    folder = tmp_path / "tmp"
    folder.mkdir()
    monkeypatch.setenv("TMPDIR", str(folder))
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


def descendants(pid):
    """The live descendants of a process: their command lines by process id."""
    found = {}
    for child, command in children_of(pid).items():
        found[child] = command
        found.update(descendants(child))
    return found


def runs_file(pid, path):
    """Whether a process runs the executable file path."""
    try:
        return os.readlink(f"/proc/{pid}/exe") == os.path.realpath(path)
    except OSError:
        return False


def programs_under(pid, program):
    """The process ids of the program running below a process."""
    return [child for child in descendants(pid) if runs_file(child, program)]


@pytest.fixture
def ended_afterwards():
    """Process ids that the test's end kills, should they still run (a test
    that failed)."""
    pids = []
    yield pids
    for pid in pids:
        if not has_ended(pid):
            os.kill(pid, signal.SIGKILL)


@pytest.mark.parametrize("name", ["SIGTERM", "SIGHUP", "SIGKILL"])
@pytest.mark.parametrize("tool", CALLERS)
def test_a_killed_caller_leaves_no_program_and_no_folder(program, short_base, temporary, ended_afterwards, tool,
                                                         name):
    caller = subprocess.Popen([sys.executable, "-c", f"import sys, quenmar_tools; {CALLERS[tool]}", str(program),
                               str(short_base)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        assert wait_for(lambda: programs_under(caller.pid, program), PROMPTLY)
        ended_afterwards.extend(programs_under(caller.pid, program))
        folders = sorted(temporary.iterdir())
        assert folders and all(folder.name.startswith("quenmar-") for folder in folders)
        caller.send_signal(getattr(signal, name))
        _, errors = caller.communicate(timeout=PROMPTLY)
    finally:
        if caller.returncode is None:
            caller.kill()
            caller.communicate()
    assert wait_for(lambda: all(has_ended(pid) for pid in ended_afterwards), AT_ONCE)
    if name == "SIGKILL":
        # What a killed process cannot remove, the next tool that makes a
        # temporary folder does.
        assert set(temporary.iterdir()) <= set(folders)
        simulate(short_base, program=program)
    else:
        # The signal comes to the caller as the tools' Stopped, uncaught here.
        assert caller.returncode == 1 and "quenmar_tools.stopping.Stopped: " in errors, errors
    assert list(temporary.iterdir()) == []


def test_a_pool_worker_killed_in_a_run_leaves_no_program(program, short_base, tmp_path, ended_afterwards):
    # As the out-of-memory killer kills a worker: its program ends with it.
    running = conftest.start_study(short_base, tmp_path / "study", "--set", "stop=5000", "--jobs", "1", "--program",
                                   program)
    try:
        assert wait_for(lambda: programs_under(running.pid, program), PROMPTLY)
        [pid] = programs_under(running.pid, program)
        ended_afterwards.append(pid)
        [worker] = [child for child in children_of(running.pid) if pid in descendants(child)]
        os.kill(worker, signal.SIGKILL)
        assert wait_for(lambda: has_ended(pid), AT_ONCE)
    finally:
        running.send_signal(signal.SIGTERM)
        running.communicate(timeout=PROMPTLY)
    assert wait_for(lambda: not session_processes(running.pid), PROMPTLY)


def process_gone():
    """The id and start time of a process that has ended."""
    sleeper = subprocess.Popen(["sleep", "30"])
    start = start_time_of(sleeper.pid)
    sleeper.kill()
    sleeper.wait()
    return sleeper.pid, start


def marked(folder):
    """A folder as a tool makes it in the temporary directory, with its mark."""
    folder.mkdir()
    (folder / ".quenmar-scratch").touch()
    (folder / "result.plt").write_bytes(b"x" * 1000)
    return folder


def empty(folder):
    """A folder as a tool makes it, before its mark is in it."""
    folder.mkdir()
    return folder


def kept(folder):
    """A temporary folder handed to the caller: its mark removed."""
    marked(folder)
    (folder / ".quenmar-scratch").unlink()
    return folder


def a_file(path):
    path.write_text("a user's file")
    return path


def linked(path):
    """A link to a marked folder beside the temporary directory."""
    path.symlink_to(marked(path.parent.parent / "target"), target_is_directory=True)
    return path


# Each entry of the temporary directory: what it is, how it is made, its name
# (from a process gone and this live process, each "PID-START") and whether
# the next tool removes it.
ENTRIES = [
    ("a folder of a process gone", marked, "quenmar-simulate-{gone}-a1b2c3d4", True),
    ("an empty folder of a process gone", empty, "quenmar-runs-{gone}-e5f6g7h8", True),
    ("a folder of a process id now used by a later process", marked, "quenmar-check-{reused}-i9j0k1l2", True),
    ("a folder of this live process", marked, "quenmar-fit-{live}-m3n4o5p6", False),
    ("a folder kept for its caller", kept, "quenmar-study-{gone}-q7r8s9t0", False),
    ("a folder of another prefix", marked, "quenmar-soak-{gone}-u1v2w3x4", False),
    ("a folder named without its process", marked, "quenmar-runs-y5z6a7b8", False),
    ("a file named as a folder", a_file, "quenmar-sensitivity-{gone}-c9d0e1f2", False),
    ("a link named as a folder", linked, "quenmar-simulate-{gone}-g3h4i5j6", False),
]

TOOLS = {
    "simulate by the program": lambda base, program: simulate(base, program=program),
    "a study without a folder": lambda base, program: run_study(base, {"pulse.width": 20}, progress=False),
}


@pytest.mark.parametrize("tool", TOOLS)
def test_the_next_tool_removes_only_the_folders_of_processes_gone(program, short_base, temporary, tool):
    pid, start = process_gone()
    names = {"gone": f"{pid}-{start}", "live": f"{os.getpid()}-{start_time_of(os.getpid())}",
             "reused": f"{os.getpid()}-{start_time_of(os.getpid()) - 1}"}
    entries = [(what, make(temporary / name.format(**names)), removed) for what, make, name, removed in ENTRIES]
    TOOLS[tool](short_base, program)
    assert [(what, os.path.lexists(path)) for what, path, _ in entries] == [
        (what, not removed) for what, _, removed in entries]
    assert (temporary.parent / "target" / "result.plt").is_file()
    # Nothing else is left: a study given no folder leaves none either.
    assert set(temporary.iterdir()) == {path for _, path, _ in entries if os.path.lexists(path)}


# ---------------------------------------------------------------------------
# The temporary files of writes

def test_a_resumed_study_removes_what_killed_writes_left(program, short_base, tmp_path):
    # A study killed while it wrote run 1's result, then resumed: the study
    # holds its folder's lock, so every such file goes, of a live process
    # id too; files of other names stay.
    out = tmp_path / "study"
    grid = ["--set", "pulse.width=10,20,30", "--keep", "results"]
    assert run_script("study", short_base, "--out", out, *grid).returncode == 0
    journal = (out / "runs.csv").read_text().splitlines(keepends=True)
    (out / "runs.csv").write_text("".join(line for line in journal if line.split(",")[5] != "1"))
    gone, live = process_gone()[0], os.getpid()
    leftovers = [out / f"runs/00001/.result.plt.{gone}.tmp", out / f"runs/00001/.init.txt.{live}.tmp",
                 out / f".summary.csv.{gone}.tmp", out / f".study.json.{live}.tmp", out / f".runs.csv.{gone}.tmp"]
    others = [out / f"runs/00001/.notes.txt.{gone}.tmp", out / "runs/00001/.result.plt.tmp",
              out / f"runs/00001/.result.plt.{gone}.tmp.old", out / f".plot.csv.{gone}.tmp"]
    for path in leftovers + others:
        path.write_bytes(b"")
    done = run_script("study", short_base, "--out", out, *grid)
    assert done.returncode == 0, done.stderr
    assert "3 runs done, 0 failed, 2 taken from an earlier study" in done.stdout
    assert [path for path in leftovers if path.exists()] == []
    assert [path for path in others if path.exists()] == others


def test_a_run_into_a_kept_folder_removes_only_the_leftovers_of_processes_gone(program, short_base, tmp_path):
    folder = tmp_path / "run"
    folder.mkdir()
    gone = folder / f".result.plt.{process_gone()[0]}.tmp"
    live = folder / f".stdout.txt.{os.getpid()}.tmp"
    for path in (gone, live):
        path.write_bytes(b"")
    simulate(short_base, program=program, folder=folder)
    assert not gone.exists() and live.exists()


@pytest.mark.parametrize("error", [OSError(errno.ENOSPC, "No space left on device"), KeyboardInterrupt()],
                         ids=["a failure", "an interruption"])
def test_a_write_that_fails_leaves_no_temporary_file(tmp_path, monkeypatch, error):
    def failing_replace(source, target):
        raise error

    (tmp_path / "run.json").write_text("the earlier record")
    monkeypatch.setattr(os, "replace", failing_replace)
    with pytest.raises(type(error)):
        write_bytes(tmp_path / "run.json", b"{}")
    monkeypatch.undo()
    assert os.listdir(tmp_path) == ["run.json"]
    assert (tmp_path / "run.json").read_text() == "the earlier record"
