"""Shared fixtures of the tests of the Python tools: the built program, a
short base init file, a way to run the entry scripts, and a Dask
LocalCluster on 127.0.0.1 with worker processes."""

import csv
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python"))

PROGRAM = ROOT / "build" / "Quenmar"
EXAMPLE = ROOT / "examples" / "Quenmar_init.txt"
SCRIPTS = ROOT / "scripts"
# Every script run is bounded; a hung study fails the test instead of the suite.
SCRIPT_SECONDS = 120


@pytest.fixture(scope="session")
def program():
    assert PROGRAM.is_file(), f"{PROGRAM} is missing: scripts/build.sh builds it"
    assert (PROGRAM.parent / "Quenmar_layout").is_file(), "Quenmar_layout is missing: scripts/build.sh builds it"
    return PROGRAM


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


@pytest.fixture(scope="module")
def local_cluster():
    import distributed
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  protocol="tcp", dashboard_address=None, silence_logs=40) as cluster:
        yield cluster.scheduler_address
