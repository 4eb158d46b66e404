"""quenmar_tools as a package: its interface, the install that
scripts/setup.sh makes (imported from any folder without PYTHONPATH, by the
scripts too), PYTHONPATH taking precedence over it, and the usage of the entry
points."""

import importlib.metadata
import json
import os
import re
import subprocess
from pathlib import Path
from urllib.parse import unquote, urlparse

import pytest

import quenmar_tools
from conftest import ROOT, SCRIPTS

PYTHON = "/usr/bin/python3"


def python(*arguments, cwd, pythonpath=None):
    """Debian's Python run in cwd, with PYTHONPATH as given (unset for None)."""
    environment = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    if pythonpath is not None:
        environment["PYTHONPATH"] = str(pythonpath)
    return subprocess.run([PYTHON, *map(str, arguments)], cwd=cwd, env=environment, capture_output=True, text=True,
                          timeout=60)


@pytest.fixture(scope="module")
def installed_clone(tmp_path_factory):
    """The clone whose package is installed on this machine (by its setup.sh):
    the folder of the editable install's metadata."""
    found = python("-I", "-c", "import importlib.metadata as m; "
                   "print(m.distribution('quenmar-tools').read_text('direct_url.json'))",
                   cwd=tmp_path_factory.mktemp("anywhere"))
    if found.returncode != 0:
        pytest.skip("quenmar_tools is not installed on this machine (scripts/setup.sh installs it)")
    origin = json.loads(found.stdout)
    if not origin.get("dir_info", {}).get("editable"):
        pytest.skip("quenmar_tools is installed, but not as the editable install of a clone that setup.sh makes")
    return Path(unquote(urlparse(origin["url"]).path))


def test_the_interface_is_the_packages():
    from quenmar_tools import Result, RunError, ToolError, __version__, read_result, simulate
    from quenmar_tools.results import read_result as reader
    assert read_result is reader and issubclass(RunError, ToolError)
    assert simulate.__module__ == "quenmar_tools.simulation" and Result.__module__ == "quenmar_tools.results"
    assert re.fullmatch(r"\d+\.\d+\.\d+", __version__)
    assert {"simulate", "Result", "read_result", "RunError", "ToolError"} <= set(dir(quenmar_tools))
    with pytest.raises(AttributeError, match="has no attribute 'simulat'"):
        quenmar_tools.simulat


def test_the_install_is_imported_from_any_folder(installed_clone, tmp_path):
    done = python("-c", "import quenmar_tools, importlib.metadata as m; "
                  "print(quenmar_tools.__file__, quenmar_tools.__version__, m.version('quenmar-tools'))",
                  cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    path, version, metadata_version = done.stdout.split()
    assert Path(path) == installed_clone / "python" / "quenmar_tools" / "__init__.py"
    assert version == metadata_version
    if installed_clone.resolve() == ROOT.resolve():
        assert version == quenmar_tools.__version__


def test_pythonpath_comes_before_the_install(tmp_path):
    other = tmp_path / "other" / "quenmar_tools"
    other.mkdir(parents=True)
    (other / "__init__.py").write_text("")
    done = python("-c", "import quenmar_tools; print(quenmar_tools.__file__)", cwd=tmp_path,
                  pythonpath=other.parent)
    assert done.returncode == 0 and done.stdout.strip() == str(other / "__init__.py")


@pytest.fixture
def installed_here(installed_clone):
    if installed_clone.resolve() != ROOT.resolve():
        pytest.skip(f"the install is that of another clone, {installed_clone} (its scripts/setup.sh ran last)")


def test_the_install_from_here_has_this_version_and_runs_the_scripts(installed_here, tmp_path):
    assert importlib.metadata.version("quenmar-tools") == quenmar_tools.__version__
    for script, text in (("to-csv", "RESULT.plt"), ("study", "BASE_INIT")):
        done = python(SCRIPTS / script, "--help", cwd=tmp_path)
        assert done.returncode == 0 and done.stdout.startswith("usage: ") and text in done.stdout, done.stderr


@pytest.mark.parametrize("command, text", [
    (["-m", "quenmar_tools.to_csv", "--help"], "RESULT.plt [OUT.csv]"),
    (["-m", "quenmar_tools.to_csv", "-h"], "RESULT.plt [OUT.csv]"),
    ([SCRIPTS / "to-csv", "--help"], "RESULT.plt [OUT.csv]"),
    ([SCRIPTS / "study", "--help"], "BASE_INIT"),
    (["-m", "quenmar_tools.study", "--help"], "BASE_INIT"),
])
def test_the_entry_points_print_their_usage(command, text, tmp_path):
    done = python(*command, cwd=tmp_path, pythonpath=ROOT / "python")
    assert done.returncode == 0 and done.stderr == ""
    assert done.stdout.startswith("usage: ") and text in done.stdout


def test_to_csv_without_a_result_is_a_usage_error(tmp_path):
    done = python("-m", "quenmar_tools.to_csv", cwd=tmp_path, pythonpath=ROOT / "python")
    assert done.returncode == 2 and done.stderr == "to-csv: usage: scripts/to-csv RESULT.plt [OUT.csv]\n"
