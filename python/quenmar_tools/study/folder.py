"""The study folder: its record (study.json), its lock, and what tells one
study from another.

A study holds a lock on DIR/study.lock while it runs, so that a second study
there is refused naming the first's process and host. study.json records the
call, the base, the sets, the engine and the package, the times and the runs
per status; a folder whose record names the same base, engine and varied
names, and sets that begin with its sets, holds the same study, which is
resumed (or extended); another study there is refused unless forced.
"""

from __future__ import annotations

import collections
import csv
import datetime
import fcntl
import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any

from .. import StrPath, ToolError
from ..files import remove_leftovers, write_text
from ..init_files import InitFile
from ..layout import Entry
from ..runners import first_line, guarded
from .names import (CHECK_SECONDS, JOURNAL_NAME, LOCK_NAME, PICTURE_NAME, RUN_FOLDER, STUDY_FILES, STUDY_RECORD_NAME,
                    SUMMARY_NAME)
from .summary import JOURNAL_COLUMNS, Row


def digest(data: bytes) -> str:
    """The SHA-256 digest of the bytes in hexadecimal."""
    return hashlib.sha256(data).hexdigest()


def check_not_in_use(out: Path) -> None:
    """Refuses a study folder that another study holds, as lock_study does,
    without making or writing anything: the lock file, when there is one, is
    locked and at once let go.

    Raises:
        ToolError: status 1 when another study holds the lock.
    """
    try:
        descriptor = os.open(out / LOCK_NAME, os.O_RDWR)
    except OSError:  # no lock file, or none that can be opened: lock_study says why
        return
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        process, _, host = os.pread(descriptor, 300, 0).decode(errors="replace").strip().partition(" ")
        raise in_use(out, process, host)
    except OSError:
        pass
    finally:
        os.close(descriptor)


def in_use(out: Path, process: str, host: str) -> ToolError:
    """The refusal of a folder that another study holds, naming its process
    and host."""
    return ToolError(f"{out} is in use by another study (process {process or 'unknown'}"
                     f"{f' on {host}' if host else ''}); wait for it to end or stop it first")


def lock_study(out: Path) -> int:
    """Takes the study folder's lock (a lock on DIR/study.lock, released
    when this process and the workers it starts are gone, also by a crash)
    and writes this process's id and host into the file.

    Args:
        out: the study folder.

    Returns:
        The lock file's descriptor, which holds the lock until it is closed.

    Raises:
        ToolError: status 1 when another study holds the lock (naming its
            process and host), or the lock file cannot be opened or locked.
    """
    path = out / LOCK_NAME
    try:
        descriptor = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
    except OSError as error:
        raise ToolError(f"{path}: cannot be opened ({error.strerror})")
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        process, _, host = os.pread(descriptor, 300, 0).decode(errors="replace").strip().partition(" ")
        os.close(descriptor)
        raise in_use(out, process, host)
    except OSError as error:
        os.close(descriptor)
        raise ToolError(f"{path}: cannot be locked ({error.strerror})")
    os.ftruncate(descriptor, 0)
    os.pwrite(descriptor, f"{os.getpid()} {socket.gethostname()}\n".encode(), 0)
    return descriptor


def program_record(program: str) -> dict[str, Any]:
    """What study.json keeps of the program: its path, the digest of its
    file and its version line (`Quenmar -version`; None when it gives none).

    Raises:
        ToolError: status 1 when the program's file cannot be read.
    """
    try:
        with open(program, "rb") as file:
            program_digest = hashlib.file_digest(file, "sha256").hexdigest()
    except OSError as error:
        raise ToolError(f"{program}: cannot be read ({error.strerror})")
    try:
        done = subprocess.run(guarded([program, "-version"]), stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=CHECK_SECONDS)
        version = first_line(done.stdout) if done.returncode == 0 else ""
    except (OSError, subprocess.TimeoutExpired):
        version = ""
    return {"path": program, "sha256": program_digest, "version": version or None}


def package_version() -> str | None:
    """This package's version: its __version__, else the version of the
    pyproject.toml of its checkout, else that of the installed package's
    metadata; None when none says."""
    version = getattr(sys.modules[__package__.rpartition(".")[0]], "__version__", None)
    if isinstance(version, str):
        return version
    try:
        import tomllib

        with open(Path(__file__).resolve().parents[3] / "pyproject.toml", "rb") as file:
            version = tomllib.load(file).get("project", {}).get("version")
        if isinstance(version, str):
            return version
    except (OSError, ValueError):
        pass
    from importlib import metadata

    try:
        return metadata.version("quenmar-tools")
    except metadata.PackageNotFoundError:
        return None


def now_text() -> str:
    """The time now in UTC, as ISO 8601 to the second."""
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")


def new_record(call: str, base_path: StrPath, base: InitFile, design: str, seed: int | None,
               entries: Sequence[Entry], sets: Sequence[Sequence[str]], program: Mapping[str, Any]) -> dict[str, Any]:
    """The record of a study about to start, for study.json.

    Args:
        call: the command line or the call that started it.
        base_path: the base init file's path.
        base: the base as read.
        design: "grid", "random", "lhs", "sobol" or "sets".
        seed: the seed of a drawn design; None for the others.
        entries: the varied entries.
        sets: per run, its value texts in the order of entries.
        program: what program_record returns.

    Returns:
        The record: the call and the folder it was made in, the base's path
        and the digest of what the program reads of it, the design, seed,
        varied names and sets, the program, the package's version, the
        start time; the end time, outcome, runs taken over and runs per
        status are filled in by end_record.
    """
    return {
        "call": call,
        "working_folder": os.getcwd(),
        "base": {"path": str(Path(base_path).resolve()),
                 "sha256": digest("".join(base.lines).encode("utf-8", errors="surrogateescape"))},
        "design": design,
        "seed": seed,
        "entries": [entry.name for entry in entries],
        "sets": [list(values) for values in sets],
        "program": dict(program),
        "package_version": package_version(),
        "started": now_text(),
        "ended": None,
        "outcome": "running",
        "runs": len(sets),
        "taken_over": 0,
        "statuses": {},
    }


def end_record(record: dict[str, Any], outcome: str, rows: Mapping[int, Row], taken_over: int) -> None:
    """Fills in the end of a study's record.

    Args:
        record: the record of new_record.
        outcome: "complete", "interrupted" (a signal), or "stopped" (a
            failure around the runs).
        rows: the summary rows of the finished runs.
        taken_over: the runs taken over from an earlier study.
    """
    statuses = collections.Counter(row.status or "not run" for row in rows.values())
    record.update(ended=now_text(), outcome=outcome, taken_over=taken_over,
                  statuses=dict(sorted(statuses.items(), key=lambda item: status_order(item[0]))))


def status_order(status: str) -> tuple[int, int]:
    """The order of statuses in a record: numbers in their order, "not run"
    last."""
    return (0, int(status)) if status.lstrip("-").isdigit() else (1, 0)


def write_record(out: Path, record: Mapping[str, Any]) -> None:
    """Writes out/study.json whole (see write_text).

    Raises:
        OSError: when it cannot be written.
    """
    write_text(out / STUDY_RECORD_NAME, json.dumps(record, indent=1) + "\n")


def folder_difference(out: Path, record: Mapping[str, Any], base: InitFile, entries: Sequence[Entry]) -> str | None:
    """What makes the study folder hold another study than the one of the
    record, read without changing anything; None when it holds none, or the
    same study (the same base, engine and varied names, and sets that begin
    with the sets it holds: a study can be resumed, and extended).

    A folder without study.json (made by run_sets) holds the same study when
    every run its journal holds complete is a run of this study: of the same
    init file and engine, at an index this study has.

    Args:
        out: the study folder.
        record: the new study's record (see new_record).
        base: the base init file.
        entries: the varied entries.

    Returns:
        The difference, as a clause of the refusal ("its base init file
        differs ..."), or None.
    """
    path = out / STUDY_RECORD_NAME
    try:
        earlier = json.loads(path.read_text(encoding="utf-8"))
        if not isinstance(earlier, dict):
            raise ValueError("not a record")
        return record_difference(earlier, record)
    except FileNotFoundError:
        return earlier_runs_difference(out, base, entries, record["sets"], engine_key(record["program"]))
    except NotADirectoryError:  # --out names a file: making the folder says so
        return None
    except OSError as error:
        return f"its {STUDY_RECORD_NAME} cannot be read ({error.strerror})"
    except (ValueError, KeyError, TypeError) as error:
        return f"its {STUDY_RECORD_NAME} is not a study's record ({type(error).__name__}: {error})"


def engine_key(record: Mapping[str, Any]) -> str:
    """The engine as the journal names it: 16 hex digits of the digest of
    its path and file."""
    return hashlib.sha256(f"{record['path']}\0{record['sha256']}".encode()).hexdigest()[:16]


def record_difference(earlier: Mapping[str, Any], record: Mapping[str, Any]) -> str | None:
    """What makes the study of an earlier record another study than that of
    the new one (see folder_difference), or None.

    Raises:
        KeyError, TypeError: for an earlier record without the fields of one.
    """
    if earlier["base"]["sha256"] != record["base"]["sha256"]:
        return (f"its base init file was another ({earlier['base']['path']}, sha256 "
                f"{earlier['base']['sha256'][:12]}; this one {record['base']['sha256'][:12]})")
    if earlier["program"]["path"] != record["program"]["path"]:
        return f"it ran {earlier['program']['path']}, this one runs {record['program']['path']}"
    if earlier["program"]["sha256"] != record["program"]["sha256"]:
        return (f"its program {earlier['program']['path']} has changed since (sha256 "
                f"{earlier['program']['sha256'][:12]}, now {record['program']['sha256'][:12]})")
    names, new_names = list(earlier["entries"]), record["entries"]
    if names != new_names:
        return f"it varies {', '.join(names) or 'nothing'}, this one {', '.join(new_names)}"
    sets, new_sets = earlier["sets"], record["sets"]
    for index, (values, new_values) in enumerate(zip(sets, new_sets)):
        if list(values) != new_values:
            differing = [(name, value, new) for name, value, new in zip(names, values, new_values) if value != new]
            return (f"its run {index} has {', '.join(f'{name}={value}' for name, value, _ in differing)}, "
                    f"this one's {', '.join(f'{name}={new}' for name, _, new in differing)}")
    if len(sets) > len(new_sets):
        return f"it has {len(sets)} runs, this one {len(new_sets)}"
    return None


def earlier_runs_difference(out: Path, base: InitFile, entries: Sequence[Entry], sets: Sequence[Sequence[str]],
                            engine: str) -> str | None:
    """What makes the runs that the journal of a study folder without
    study.json holds complete runs of another study (see folder_difference),
    or None.

    Args:
        out: the study folder.
        base: the base init file.
        entries: the varied entries.
        sets: per run, its value texts in the order of entries.
        engine: the engine's key in the journal (see engine_key).

    Returns:
        The first run of another init file or engine, or beyond the sets,
        as a clause of the refusal; None when there is none.
    """
    for index, (init_digest, its_engine) in sorted(complete_runs(out).items()):
        if index >= len(sets):
            return f"its journal holds run {index} complete, beyond this study's {len(sets)} runs"
        init_text = base.with_values(list(zip(entries, sets[index])))
        if (init_digest, its_engine) != (digest(init_text.encode("utf-8", errors="surrogateescape")), engine):
            return f"its run {index} was made of another init file or by another engine"
    return None


def complete_runs(out: Path) -> dict[int, tuple[str, str]]:
    """The init file's digest and the engine of each run that the journal
    of a study folder holds complete (its latest line); none without a
    journal that can be read."""
    runs = {}
    try:
        with open(out / JOURNAL_NAME, newline="", encoding="utf-8", errors="surrogateescape") as file:
            first = len(JOURNAL_COLUMNS)
            for cells in csv.reader(line for line in file if line.endswith("\n")):
                if len(cells) > first and cells[0] in ("0", "1") and cells[first].isdigit():
                    runs[int(cells[first])] = (cells[1], cells[2])
                    if cells[0] == "0":
                        del runs[int(cells[first])]
    except (OSError, csv.Error):
        return {}
    return runs


def refusal_of(out: Path, difference: str) -> ToolError:
    """The refusal of a study into a folder that holds another one (status
    2: the command chose a folder it cannot use as it stands)."""
    return ToolError(f"{out} holds another study: {difference}; give --force (force=True from Python) to replace "
                     "it, its runs, summary and picture removed first, or choose another folder", 2)


def remove_study(out: Path) -> None:
    """Removes the study that a folder holds: its run folders, summary,
    journal, picture and record (whatever else the folder holds stays).

    Raises:
        OSError: when one cannot be removed.
    """
    try:
        folders = [folder for folder in (out / "runs").iterdir() if RUN_FOLDER.fullmatch(folder.name)]
    except FileNotFoundError:
        folders = []
    for folder in folders:
        if folder.is_dir() and not folder.is_symlink():
            shutil.rmtree(folder)
        else:
            folder.unlink()
    for name in (SUMMARY_NAME, JOURNAL_NAME, PICTURE_NAME, STUDY_RECORD_NAME):
        (out / name).unlink(missing_ok=True)
    try:
        (out / "runs").rmdir()
    except OSError:  # missing, or holding more than run folders: it stays
        pass


def locked_folder(out: Path) -> int:
    """Makes the study folder if missing, takes the
    study's lock (see lock_study) and removes the temporary files that a
    killed study left of its summary and record (see remove_leftovers).

    Returns:
        The lock file's descriptor.

    Raises:
        ToolError: status 1 when the folder cannot be made or is locked.
    """
    try:
        out.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise ToolError(f"{out}: cannot create the study folder ({error.strerror})")
    lock = lock_study(out)
    remove_leftovers(out, STUDY_FILES, every=True)
    return lock
