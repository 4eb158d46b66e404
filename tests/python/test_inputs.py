"""Inputs that never end or hold lines longer than any real one: a base init
file, a --sets file and a result read only as far as it takes to accept or
refuse them, the base as far as the program reads it. Each command runs with
its memory bounded and a time limit, so that reading an input whole fails
the test instead of taking the machine's memory. Sparse files stand for huge
ones: their holes read as zero bytes and take no disk."""

import os
import resource
import subprocess

import pytest

from conftest import EXAMPLE, SCRIPTS, with_line
from quenmar_tools import ToolError
from quenmar_tools.init_files import InitFile

# Far more than the tools need for these inputs, far less than reading any of
# the huge ones whole.
MEMORY_BYTES = 1 << 30
SECONDS = 60
# The holes of the sparse files: more than MEMORY_BYTES.
HOLE_BYTES = 4 << 30
# The longest line the program's init-file reader takes, its newline not
# counted.
LONGEST_INIT_LINE = 1 << 20


def limited(name, *arguments):
    """Runs scripts/NAME with its address space bounded by MEMORY_BYTES."""
    def bound_memory():
        resource.setrlimit(resource.RLIMIT_AS, (MEMORY_BYTES, MEMORY_BYTES))

    return subprocess.run([str(SCRIPTS / name), *map(str, arguments)], capture_output=True, text=True,
                          errors="replace", timeout=SECONDS, preexec_fn=bound_memory)


def sparse(path, text, then=""):
    """path holding text, then a hole of HOLE_BYTES zero bytes, then the text then."""
    with open(path, "wb") as file:
        file.write(text.encode())
        file.truncate(len(text) + HOLE_BYTES)
        file.seek(0, os.SEEK_END)
        file.write(then.encode())
    return path


def written(path, text):
    """path holding text."""
    path.write_text(text)
    return path


def short_lines():
    """The example with a stop time of 0.5, line by line."""
    return with_line(EXAMPLE.read_text(), 2, "0.5").splitlines(keepends=True)


def with_long_line(length):
    """The short example with line 20 (pulse.width) of length characters, its
    comment at the end."""
    lines = short_lines()
    lines[19] = "50".ljust(length - 1) + "w\n"
    return "".join(lines)


# (what, the base's maker, whether the program takes it)
BASES = [
    ("an endless file", lambda path: "/dev/zero", False),
    ("a line of the longest length", lambda path: written(path, with_long_line(LONGEST_INIT_LINE)), True),
    ("a line one character longer", lambda path: written(path, with_long_line(LONGEST_INIT_LINE + 1)), False),
    ("a line of 4 GiB", lambda path: sparse(path, "".join(short_lines()[:19])), False),
    ("4 GiB after the last line", lambda path: sparse(path, "".join(short_lines())), True),
    ("a short comment after the last line", lambda path: written(path, "".join(short_lines()) + "notes\n"), True),
    ("one line too few", lambda path: written(path, "".join(short_lines()[:33])), False),
]


@pytest.mark.parametrize("what, make, taken", BASES, ids=[case[0] for case in BASES])
def test_a_base_is_taken_exactly_when_the_program_takes_it(program, tmp_path, what, make, taken):
    base = make(tmp_path / "base.txt")
    ran = subprocess.run([str(program), "-f", str(base), "-r", str(tmp_path / "direct.plt")], capture_output=True,
                         timeout=SECONDS)
    assert (ran.returncode == 0) == taken, ran.stderr

    out = tmp_path / "study"
    done = limited("study", base, "--out", out, "--set", "pulse.width=30", "--keep", "results")
    if taken:
        assert done.returncode == 0, done.stderr
        # The run's init file is the base with the width replaced in its
        # column, and the text after the last line when it is short.
        lines = (out / "runs/00000/init.txt").read_text().splitlines(keepends=True)
        expected = base.read_text() if base.stat().st_size < HOLE_BYTES else "".join(short_lines())
        assert lines == [line if number != 20 else "30" + line[2:]
                         for number, line in enumerate(expected.splitlines(keepends=True), start=1)]
    else:
        assert done.returncode == 1 and done.stderr.count("\n") == 1, done.stderr
        assert not out.exists()


def test_an_endless_or_huge_line_in_the_base_is_refused_by_its_number(program, tmp_path):
    for base, number in (("/dev/zero", 1), (sparse(tmp_path / "base.txt", "".join(short_lines()[:19])), 20)):
        done = limited("study", base, "--out", tmp_path / "study", "--set", "pulse.width=30")
        assert done.returncode == 1, done.stderr
        assert done.stderr == f"study: {base}: line {number} is longer than {LONGEST_INIT_LINE} characters, " \
                              "which the program refuses\n"


def test_the_base_lines_end_where_the_program_ends_them(program, tmp_path):
    # A form feed and a carriage return inside comments end no line for the
    # program, so line 20 is still the width.
    lines = short_lines()
    lines[2] = lines[2].rstrip("\n") + " \f and \r inside\n"
    base = tmp_path / "base.txt"
    base.write_bytes("".join(lines).encode())
    out = tmp_path / "study"
    done = limited("study", base, "--out", out, "--set", "pulse.width=30", "--keep", "results")
    assert done.returncode == 0, done.stderr
    written = (out / "runs/00000/init.txt").read_bytes().split(b"\n")
    assert written[2] == lines[2].rstrip("\n").encode() and written[19].startswith(b"30 ")
    with open(out / "summary.csv") as summary:
        header, row = summary.readline().rstrip("\n").split(","), summary.readline().rstrip("\n").split(",")
    assert float(row[header.index("pulse.T_width.max")]) == pytest.approx(0.3)


def test_an_init_file_read_without_the_layout_is_bounded_in_all(tmp_path):
    assert InitFile.read(EXAMPLE).lines == EXAMPLE.read_text().splitlines(keepends=True)
    long = tmp_path / "long.txt"
    with open(long, "w") as file:
        for _ in range(257):
            file.write("1 x\n" * (1 << 16))  # 256 KiB
    with pytest.raises(ToolError, match="long.txt: is longer than 67108864 bytes"):
        InitFile.read(long)


# (what, the sets file maker, the one line's text)
SETS_FILES = [
    ("an endless file", lambda tmp_path: "/dev/zero", f"/dev/zero: line 1 is longer than {LONGEST_INIT_LINE}"),
    ("a line of 4 GiB", lambda tmp_path: sparse(tmp_path / "sets.csv", "pulse.width\n10\n", "\n20\n"),
     f"sets.csv: line 3 is longer than {LONGEST_INIT_LINE}"),
]


@pytest.mark.parametrize("what, make, text", SETS_FILES, ids=[case[0] for case in SETS_FILES])
def test_an_endless_or_huge_sets_file_is_refused_at_its_first_long_line(program, tmp_path, what, make, text):
    base = tmp_path / "base.txt"
    base.write_text("".join(short_lines()))
    out = tmp_path / "study"
    done = limited("study", base, "--out", out, "--sets", make(tmp_path))
    assert done.returncode == 2 and done.stderr.count("\n") == 1 and text in done.stderr, done.stderr
    assert not out.exists()


HEADER = "#Ptolemy Plot file, generated by Tessivar\n#IntervalSize=2\nTitleText: Tessivar simulation plot\n" \
         "XLabel: t\n\n"

# (what, the result maker, the one line's text)
RESULTS = [
    ("an endless file", lambda tmp_path: "/dev/zero", 'not a result file (its first line is not "#Ptolemy'),
    ("a line of 4 GiB", lambda tmp_path: sparse(tmp_path / "result.plt", HEADER + "DataSet: time\n", "\n"),
     "not a result file (line 7 is longer than 4096 characters)"),
]


@pytest.mark.parametrize("what, make, text", RESULTS, ids=[case[0] for case in RESULTS])
def test_an_endless_or_huge_result_is_refused_by_to_csv(tmp_path, what, make, text):
    out = tmp_path / "out.csv"
    done = limited("to-csv", make(tmp_path), out)
    assert done.returncode == 1 and done.stderr.count("\n") == 1 and text in done.stderr, done.stderr
    assert not out.exists()


def test_a_file_that_does_not_begin_as_a_result_is_refused_before_it_ends(tmp_path):
    # A pipe whose writer has sent a foreign first line and stays: reading to
    # its end would wait for ever.
    fifo = tmp_path / "pipe.plt"
    os.mkfifo(fifo)
    writer = os.open(fifo, os.O_RDWR)
    try:
        os.write(writer, b"0.0       start time\n5.0       stop time\n")
        done = limited("to-csv", fifo)
    finally:
        os.close(writer)
    assert done.returncode == 1, done.stderr
    assert done.stderr == f'to-csv: {fifo}: not a result file (its first line is not ' \
                          '"#Ptolemy Plot file, generated by Tessivar")\n'


def test_a_range_too_fine_to_count_is_one_line(program, tmp_path):
    base = tmp_path / "base.txt"
    base.write_text("".join(short_lines()))
    out = tmp_path / "study"
    done = limited("study", base, "--out", out, "--set", "pulse.width=0:1:1e-1000000")
    assert done.returncode == 2
    assert done.stderr == "study: range '0:1:1e-1000000' of pulse.width holds more than the 100000 runs a study " \
                          "takes: about 1E+1000000 values\n"
    assert not out.exists()
