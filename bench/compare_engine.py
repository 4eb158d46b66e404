#!/usr/bin/python3
"""Runs in one Python process through the extension against separate runs of the program, on seeded random cases.

Usage (after scripts/build.sh release):

    /usr/bin/python3 bench/compare_engine.py [--program build/Quenmar] [--count 1000] [--seed 5] [--jobs N]

The cases are those of bench/compare_outputs.py (the shipped example with its times and parameters drawn from
sensible and edge ranges, both methods, -im simplex or newuoa, -tol, -set and -output on some), without its
progress reports, plus on some a -set word the program refuses (an unknown name, a value of the wrong kind, a step
of 0). The program runs every case in a folder of its own (in parallel); this process then runs every case through
quenmar_tools._engine, once in order and once more shuffled. Every answer of the extension must equal the
program's: the exit status, the message (the first line that is not blank on standard error, else on standard
output), standard error, the result file it writes byte for byte, and the columns it returns, which equal the
file's values as their 16 digits give them. The exit status is 0 when everything matched, 1 when some case
differed (each is listed), 2 for bad arguments.
"""

import argparse
import concurrent.futures
import os
import random
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Dict, List, Optional, Tuple

sys.path.insert(0, str(Path(__file__).resolve().parent))

import compare_outputs  # noqa: E402
from quenmar_tools.results import read_result  # noqa: E402
from quenmar_tools.runners import first_line  # noqa: E402
from quenmar_tools.simulation import extension  # noqa: E402

REPOSITORY = Path(__file__).resolve().parent.parent
# -set words the program refuses, one of which some cases carry.
REFUSED_SETTINGS = ["pulse.widht=3", "nx=1.5", "step=0", "stop=inf", "trapezoid.period=fast"]


def draw(seed: int, index: int) -> Tuple[str, List[Tuple[str, str]], Dict[str, Optional[str]]]:
    """The init file, the -set words and the other options of one case.

    :param seed: the comparison's seed.
    :param index: the case's number.
    :returns: the init file's text, the (name, value) of each -set word in order, and -im, -tol and -output.
    """
    rng = random.Random(f"{seed}:{index}")
    values, options = compare_outputs.draw_case(rng, index)
    settings: List[Tuple[str, str]] = []
    chosen: Dict[str, Optional[str]] = {"-im": None, "-tol": None, "-output": None}
    words = iter(options)
    for word in words:
        if word == "-set":
            name, value = next(words).split("=", 1)
            settings.append((name, value))
        elif word in chosen:
            chosen[word] = next(words)
        elif word == "-lv":
            next(words)
    if rng.random() < 0.05:
        settings.append(tuple(rng.choice(REFUSED_SETTINGS).split("=", 1)))
    return compare_outputs.init_text(values), settings, chosen


def words_of(settings: List[Tuple[str, str]], chosen: Dict[str, Optional[str]]) -> List[str]:
    """The program's words for the settings and options."""
    words = ["-f", "init.txt", "-r", "res.plt"]
    for name, value in settings:
        words += ["-set", f"{name}={value}"]
    for option, value in chosen.items():
        if value is not None:
            words += [option, value]
    return words


def program_answer(program: Path, folder: Path, seed: int, index: int) -> Dict[str, object]:
    """The program's answer to one case, run in a folder of its own."""
    text, settings, chosen = draw(seed, index)
    case = folder / f"{index:05d}"
    case.mkdir()
    (case / "init.txt").write_text(text)
    done = subprocess.run([str(program), *words_of(settings, chosen)], cwd=case, capture_output=True,
                          stdin=subprocess.DEVNULL, timeout=compare_outputs.TIMEOUT_SECONDS)
    result = case / "res.plt"
    return {"status": done.returncode, "message": first_line(done.stderr) or first_line(done.stdout),
            "stderr": done.stderr.decode("utf-8", errors="replace"),
            "result": result.read_bytes() if result.exists() else None}


def engine_answer(engine, folder: Path, seed: int, index: int) -> Dict[str, object]:
    """The extension's answer to one case, in this process, in the case's folder."""
    _, settings, chosen = draw(seed, index)
    case = folder / f"{index:05d}"
    result = case / "engine.plt"
    result.unlink(missing_ok=True)
    previous = os.getcwd()
    os.chdir(case)
    try:
        outcome = engine.run(settings=settings, tol=chosen["-tol"], init_method=chosen["-im"],
                             output=chosen["-output"].split(",") if chosen["-output"] else None,
                             init="init.txt", result_file="engine.plt")
    finally:
        os.chdir(previous)
    written = result.read_bytes() if result.exists() else None
    return {"status": outcome["status"], "message": outcome["message"], "stderr": outcome["stderr"],
            "result": written, "names": outcome["names"], "columns": outcome["columns"], "kept": outcome["kept"]}


def differences(expected: Dict[str, object], found: Dict[str, object], folder: Path, index: int) -> List[str]:
    """What the extension's answer has other than the program's."""
    # The extension's file names differ from the program's only in the messages that name them.
    stderr = str(found["stderr"]).replace("engine.plt", "res.plt")
    message = str(found["message"]).replace("engine.plt", "res.plt")
    different = [name for name, mine in (("status", found["status"]), ("message", message), ("stderr", stderr),
                                         ("result", found["result"])) if mine != expected[name]]
    if found["kept"] and found["result"] is not None:
        parsed = read_result(folder / f"{index:05d}" / "engine.plt")
        same = parsed.names == found["names"] and all(
            [float(format(v, ".16g")) for v in column] == list(parsed.columns[name])
            for name, column in zip(found["names"], found["columns"]))
        if not same:
            different.append("columns")
    elif found["names"]:
        different.append("columns without a result file")
    return different


def main(argv: Optional[List[str]] = None) -> int:
    """Runs the comparison; see the module's description."""
    parser = argparse.ArgumentParser(description="Compare runs through the extension with the program's.")
    parser.add_argument("--program", type=Path, default=REPOSITORY / "build" / "Quenmar")
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=5)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    arguments = parser.parse_args(argv)
    if arguments.count < 1 or arguments.jobs < 1 or not arguments.program.is_file():
        print("compare_engine.py: --count and --jobs must be positive and --program a built program", file=sys.stderr)
        return 2
    engine = extension()
    with tempfile.TemporaryDirectory(prefix="compare_engine.") as scratch:
        folder = Path(scratch)
        indices = list(range(arguments.count))
        with concurrent.futures.ThreadPoolExecutor(arguments.jobs) as pool:
            expected = list(pool.map(lambda i: program_answer(arguments.program.resolve(), folder, arguments.seed,
                                                              i), indices))
        shuffled = indices[:]
        random.Random(arguments.seed).shuffle(shuffled)
        failed = []
        # The numerical routines' diagnostics, which go to this process's standard output, are not shown.
        sys.stdout.flush()
        kept_stdout = os.dup(1)
        quiet = os.open(os.devnull, os.O_WRONLY)
        os.dup2(quiet, 1)
        try:
            for round_name, order in (("in order", indices), ("shuffled", shuffled)):
                for index in order:
                    found = differences(expected[index], engine_answer(engine, folder, arguments.seed, index),
                                        folder, index)
                    if found:
                        failed.append(f"case {index} ({round_name}): {', '.join(found)}")
        finally:
            os.dup2(kept_stdout, 1)
            os.close(kept_stdout)
            os.close(quiet)
    statuses: Dict[int, int] = {}
    for answer in expected:
        statuses[int(answer["status"])] = statuses.get(int(answer["status"]), 0) + 1
    for line in failed:
        print(line)
    summary = ", ".join(f"{count} x {status}" for status, count in sorted(statuses.items()))
    print(f"compare_engine.py: {arguments.count} cases, each run by the program and twice through the extension in "
          f"one process: {len(failed)} differences (exit statuses: {summary})")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
