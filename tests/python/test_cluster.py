"""scripts/study on a Dask LocalCluster whose runs go to the workers in
batches: the same summary and result files as local runs for run counts
around the batch sizes, the runs grouped into fewer tasks than runs, a
batch sent once its own runs are taken, resume sending only the runs left,
and within a batch a run past its time limit, a run ended by a signal, and
a study stopped while a batch's run hangs; the package sent to the workers
only when one lacks it, while a worker on which another version was loaded
since runs the study's own code again; and a worker killed in a batch, whose
temporary folder the next batch removes, and a scheduler killed while a
batch's results are gathered, which ends the study in one line."""

import os
import shutil
import signal
import subprocess
import sys
import time

import pytest
from distributed.diagnostics.plugin import SchedulerPlugin

import conftest
from conftest import (ROOT, complete_runs, fake_program, run_script, session_processes, stderr_lines,
                      summary_of, wait_for)
from quenmar_tools import cluster as cluster_module
from quenmar_tools.init_files import InitFile
from quenmar_tools.layout import read_layout
from quenmar_tools.runners import StopRequest
from quenmar_tools.summaries import default_summaries
from quenmar_tools.workers import LIBRARY, new_job

WORKERS = 2
# A fake program's hang, marked among the machine's processes by a fraction
# of a second new in each test process.
HANG = f"sleep 986.{int.from_bytes(os.urandom(4), 'big'):010d}"
PROMPTLY = 20


class BatchKeys(SchedulerPlugin):
    """A scheduler plugin that notes the key of every study batch that
    finishes (quenmar-runs-STUDY-FIRST_INDEX)."""

    def __init__(self):
        self.keys = []

    def transition(self, key, start, finish, *args, **kwargs):
        if finish == "memory" and str(key).startswith("quenmar-runs-"):
            self.keys.append(str(key))

    def first_indices(self):
        """The first run index of each batch that finished, and forgets them."""
        indices = sorted(int(key.rsplit("-", 1)[1]) for key in self.keys)
        self.keys.clear()
        return indices


@pytest.fixture(scope="module")
def cluster():
    """A LocalCluster of WORKERS single-thread worker processes on 127.0.0.1,
    and the batches its scheduler sees finish."""
    import distributed
    with distributed.LocalCluster(n_workers=WORKERS, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  protocol="tcp", dashboard_address="127.0.0.1:0",
                                  worker_dashboard_address="127.0.0.1:0", silence_logs=40) as local:
        batches = BatchKeys()
        local.scheduler.add_plugin(batches)
        yield local.scheduler_address, batches


@pytest.fixture
def batches(cluster):
    """The cluster's batch log, emptied for the test."""
    cluster[1].first_indices()
    return cluster[1]


def study(base, out, *arguments):
    return run_script("study", base, "--out", out, *arguments)


def widths(runs):
    return ["--set", f"pulse.width=0.5:{runs * 0.5:g}:0.5"]


@pytest.mark.parametrize("runs", [1, WORKERS, WORKERS + 1, 2 * 32 + 1, 150],
                         ids=["one run", "a run per worker", "one more than the workers",
                              "one more than a full batch per worker", "more than full batches take"])
def test_batches_give_the_summary_of_local_runs_in_order(program, short_base, tmp_path, cluster, batches, runs):
    address, _ = cluster
    local, remote = tmp_path / "local", tmp_path / "cluster"
    assert study(short_base, local, *widths(runs), "--keep", "results").returncode == 0
    done = study(short_base, remote, *widths(runs), "--keep", "results", "--scheduler", address)
    assert done.returncode == 0, done.stderr
    assert f"{runs} runs done, 0 failed" in done.stdout
    rows = summary_of(remote)
    assert rows == summary_of(local)
    assert [row["run"] for row in rows] == [str(index) for index in range(runs)]
    for index in range(runs):
        folder = f"runs/{index:05d}"
        assert (remote / folder / "result.plt").read_bytes() == (local / folder / "result.plt").read_bytes()
    # Every run in one batch, the batches starting at distinct runs; each
    # worker gets one while there are runs for both, and many runs share
    # a task.
    tasks = batches.first_indices()
    assert len(set(tasks)) == len(tasks) and tasks[0] == 0
    assert min(runs, WORKERS) <= len(tasks) <= runs
    if runs > 2 * 32:
        assert len(tasks) <= runs // 4


def test_a_batch_is_sent_once_its_own_runs_are_taken(program, short_base, tmp_path, cluster):
    # The first batch must not wait for the runs after it, and the batches
    # shrink from the most a batch holds towards one run at the end.
    runner = cluster_module.DaskRunner(cluster[0])
    runs = 150
    layout = read_layout(program)
    job = new_job(LIBRARY, InitFile.read(short_base, layout), [layout.entry("pulse.width")],
                  default_summaries(["pulse.y"]))
    taken, sent = [], []

    def study_runs():
        for index in range(runs):
            taken.append(index)
            yield index, (str(10 + index % 50),)

    def noting_submit(job, batch, submit=runner.submit):
        sent.append((len(taken), len(batch)))
        return submit(job, batch)

    runner.submit = noting_submit
    try:
        runner.check_engine(LIBRARY)
        outcomes = dict(runner.run(job, study_runs(), StopRequest(), runs))
    finally:
        runner.stop()
    assert sorted(outcomes) == list(range(runs))
    assert {outcome["status"] for outcome in outcomes.values()} == {0}
    sizes = [size for _, size in sent]
    assert [taken_then for taken_then, _ in sent] == [sum(sizes[:k + 1]) for k in range(len(sizes))]
    assert sizes[0] == cluster_module.DaskRunner.MOST_RUNS_PER_BATCH and sizes[-1] == 1
    assert sizes == sorted(sizes, reverse=True)


@pytest.mark.parametrize("missing", [[0, 1, 2], [1, 4, 7], [8]], ids=["first ones", "scattered", "last one"])
def test_resume_sends_only_the_runs_left(program, short_base, tmp_path, cluster, batches, missing):
    address, _ = cluster
    out = tmp_path / "study"
    grid = [*widths(9), "--scheduler", address]
    assert study(short_base, out, *grid).returncode == 0
    complete = summary_of(out)
    lines = (out / "runs.csv").read_text().splitlines(keepends=True)
    kept = "".join(line for line in lines if line.split(",")[5] not in map(str, missing))
    (out / "runs.csv").write_text(kept)
    batches.first_indices()
    done = study(short_base, out, *grid)
    assert done.returncode == 0, done.stderr
    assert f"9 runs done, 0 failed, {9 - len(missing)} taken from an earlier study" in done.stdout
    assert summary_of(out) == complete
    assert set(batches.first_indices()) <= set(missing)
    # Only the missing runs were added to the journal.
    added = (out / "runs.csv").read_text()[len(kept):].splitlines()
    assert sorted(int(line.split(",")[5]) for line in added) == missing


def hung_programs():
    """The fake programs' hangs still running anywhere on the machine."""
    return [command for command in session_processes().values() if command == HANG]


@pytest.mark.parametrize("case, command, status, message", [
    ("past its timeout", HANG, "124", "timed out: killed after 1 s (--timeout)"),
    ("ended by a signal", "kill -KILL $$", str(-signal.SIGKILL), "killed by signal SIGKILL"),
])
def test_a_failing_run_in_a_batch_leaves_the_others_of_it(program, short_base, tmp_path, cluster, case, command,
                                                          status, message):
    # Nine runs on two workers go in batches of three or fewer; the second
    # run (width 1) is in the first batch, with runs after it.
    address, _ = cluster
    failing = fake_program(tmp_path / "bin", {1: command})
    out = tmp_path / "study"
    grid = [*widths(9), "--timeout", "1", "--program", failing, "--scheduler", address]
    done = study(short_base, out, *grid)
    assert done.returncode == 3, done.stderr
    assert "9 runs done, 1 failed" in done.stdout
    rows = summary_of(out)
    assert [(row["status"], row["message"]) for row in rows] == [("0", "")] + [(status, message)] + [("0", "")] * 7
    assert 1 not in complete_runs(out)
    assert not hung_programs()
    again = study(short_base, out, *grid)
    assert "9 runs done, 1 failed, 8 taken from an earlier study" in again.stdout


def test_a_study_stopped_while_a_batch_hangs_ends_its_programs(program, short_base, tmp_path, cluster):
    # Runs 1 and 3 hang, each in a batch with a run after it (runs 0-2 and
    # 3-4): SIGTERM stops the study promptly, the workers end the hung
    # programs, and the runs of those batches are not recorded.
    address, _ = cluster
    hanging = fake_program(tmp_path / "bin", {1: HANG, 2: HANG})
    out = tmp_path / "study"
    running = conftest.start_study(short_base, out, *widths(9), "--program", hanging, "--scheduler", address)
    try:
        assert wait_for(lambda: len(hung_programs()) == 2)
        time.sleep(0.5)
        started = time.monotonic()
        running.send_signal(signal.SIGTERM)
        _, errors = running.communicate(timeout=PROMPTLY)
    finally:
        if running.returncode is None:
            running.kill()
            running.communicate()
    assert time.monotonic() - started < PROMPTLY
    assert running.returncode == 128 + signal.SIGTERM, errors
    assert "study: interrupted: " in errors
    finished = complete_runs(out)
    assert not {1, 2, 3, 4} & set(finished)
    assert [int(row["run"]) for row in summary_of(out)] == finished
    assert wait_for(lambda: not hung_programs(), PROMPTLY)


@pytest.fixture(scope="module")
def client(cluster):
    """A client of the module's cluster, to look at and change its workers."""
    import distributed
    with distributed.Client(cluster[0], set_as_default=False) as connected:
        yield connected


@pytest.fixture(scope="module")
def other_version(tmp_path_factory):
    """Another version of the package, whose batches fail: its zip file and
    its plugin's name."""
    folder = tmp_path_factory.mktemp("other") / "quenmar_tools"
    shutil.copytree(ROOT / "python" / "quenmar_tools", folder, ignore=shutil.ignore_patterns("__pycache__"))
    with open(folder / "workers.py", "a") as file:
        file.write("\n\ndef run_batch(*arguments):\n    raise RuntimeError('the other version ran')\n")
    archive, digest = cluster_module.package_archive(folder)
    return archive, digest


def mark_plugins(dask_worker, name):
    """Marks the worker's plugin of that name, so that a plugin sent anew
    (a new object) is told from the one the worker holds."""
    if name in dask_worker.plugins:
        dask_worker.plugins[name].marked = True


def plugin_state(dask_worker, name, digest):
    """Whether the worker holds the plugin (and the one marked), and whether
    it runs the package of the digest."""
    plugin = dask_worker.plugins.get(name)
    return plugin is not None, getattr(plugin, "marked", False), cluster_module.WORKER_SIDE.package_loaded(digest)


def drop_plugin(dask_worker, name):
    dask_worker.plugins.pop(name, None)


def load_other(dask_worker, archive, digest):
    cluster_module.WORKER_SIDE.load_package(dask_worker.local_directory, archive, digest)


@pytest.mark.parametrize("change, resent", [
    ("none", False),
    ("one worker lacks the package", True),
    ("another version loaded on every worker since", False),
    ("only another version sent to the workers", True),
])
def test_the_package_is_sent_only_when_a_worker_lacks_it(program, short_base, tmp_path, cluster, client, other_version,
                                                         change, resent):
    address, _ = cluster
    _, digest = cluster_module.package_archive()
    name = f"quenmar_tools-{digest}"
    other_archive, other_digest = other_version
    assert study(short_base, tmp_path / "first", *widths(2), "--scheduler", address).returncode == 0
    client.run(mark_plugins, name=name)
    workers = sorted(client.scheduler_info()["workers"])
    if change == "one worker lacks the package":
        client.run(drop_plugin, name=name, workers=workers[:1])
    elif change == "another version loaded on every worker since":
        client.run(load_other, archive=other_archive, digest=other_digest)
    elif change == "only another version sent to the workers":
        client.unregister_worker_plugin(name)
        client.register_worker_plugin(cluster_module.WORKER_SIDE.PackagePlugin(other_archive, other_digest),
                                      name=f"quenmar_tools-{other_digest}")
    try:
        done = study(short_base, tmp_path / "study", *widths(9), "--scheduler", address)
        assert done.returncode == 0, done.stderr
        assert "9 runs done, 0 failed" in done.stdout
        states = client.run(plugin_state, name=name, digest=digest)
    finally:
        if change == "only another version sent to the workers":
            client.unregister_worker_plugin(f"quenmar_tools-{other_digest}")
    # Every worker holds the plugin; it is a new one when the package was
    # sent (the scheduler sends it to all), the marked one otherwise.
    assert [states[worker][:2] for worker in workers] == [(True, not resent)] * len(workers)
    # A worker runs the study's package once it has run a batch or been
    # sent the package; the other version's batches would have failed.
    if resent or change == "none":
        assert all(loaded for _, _, loaded in states.values())


# ---------------------------------------------------------------------------
# A worker or the scheduler that dies

def parent_of(pid):
    """The parent's process id of a live process."""
    return int(open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[1])


def test_a_worker_killed_in_a_batch_has_its_folder_removed_by_the_next_batch(program, short_base, tmp_path):
    # As the out-of-memory killer kills a worker: the folder it had in its
    # temporary directory goes with the next batch there, here the one its
    # nanny's new worker runs again.
    import distributed
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    pause = f"sleep 1.5{int.from_bytes(os.urandom(4), 'big'):010d}"
    slow = fake_program(tmp_path / "bin", {1: pause})
    out = tmp_path / "study"
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  protocol="tcp", dashboard_address="127.0.0.1:0",
                                  worker_dashboard_address="127.0.0.1:0", silence_logs=50,
                                  env={"TMPDIR": str(temporary)}) as local:
        running = conftest.start_study(short_base, out, *widths(3), "--program", slow, "--scheduler",
                                       local.scheduler_address)
        try:
            assert wait_for(lambda: pause in session_processes().values(), PROMPTLY)
            [sleeping] = [pid for pid, command in session_processes().items() if command == pause]
            # The program's parent is the worker thread's pool worker, whose
            # parent is the Dask worker.
            worker = parent_of(parent_of(parent_of(sleeping)))
            assert parent_of(worker) == os.getpid()  # the nanny's worker process
            assert len(list(temporary.iterdir())) >= 1
            os.kill(worker, signal.SIGKILL)
            output, errors = running.communicate(timeout=3 * PROMPTLY)
        finally:
            if running.returncode is None:
                running.kill()
                running.communicate()
    assert running.returncode == 0, errors
    assert "3 runs done, 0 failed" in output
    assert list(temporary.iterdir()) == []


# A scheduler and its workers in a process of their own, which the scheduler
# kills (SIGKILL to its process group) as soon as a study asks it for a
# batch's results: the gather is in flight in the study's client then.
DYING_SCHEDULER = """
import os
import signal
import time
import distributed
with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                              protocol="tcp", dashboard_address="127.0.0.1:0",
                              worker_dashboard_address="127.0.0.1:0", silence_logs=50) as cluster:
    gather = cluster.scheduler.handlers["gather"]

    async def dying_gather(keys, **options):
        if any(str(key).startswith("quenmar-runs-") for key in keys):
            os.killpg(0, signal.SIGKILL)
        return await gather(keys=keys, **options)

    cluster.scheduler.handlers["gather"] = dying_gather
    print(cluster.scheduler_address, flush=True)
    while True:
        time.sleep(1)
"""


def test_a_scheduler_killed_while_a_batch_is_gathered_ends_the_study_in_one_line(program, short_base, tmp_path):
    host = subprocess.Popen([sys.executable, "-c", DYING_SCHEDULER], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True, start_new_session=True)
    try:
        address = host.stdout.readline().strip()
        assert address.startswith("tcp://127.0.0.1:")
        done = study(short_base, tmp_path / "study", *widths(9), "--scheduler", address)
    finally:
        try:
            os.killpg(host.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        host.wait()
    assert done.returncode == 1
    assert stderr_lines(done.stderr) == [
        f"study: the runs stopped after 0 of 9 (the Dask scheduler at {address} is gone); the summary holds the "
        "finished ones and the same command resumes the study"], done.stderr
