"""A study's runs on a Dask cluster.

DaskRunner sends the runs to a Dask distributed scheduler in batches, one
task per batch, and yields each run's outcome as its batch comes back. On a
worker, a batch runs in a pool of that worker thread's own (see
workers.run_batch): through the library call unless the study names a
program, each run reduced to its summary there. The package, with its
compiled extension, goes to the workers that lack it as a worker plugin (see
worker_side), so that a worker needs no program at a fixed path; before the
runs, every worker is checked to run the study's own version.
"""

from __future__ import annotations

import dataclasses
import hashlib
import importlib
import io
import itertools
import logging
import os
import shutil
import socket
import sys
import threading
import time
import types
import zipfile
from collections.abc import Iterable, Iterator, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any, ClassVar

from . import StrPath, ToolError
from .runners import STOP_GRACE, WORKER_WAIT, Outcome, StopRequest
from .security import SecuritySetting, check_handshake, cluster_security, scheme_of
from .workers import Job, store_files

if TYPE_CHECKING:
    import distributed
    import distributed.security

# This package's name, which its zip file for Dask workers begins with.
PACKAGE = "quenmar_tools"


def worker_side() -> types.SimpleNamespace:
    """What a study asks of a Dask worker before and around its runs, made in
    here so that cloudpickle sends these functions and the plugin class by
    value (it sends a module's own functions by reference): they run on a
    worker that lacks this package or has another version of it, and so use
    nothing but the standard library.

    The package goes to a worker as a zip file named after its digest,
    "quenmar_tools-DIGEST.zip" in the worker's folder, put first on
    sys.path; the package is loaded there when the zip file is first on
    sys.path and every loaded module of the package comes from it. Loading
    it drops the package's modules loaded before (another version's), so
    that the next task imports them all from the zip file, and clears the
    worker's cache of unpickled functions, which would hold the old ones.

    Returns:
        A namespace of program_problem, package_loaded, load_package,
        worker_state, PackagePlugin and run_checked (see each).
    """
    def program_problem(program: str) -> str | None:
        """Why the program cannot run here, or None.

        Args:
            program: the path of Quenmar.

        Returns:
            "... does not exist" or "... is not executable", or None when it
            is an executable file.
        """
        if not os.path.isfile(program):
            return f"{program} does not exist"
        if not os.access(program, os.X_OK):
            return f"{program} is not executable"
        return None

    def package_loaded(digest: str) -> bool:
        """Whether this process runs the package of this digest.

        Args:
            digest: the package's digest (see package_archive).

        Returns:
            True when its folder is first on sys.path and every module of
            the package loaded comes from it.
        """
        if not sys.path or os.path.basename(sys.path[0]) != f"{PACKAGE}-{digest}":
            return False
        inside = sys.path[0] + os.sep
        return all((getattr(module, "__file__", None) or "").startswith(inside)
                   for name, module in list(sys.modules.items()) if name.split(".")[0] == PACKAGE)

    def load_package(folder: str, archive: bytes, digest: str) -> None:
        """Makes this process run the package of the zip file archive: the
        archive unpacked into a folder of its digest in folder (unless it is
        there; an extension module cannot be loaded from a zip file), that
        folder first on sys.path in place of any other version's, the
        package's modules loaded before dropped.

        Args:
            folder: the worker's folder.
            archive: the zip file's bytes.
            digest: its digest.
        """
        place = os.path.join(folder, f"{PACKAGE}-{digest}")
        if not os.path.isdir(place):
            unpacking = f"{place}.{os.getpid()}.part"
            shutil.rmtree(unpacking, ignore_errors=True)
            with zipfile.ZipFile(io.BytesIO(archive)) as zipped:
                for member in zipped.infolist():
                    # Only the package's own files, each inside the folder.
                    if member.filename.startswith(f"{PACKAGE}/") and ".." not in member.filename.split("/"):
                        zipped.extract(member, unpacking)
                        if member.filename.endswith(".so"):
                            os.chmod(os.path.join(unpacking, member.filename), 0o755)
            try:
                os.rename(unpacking, place)
            except OSError:  # another process of the worker unpacked it first
                shutil.rmtree(unpacking, ignore_errors=True)
        sys.path[:] = [place, *(entry for entry in sys.path if not os.path.basename(entry).startswith(f"{PACKAGE}-"))]
        for name in [name for name in sys.modules if name.split(".")[0] == PACKAGE]:
            del sys.modules[name]
        importlib.invalidate_caches()
        from distributed.worker import cache_loads

        cache_loads.data.clear()

    def worker_state(engine: str, plugin: str, dask_worker: Any) -> tuple[str | None, int, bool]:
        """A worker's answer to the study's one question before the runs,
        run there by Client.run.

        Args:
            engine: the path of Quenmar, or "library" for the library call
                (checked once the package is there, see engine_problem).
            plugin: the name of the package's plugin.
            dask_worker: the worker.

        Returns:
            Why the program cannot run on it (see program_problem), its
            threads, and whether it holds the package's plugin.
        """
        problem = None if engine == "library" else program_problem(engine)
        return problem, dask_worker.state.nthreads, plugin in dask_worker.plugins

    class PackagePlugin:
        """A Dask worker plugin that holds the package's zip file and loads
        it on its worker (see load_package), on every worker that joins the
        cluster too; a worker that runs it already is left as it is.

        Attributes:
            archive: the zip file's bytes.
            digest: its digest.
            lock: on the worker, held while the package is loaded.
        """

        def __init__(self, archive: bytes, digest: str) -> None:
            """The plugin of the zip file archive of this digest."""
            self.archive = archive
            self.digest = digest

        def setup(self, worker: Any) -> None:
            """Loads the package on the worker unless it runs it already."""
            self.lock = threading.Lock()
            self.load(worker)

        def load(self, worker: Any) -> None:
            """Loads the package on the worker unless it runs it already."""
            with self.lock:
                if not package_loaded(self.digest):
                    load_package(worker.local_directory, self.archive, self.digest)

    def run_checked(plugin: str, function: str, *arguments: Any) -> Any:
        """A task of the study on a worker: makes sure the worker runs the
        study's package (another study may have loaded another version
        since) and calls the package's function there.

        Args:
            plugin: the name of the package's plugin.
            function: MODULE.NAME, a function of a module of the package.
            arguments: its arguments.

        Returns:
            What the function returns.

        Raises:
            RuntimeError: when the worker does not hold the plugin.
        """
        from distributed import get_worker

        worker = get_worker()
        holder = worker.plugins.get(plugin)
        if holder is None:
            raise RuntimeError(f"worker {worker.address} lacks the study's package ({plugin})")
        holder.load(worker)
        module, _, name = function.rpartition(".")
        return getattr(importlib.import_module(f"{PACKAGE}.{module}"), name)(*arguments)

    return types.SimpleNamespace(program_problem=program_problem, package_loaded=package_loaded,
                                 load_package=load_package, worker_state=worker_state, PackagePlugin=PackagePlugin,
                                 run_checked=run_checked)


WORKER_SIDE = worker_side()


program_problem = WORKER_SIDE.program_problem


def package_archive(folder: StrPath | None = None) -> tuple[bytes, str]:
    """This package as a zip file for the Dask workers: its modules and its
    compiled extension.

    Args:
        folder: the package's folder; None for this package's.

    Returns:
        The zip file's bytes (its entries dated alike, so that the same
        files give the same bytes) and its digest, the first 16 hex digits
        of its SHA-256.
    """
    package = Path(folder) if folder is not None else Path(__file__).resolve().parent
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w", zipfile.ZIP_DEFLATED) as zipped:
        for source in sorted([*package.rglob("*.py"), *package.glob("_engine*.so")]):
            zipped.writestr(zipfile.ZipInfo(f"{PACKAGE}/{source.relative_to(package).as_posix()}"), source.read_bytes(),
                            compress_type=zipfile.ZIP_DEFLATED)
    archive = data.getvalue()
    return archive, hashlib.sha256(archive).hexdigest()[:16]


def scheduler_place(address: str) -> tuple[str, int]:
    """The host and port of a tcp://HOST:PORT or tls://HOST:PORT address.

    Args:
        address: the address, the host in brackets allowed.

    Returns:
        The host (without brackets) and the port.

    Raises:
        ToolError: status 2 for an address of another form.
    """
    scheme, _, place = address.partition("://")
    host, _, port = place.rpartition(":")
    host = host.strip("[]")
    if scheme not in ("tcp", "tls") or not host or not port.isdigit() or not 0 < int(port) < 65536:
        raise ToolError(f"--scheduler {address!r} is not tcp://HOST:PORT or tls://HOST:PORT", 2)
    return host, int(port)


def reachable(address: str, security: distributed.security.Security | None = None) -> None:
    """Checks that a connection to the scheduler can be made (with TLS, a
    handshake: see check_handshake), so that a refused address or
    certificate fails at once, not after the client's time-out of retries.

    Args:
        address: tcp://HOST:PORT or tls://HOST:PORT.
        security: the client's Security for a tls:// address; None for tcp://.

    Raises:
        ToolError: status 2 for an address of another form; status 1 when
            no connection is made within 15 s, or a certificate is refused.
    """
    place = scheduler_place(address)
    if security is not None:
        check_handshake(address, place, security)
        return
    try:
        with socket.create_connection(place, timeout=15):
            pass
    except OSError as error:
        raise ToolError(f"cannot reach the Dask scheduler at {address}: {error.strerror or error}")


# The loggers of the Dask client and its event loop, each with all of its
# descendants.
DASK_LOGGERS = ("asyncio", "tornado", "distributed")


def quiet_dask_logging() -> None:
    """Silences the log records of the Dask client and its event loop in this
    process: what the study has to say about its cluster it says in one line
    of its own.

    Every logger below them that exists is silenced too, not only the top
    ones: a logger with a level of its own hands its records to the handlers
    of its parents whatever their level, and distributed gives some a level
    (tornado.application, which logs the traceback of an exception in a
    callback of the event loop, such as a batch's results gathered from a
    scheduler that died meanwhile). Loggers made later take their parents'
    level."""
    for name in [*DASK_LOGGERS, *logging.root.manager.loggerDict]:
        if name.split(".")[0] in DASK_LOGGERS:
            logging.getLogger(name).setLevel(logging.CRITICAL + 1)


class DaskRunner:
    """Runs on an existing Dask distributed cluster. The workers need the
    program at the same path (and its shared libraries) and Python 3 with
    python3-distributed and python3-numpy; this package is shipped to them.

    The runs go to the workers in batches, one task each, run one after the
    other on their worker (see run_batch_on_worker): a run of the example
    takes about as long as the cluster's own handling of a task, so one task
    per run would leave the workers waiting half the time. A batch's size
    follows the runs still to send and the worker threads: about
    BATCHES_PER_THREAD batches per thread, so that the last ones end close
    together, and at most MOST_RUNS_PER_BATCH runs, so that the outcomes
    keep coming as the study goes on and a lost worker loses little.

    Attributes:
        address: the scheduler's address.
        security: the TLS settings of a tls:// scheduler; None for tcp://.
        timeout: the seconds a run may take; None for no limit.
        worker_wait: the seconds the study waits for a worker when the
            cluster has none before it gives up.
        threads: the worker threads of the cluster when last asked.
        futures: the batches in flight by key, each with its runs' indices.
        study: the key part of this study's runs, which workers.stop_study names.
        without_workers_since: time.monotonic() when the cluster was first
            seen without workers; None while it has some.
        looked_at: time.monotonic() when the workers were last asked for.
        archive: this package's zip file for the workers (package_archive).
        plugin: the name of its worker plugin, PACKAGE-DIGEST.
        client: the client connected to the scheduler; None once stopped.
    """

    # Batches in flight per worker thread, so that a worker finds its next
    # batch waiting.
    BATCHES_AHEAD_PER_THREAD: ClassVar[int] = 2
    # A study is cut into about this many batches per worker thread.
    BATCHES_PER_THREAD: ClassVar[int] = 2
    # The most runs in one batch.
    MOST_RUNS_PER_BATCH: ClassVar[int] = 32
    # Sending the package is tried this often, a second apart: workers that
    # join or leave meanwhile can make one try fail.
    SHIP_TRIES: ClassVar[int] = 3

    address: str
    security: distributed.security.Security | None
    timeout: float | None
    worker_wait: float
    threads: int
    futures: dict[str, tuple[distributed.Future, list[int]]]
    study: str
    without_workers_since: float | None
    looked_at: float
    archive: bytes
    plugin: str
    client: distributed.Client | None

    def __init__(self, address: str, timeout: float | None = None, worker_wait: float = WORKER_WAIT,
                 security: SecuritySetting = None) -> None:
        """Checks the address and the TLS files, connects to the scheduler and
        makes the zip file of this package for its workers (check_program
        sends it), over TLS for a tls:// address.

        Args:
            address: the scheduler, tcp://HOST:PORT or tls://HOST:PORT.
            timeout: the seconds a run may take; None for no limit.
            worker_wait: the seconds to wait for a worker when the cluster
                has none.
            security: for a tls:// address, a distributed.security.Security
                or the paths of the CA file, this client's certificate and
                its key (see cluster_security); None for tcp://.

        Raises:
            ToolError: status 1 when python3-distributed is missing, the
                scheduler cannot be reached or refuses the certificate, or a
                TLS file cannot be read; status 2 for an address of another
                form, a tls:// address without TLS files, TLS files with a
                tcp:// address, or a TLS file that is not PEM.
        """
        try:
            from distributed import Client
        except ImportError:
            raise ToolError("--scheduler needs python3-distributed (scripts/setup.sh installs it)")
        quiet_dask_logging()
        scheduler_place(address)
        self.security = cluster_security(address, security)
        reachable(address, self.security)
        self.address = address
        self.timeout = timeout
        self.worker_wait = worker_wait
        self.threads = 1
        self.futures = {}
        self.study = os.urandom(6).hex()
        self.without_workers_since = None
        self.looked_at = time.monotonic()
        self.archive, digest = package_archive()
        # Named after the package's digest, so that the scheduler keeps one
        # plugin for each version of the package, not one per study.
        self.plugin = f"{PACKAGE}-{digest}"
        try:
            self.client = Client(address, timeout="15s", set_as_default=False, security=self.security)
        except (OSError, TimeoutError, ValueError) as error:
            raise ToolError(f"cannot reach the Dask scheduler at {address}: {error}")

    def check_engine(self, engine: str) -> None:
        """Checks that every worker can run the engine, notes the cluster's
        worker threads, and sends this package to the workers unless every
        worker holds it already: one round trip to the workers when they do
        and the engine is a program, one more for the library call, whose
        extension every worker loads once.

        The package goes as a Dask worker plugin (see PackagePlugin in
        worker_side) named after its digest, which the scheduler also gives
        every worker that joins later. Each batch makes sure that its worker
        runs this package before it runs (see run_checked), so that a worker
        on which another study has loaded another version since runs this
        study's code again, loaded from the plugin it holds.

        Args:
            engine: "library" for the library call (shipped with the
                package), or the path of Quenmar, the same on every worker.

        Raises:
            ToolError: status 1 when the cluster has no workers, a worker
                lacks the program or cannot execute it or cannot load the
                extension, or the package cannot be sent (after SHIP_TRIES
                tries).
        """
        states = self.client.run(WORKER_SIDE.worker_state, engine, self.plugin)
        if not states:
            raise ToolError(f"the Dask cluster at {self.address} has no workers")
        for worker, (problem, _, _) in sorted(states.items()):
            if problem:
                raise ToolError(f"worker {worker}: {problem}; every worker needs the program at the same path")
            if self.security is not None and scheme_of(worker) != "tls":
                raise ToolError(f"worker {worker} is reached over plain {scheme_of(worker)}://; with TLS every "
                                "worker has to be started with --tls-ca-file, --tls-cert and --tls-key")
        self.threads = sum(threads for _, threads, _ in states.values())
        if not all(holds_plugin for _, _, holds_plugin in states.values()):
            for attempt in range(1, self.SHIP_TRIES + 1):
                try:
                    self.ship_package()
                    break
                except Exception as error:
                    if attempt == self.SHIP_TRIES:
                        raise ToolError(f"cannot send the study's Python package to the workers at {self.address}: "
                                        f"{type(error).__name__}: {error} ({attempt} tries)")
                    time.sleep(1)
        if engine == "library":
            problems = self.client.run(WORKER_SIDE.run_checked, self.plugin, "workers.engine_problem")
            for worker, problem in sorted(problems.items()):
                if problem:
                    raise ToolError(f"worker {worker}: {problem}")

    def ship_package(self) -> None:
        """Registers the package's plugin with the scheduler, which sets it
        up on every worker (the package loaded where it does not run yet)
        and on every worker that joins later.

        Raises:
            Exception: whatever the registration raises.
        """
        digest = self.plugin.rpartition("-")[2]
        self.client.register_worker_plugin(WORKER_SIDE.PackagePlugin(self.archive, digest), name=self.plugin)

    def run(self, job: Job, runs: Iterable[tuple[int, Sequence[str]]], stop: StopRequest,
            count: int) -> Iterator[tuple[int, Outcome]]:
        """Sends the runs to the cluster in batches as its worker threads have
        room for them and yields the outcomes of each batch as it finishes.

        Each batch is sized from the runs still to come (see batch_size),
        so that the batches shrink towards the study's end, and only its own
        runs are taken before it is sent. On its worker a batch runs in that
        worker thread's own pool (see workers.run_batch): the runs' files
        come back only when the job keeps them, and are written into their
        folders here.

        Args:
            job: what the runs share.
            runs: (index, value texts), taken as the cluster has room.
            stop: ends the runs early (without yielding the batches in
                flight) once a stop is asked for; end_runs then ends them.
            count: the most runs runs holds (it may skip runs that are
                complete already, and so hold fewer).

        Yields:
            (index, outcome), batch by batch in the order the batches finish
            and within a batch in its order; {"error": why} for a run whose
            batch failed as a task (a worker lost during it too often).

        Raises:
            ToolError: status 1 when the scheduler is gone, or the cluster
                has had no workers for worker_wait seconds.
        """
        from distributed import as_completed as completed_futures

        sent_job = dataclasses.replace(job, out=None)
        # The results are gathered in the client's own thread as the batches
        # finish, not one round trip per batch.
        completed = completed_futures(loop=self.client.loop, with_results=True, raise_errors=False)
        todo = iter(runs)
        more = True
        sent = 0
        while True:
            self.look_at_cluster()
            threads = max(1, self.threads)
            while more and len(self.futures) < self.BATCHES_AHEAD_PER_THREAD * threads:
                batch = [(index, tuple(values)) for index, values in
                         itertools.islice(todo, self.batch_size(count - sent, threads))]
                if not batch:
                    more = False
                    break
                sent += len(batch)
                try:
                    future = self.submit(sent_job, batch)
                except Exception:
                    self.check_scheduler()
                    raise
                self.futures[future.key] = (future, [index for index, _ in batch])
                completed.add(future)
            if not self.futures:
                return
            done = self.next_done(completed, stop)
            if done is None:
                return
            future, result = done
            _, indices = self.futures.pop(future.key)
            if future.status == "finished":
                for index, outcome in result:
                    store_files(job, index, outcome.pop("files", None))
                    yield index, outcome
            else:  # a task error, or a batch cancelled when the scheduler went away
                self.check_scheduler()
                error = result[1] if isinstance(result, tuple) else result
                for index in indices:
                    yield index, {"error": f"{type(error).__name__}: {error}"}

    def submit(self, job: Job, batch: list[tuple[int, tuple[str, ...]]]) -> distributed.Future:
        """Submits a batch (see workers.run_batch), keyed by the study and
        its first run.

        On each submit the client looks for the source of the code that
        submits, to show on its dashboard: about a millisecond, a share of
        the client's time per batch worth saving for a text the study does
        not need. Ignoring every module while it submits makes the
        dashboard show "<Code not available>" for the study's batches.

        Returns:
            The batch's future.
        """
        import dask.config

        with dask.config.set({"distributed.diagnostics.computations.ignore-modules": [".*"]}):
            return self.client.submit(WORKER_SIDE.run_checked, self.plugin, "workers.run_batch", job, batch,
                                      self.study, key=f"quenmar-runs-{self.study}-{batch[0][0]}", pure=False)

    def batch_size(self, left: int, threads: int) -> int:
        """The size of the next batch.

        Args:
            left: the most runs still to send.
            threads: the cluster's worker threads.

        Returns:
            The runs left cut into BATCHES_PER_THREAD batches per thread,
            between 1 and MOST_RUNS_PER_BATCH runs.
        """
        share = -(-left // (self.BATCHES_PER_THREAD * threads))
        return max(1, min(share, self.MOST_RUNS_PER_BATCH))

    def next_done(self, completed: distributed.as_completed,
                  stop: StopRequest) -> tuple[distributed.Future, Any] | None:
        """The next run to finish with its result, waited for in short steps,
        the cluster checked meanwhile (see check_cluster).

        Args:
            completed: the as_completed of the runs in flight.
            stop: the study's stop request.

        Returns:
            (future, result); None once a stop is asked for.

        Raises:
            ToolError: as check_cluster does.
        """
        while not stop:
            if completed.has_ready():
                return next(completed)
            self.check_cluster()
            with completed.thread_condition:
                completed.thread_condition.wait(timeout=0.2)
        return None

    def look_at_cluster(self) -> None:
        """Asks the scheduler for its workers, at most once a second: notes
        their threads (the runs submitted ahead follow them), and since when
        the cluster has had none."""
        now = time.monotonic()
        if now - self.looked_at < 1 or self.client is None or self.client.status != "running":
            return
        self.looked_at = now
        workers = self.client.scheduler_info()["workers"]
        if workers:
            self.threads = sum(info["nthreads"] for info in workers.values())
            self.without_workers_since = None
        elif self.without_workers_since is None:
            self.without_workers_since = now

    def check_scheduler(self) -> None:
        """Raises ToolError (status 1) when the client has lost the scheduler:
        the runs in flight are lost with it."""
        if self.client is None or self.client.status != "running":
            raise ToolError(f"the Dask scheduler at {self.address} is gone")

    def check_cluster(self) -> None:
        """Checks the scheduler and the workers (see look_at_cluster).

        Raises:
            ToolError: status 1 when the scheduler is gone, or the cluster
                has had no workers for worker_wait seconds.
        """
        self.look_at_cluster()
        self.check_scheduler()
        since = self.without_workers_since
        if since is not None and time.monotonic() - since >= self.worker_wait:
            raise ToolError(f"the Dask cluster at {self.address} has had no workers for {self.worker_wait:g} s")

    def end_runs(self) -> None:
        """Cancels the runs in flight and ends them on the workers (see
        workers.stop_study); the client stays connected for the runs to
        come."""
        if self.client is None or not self.futures:
            return
        try:
            if self.client.status == "running":
                self.client.cancel([future for future, _ in self.futures.values()])
                self.client.run(WORKER_SIDE.run_checked, self.plugin, "workers.stop_study", self.study,
                                on_error="ignore", callback_timeout=STOP_GRACE + 3)
        except Exception:  # the cluster went away meanwhile: nothing is left to stop there
            pass
        self.futures = {}
        # The next runs go under a new key, which the stop does not name.
        self.study = os.urandom(6).hex()

    def stop(self) -> None:
        """Ends the runs in flight (see end_runs) and closes the client; does
        nothing once stopped, and only closes the client when the scheduler
        is gone."""
        if self.client is None:
            return
        self.end_runs()
        try:
            self.client.close(timeout=STOP_GRACE + 3)
        except Exception:
            pass
        self.client = None
