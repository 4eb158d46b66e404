"""The tools' temporary folders, and the removal of those whose process is gone.

Every temporary folder a tool makes (a run of simulate by the program, the
check of a study's base, a study, fit or sensitivity analysis without a
folder of its own, a batch's runs on a Dask worker) is made here, in the
temporary directory (tempfile.gettempdir(): TMPDIR, else /tmp), as

    PREFIX PID-START-RANDOM        e.g. quenmar-simulate-4711-982734-k2j5x0q1

PID being the id of the process that made it and START that process's start
time (clock ticks since boot, /proc/PID/stat), which tells a later process
that got the same id apart; the folder holds a mark file, MARK_NAME. The
tool removes the folder on every exit it sees (a return, an exception, the
signals it turns into one). A process that is killed (SIGKILL, the
out-of-memory killer) cannot, so each tool that makes such a folder first
removes the marked folders of this package's prefixes (PREFIXES) that belong
to this user and whose process no longer runs (see sweep). Nothing else in
the temporary directory is touched, and neither is a folder whose process
still runs, or one whose process cannot be told (no /proc).

A folder handed to the caller (a study's folder when none was given) is
kept: keep removes its mark, and no sweep removes it after that.
"""

from __future__ import annotations

import contextlib
import os
import re
import shutil
import stat
import tempfile
from collections.abc import Iterator
from pathlib import Path

from . import StrPath

# The prefixes of this package's temporary folders.
PREFIXES = ("quenmar-simulate-", "quenmar-runs-", "quenmar-check-", "quenmar-study-", "quenmar-fit-",
            "quenmar-sensitivity-")
# The file that marks a folder as a tool's temporary one, to be removed once
# its process is gone.
MARK_NAME = ".quenmar-scratch"
# A temporary folder's name: its prefix, the process id and start time of the
# process that made it, and tempfile's random part.
FOLDER_NAME = re.compile("(?:" + "|".join(map(re.escape, PREFIXES)) + r")(\d+)-(\d+)-[a-z0-9_]+")


def start_time(pid: int) -> int | None:
    """The start time of a process, in clock ticks since boot.

    Args:
        pid: the process's id.

    Returns:
        Field 22 of /proc/PID/stat; None when the process is not there or
        /proc cannot tell (not Linux).
    """
    try:
        with open(f"/proc/{pid}/stat", "rb") as file:
            fields = file.read().rpartition(b")")[2].split()
        return int(fields[19])
    except (OSError, IndexError, ValueError):
        return None


def own_start_time() -> int:
    """This process's start time (see start_time); 0 where /proc cannot tell."""
    return start_time(os.getpid()) or 0


def is_running(pid: int, start: int) -> bool:
    """Whether the process that made a folder still runs (a zombie counts
    as running until its parent has waited for it).

    Args:
        pid: the process id in the folder's name.
        start: the start time in the folder's name.

    Returns:
        False when no process of that id runs, or the one that does started
        at another time (a later process given the same id); True when it
        runs, or when this cannot be told (no /proc, a start time of 0).
    """
    if start == 0 or not os.path.isdir("/proc/self"):
        return True
    return start_time(pid) == start


def owner(name: str) -> tuple[int, int] | None:
    """The process id and start time in a temporary folder's name.

    Args:
        name: a file name in the temporary directory.

    Returns:
        (pid, start) for a name of this package's form; None for any other.
    """
    match = FOLDER_NAME.fullmatch(name)
    return (int(match.group(1)), int(match.group(2))) if match else None


def is_stale(path: Path) -> bool:
    """Whether a folder of the temporary directory is a temporary folder of
    this package that nothing uses any more.

    Args:
        path: an entry of the temporary directory.

    Returns:
        True for a folder (not a link) of this user, named as make_folder
        names them, that holds its mark (or nothing at all: its process
        ended between making it and marking it) and whose process no longer
        runs.
    """
    found = owner(path.name)
    if found is None:
        return False
    try:
        status = os.lstat(path)
        if not stat.S_ISDIR(status.st_mode) or status.st_uid != os.geteuid():
            return False
        marked = stat.S_ISREG(os.lstat(path / MARK_NAME).st_mode)
    except FileNotFoundError:
        try:
            with os.scandir(path) as entries:
                marked = next(entries, None) is None
        except OSError:
            return False
    except OSError:
        return False
    return marked and not is_running(*found)


def sweep(directory: StrPath | None = None) -> list[Path]:
    """Removes the temporary folders of this package whose process is gone
    (see is_stale); whatever cannot be removed is left.

    Args:
        directory: where to look; None for the temporary directory.

    Returns:
        The folders removed.
    """
    place = Path(directory if directory is not None else tempfile.gettempdir())
    removed = []
    try:
        with os.scandir(place) as entries:
            candidates = [place / entry.name for entry in entries if owner(entry.name) is not None]
    except OSError:
        return removed
    for path in candidates:
        if is_stale(path):
            shutil.rmtree(path, ignore_errors=True)
            if not os.path.lexists(path):
                removed.append(path)
    return removed


def make_folder(prefix: str) -> Path:
    """Makes a marked temporary folder of this process, after removing the
    ones whose process is gone (see sweep).

    Args:
        prefix: one of PREFIXES.

    Returns:
        The new folder, PREFIX PID-START-RANDOM in the temporary directory,
        readable by this user only (as tempfile.mkdtemp makes it).

    Raises:
        ValueError: for a prefix not of PREFIXES.
        OSError: when the folder cannot be made.
    """
    if prefix not in PREFIXES:
        raise ValueError(f"{prefix!r} is not a prefix of this package's temporary folders")
    sweep()
    folder = Path(tempfile.mkdtemp(prefix=f"{prefix}{os.getpid()}-{own_start_time()}-"))
    try:
        (folder / MARK_NAME).touch(exist_ok=False)
    except BaseException:
        remove(folder)
        raise
    return folder


def keep(folder: StrPath) -> None:
    """Hands a temporary folder over to the caller: its mark is removed, so
    that no sweep removes it once this process has ended.

    Args:
        folder: a folder of make_folder.
    """
    (Path(folder) / MARK_NAME).unlink(missing_ok=True)


def remove(folder: StrPath) -> None:
    """Removes a temporary folder whole, also when a signal that raises
    (Ctrl-C, or a tool's SIGTERM handler) comes meanwhile: the removal goes
    on to its end and the signal's exception is raised after it.

    Args:
        folder: the folder; nothing happens when it is gone already.

    Raises:
        KeyboardInterrupt: the first one that came during the removal.
    """
    interrupted = None
    while True:
        try:
            shutil.rmtree(folder, ignore_errors=True)
            break
        except KeyboardInterrupt as error:
            interrupted = interrupted or error
    if interrupted is not None:
        raise interrupted


@contextlib.contextmanager
def temporary_folder(prefix: str) -> Iterator[str]:
    """A temporary folder of make_folder for the with-block, removed when the
    block ends, however it ends (see remove); in place of
    tempfile.TemporaryDirectory.

    Args:
        prefix: one of PREFIXES.

    Yields:
        The folder's path.

    Raises:
        ValueError, OSError: as make_folder raises them.
    """
    folder = make_folder(prefix)
    try:
        yield str(folder)
    finally:
        remove(folder)
