"""The layout read from the program and the init files written from it: a
replaced value keeps the line's comment, column and line end; values are
checked against the line's kind."""

import pytest

from quenmar_tools import ToolError
from quenmar_tools.init_files import InitFile, check_value, replaced_line
from quenmar_tools.layout import parse_layout, read_layout


def test_the_layout_comes_from_the_program(program):
    layout = read_layout(program)
    assert len(layout.entries) == 34
    assert [(e.number, e.kind, e.name) for e in layout.entries[:5]] == [
        (1, "real", "start"), (2, "real", "stop"), (3, "real", "step"), (4, "string", "method"),
        (5, "integer", "nx")]
    assert layout.entry("pulse.period").number == 21
    with pytest.raises(ToolError, match="valid names: start, stop, step, method, nx"):
        layout.entry("pulse.perod")


@pytest.mark.parametrize("text", ["1 real start\n3 real stop\n", "1 float start\n", "1 real\n", ""])
def test_a_layout_of_another_form_is_refused(text):
    with pytest.raises(ToolError):
        parse_layout(text)


@pytest.mark.parametrize("line, kind, value, expected", [
    ("50        pulse.width, percent\n", "real", "7.5", "7.5       pulse.width, percent\n"),
    ("50        pulse.width\r\n", "real", "0.000001234567", "0.000001234567 pulse.width\r\n"),
    ("  3 n\n", "real", "-1", "  -1 n\n"),
    ("0.5", "real", "2", "2"),
    ('"dassl"   integration method\n', "string", "euler", '"euler"   integration method\n'),
    ("no quote at all\n", "string", "euler", '"euler" no quote at all\n'),
])
def test_a_replaced_value_keeps_the_comment(line, kind, value, expected):
    assert replaced_line(line, kind, value) == expected


def test_only_named_lines_change(program):
    layout = read_layout(program)
    base = InitFile("".join(f"{k}  line {k}\n" for k in range(1, 35)))
    text = base.with_values([(layout.entry("pulse.width"), "12"), (layout.entry("method"), "euler")])
    lines = text.splitlines()
    assert lines[19] == "12  line 20" and lines[3] == '"euler" 4  line 4'
    assert [line for k, line in enumerate(lines) if k not in (3, 19)] == [
        f"{k}  line {k}" for k in range(1, 35) if k not in (4, 20)]


@pytest.mark.parametrize("name, value, good", [
    ("pulse.width", "1e-3", True), ("pulse.width", "-.5", True), ("pulse.width", "1e999", False),
    ("pulse.width", "nan", False), ("pulse.width", "1,5", False), ("pulse.width", "0x10", False),
    ("nx", "3", True), ("nx", "3.0", False), ("nx", "99999999999", False),
    ("method", "euler", True), ("method", 'eu"ler', False),
])
def test_values_suit_the_kind_of_their_line(program, name, value, good):
    entry = read_layout(program).entry(name)
    if good:
        assert check_value(entry, value) == value
    else:
        with pytest.raises(ToolError) as refused:
            check_value(entry, value)
        assert refused.value.status == 2
