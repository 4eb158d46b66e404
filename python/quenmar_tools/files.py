"""Files written whole or not at all, and the temporary files such writes
leave behind when the process that writes is killed.

A file is written to .NAME.PID.tmp beside it and renamed into place, so that
a reader never sees half a file; a killed writer leaves only its temporary
file, which remove_leftovers takes away. The study folder, the runs kept in
it and the tools' records are written this way.
"""

from __future__ import annotations

import os
import re
from collections.abc import Iterable
from pathlib import Path

from . import StrPath

# The temporary file of a write (see write_bytes): .NAME.PID.tmp beside NAME,
# PID being the writer's process id.
TEMPORARY_FILE = re.compile(r"\.(.+)\.(\d+)\.tmp")


def write_bytes(path: StrPath, data: bytes) -> None:
    """Writes a file whole or not at all: a temporary file renamed into place,
    removed again when the write fails or is interrupted (a process killed
    meanwhile leaves it: see remove_leftovers).

    Raises:
        OSError: when the file cannot be written.
    """
    path = Path(path)
    temporary = path.with_name(f".{path.name}.{os.getpid()}.tmp")
    try:
        with open(temporary, "wb") as file:
            file.write(data)
        os.replace(temporary, path)
    except BaseException:
        try:
            temporary.unlink(missing_ok=True)
        except OSError:
            pass
        raise


def process_exists(pid: int) -> bool:
    """Whether a process of that id runs (or cannot be told not to)."""
    if pid <= 0:
        return True
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:
        return True
    return True


def remove_leftovers(folder: Path, names: Iterable[str], every: bool) -> None:
    """Removes the temporary files that writes of the named files left in a
    folder (see write_bytes): those of a process killed while it wrote.

    Args:
        folder: the folder.
        names: the files whose writes to look for.
        every: whether to remove every one, as a study does in a folder it
            holds the lock of, where no other write goes on; else only those
            of processes that no longer run.
    """
    names = set(names)
    try:
        with os.scandir(folder) as entries:
            found = [(entry, TEMPORARY_FILE.fullmatch(entry.name)) for entry in entries]
    except OSError:
        return
    for entry, match in found:
        if match is None or match.group(1) not in names or not entry.is_file(follow_symlinks=False):
            continue
        if every or not process_exists(int(match.group(2))):
            try:
                os.unlink(entry.path)
            except OSError:
                pass


def write_text(path: StrPath, text: str) -> None:
    """Writes a text as UTF-8 whole or not at all (see write_bytes), bytes of
    other text kept as they were read.

    Raises:
        OSError: when the file cannot be written.
    """
    write_bytes(path, text.encode("utf-8", errors="surrogateescape"))


def run_folder(out: StrPath, index: int) -> Path:
    """The folder of run index in the study folder out: out/runs/NNNNN."""
    return Path(out) / "runs" / f"{index:05d}"
