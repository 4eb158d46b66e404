"""The runner: where the runs of a study, a fit or a sensitivity analysis run,
and how.

A Runner is local workers that stay (see workers.WorkerPool: the session's
pool, shared by every call that runs on this machine) or a Dask cluster
(cluster.DaskRunner, connected once and kept until the runner is closed),
with the time limit of a run and, on a cluster, how long to wait for a
worker. run_study, run_sets, sensitivity and fit take one as runner=; their
older keywords (jobs, scheduler, timeout, worker_wait, security) make one for
the call::

    from quenmar_tools import Runner, fit, run_study
    with Runner(jobs=8, timeout=30) as runner:
        run_study("base.txt", {"pulse.width": "20:80:10"}, out="widths", runner=runner)
        fit("base.txt", "measured.csv", {"pulse.width": "20~80"}, runner=runner)
"""

from __future__ import annotations

import dataclasses
import math
import os
from collections.abc import Iterable, Iterator, Sequence
from typing import Any

from . import InputError
from .cluster import DaskRunner
from .runners import WORKER_WAIT, Outcome, StopRequest
from .workers import Job, shared_pool

# --jobs is at most this many runs at once per core.
JOBS_PER_CORE = 4


def check_options(jobs: int | None, scheduler: str | None, timeout: float | None, worker_wait: float | None,
                  security: Any) -> None:
    """Refuses --jobs, --timeout and --worker-wait values that cannot be
    meant, and the options of the other runner.

    Raises:
        InputError: for jobs below 1 or above JOBS_PER_CORE runs per core,
            jobs or security settings that do not go with the runner, or
            seconds that are not a number above 0.
    """
    if jobs is not None and (isinstance(jobs, bool) or not isinstance(jobs, int)):
        raise InputError(f"--jobs {jobs!r}: give a whole number")
    if jobs is not None and jobs < 1:
        raise InputError(f"--jobs {jobs}: give at least 1")
    cores = len(os.sched_getaffinity(0))
    if jobs is not None and jobs > JOBS_PER_CORE * cores:
        raise InputError(f"--jobs {jobs}: give at most {JOBS_PER_CORE * cores} "
                         f"({JOBS_PER_CORE} per core of the {cores} here)")
    if jobs is not None and scheduler:
        raise InputError("--jobs is for local runs; the cluster's workers decide its parallelism")
    if security is not None and not scheduler:
        raise InputError("security settings go with a Dask scheduler")
    for option, seconds in (("--timeout", timeout), ("--worker-wait", worker_wait)):
        if seconds is not None and not 0 < seconds < math.inf:
            raise InputError(f"{option} {seconds:g}: give a number of seconds above 0")


class Runner:
    """Where the runs run: jobs local workers (default: one per core), or the
    Dask cluster at scheduler; each run within timeout seconds.

    Attributes:
        jobs: the local runs at once (None with a scheduler).
        scheduler: the Dask scheduler's address, or None for local runs.
        timeout: the most seconds a run may take; None for no limit.
        worker_wait: on a cluster, the seconds to wait for a worker when it
            has none.
        security: the cluster's TLS settings (see security.cluster_security).
    """

    def __init__(self, jobs: int | None = None, scheduler: str | None = None, *, timeout: float | None = None,
                 worker_wait: float = WORKER_WAIT, security: Any = None) -> None:
        """A runner of these settings; a cluster is reached at its first run.

        Raises:
            InputError: for settings that cannot be meant (see
                check_options).
        """
        check_options(jobs, scheduler, timeout, worker_wait, security)
        self.jobs = None if scheduler else jobs or len(os.sched_getaffinity(0))
        self.scheduler = scheduler or None
        self.timeout = timeout
        self.worker_wait = worker_wait
        self.security = security
        self.cluster: DaskRunner | None = None
        self.checked: set[str] = set()

    def __repr__(self) -> str:
        where = f"scheduler={self.scheduler!r}" if self.scheduler else f"jobs={self.jobs}"
        return f"Runner({where}, timeout={self.timeout!r})"

    def __enter__(self) -> Runner:
        return self

    def __exit__(self, *exception: object) -> None:
        self.close()

    def start(self, engine: str) -> None:
        """Readies the runner for runs by engine: on a cluster, connects once
        and checks once per engine that every worker can run it (the study's
        package sent to the workers that lack it).

        Raises:
            quenmar_tools.ToolError: as DaskRunner and its check_engine
                raise it.
        """
        if self.scheduler is None or engine in self.checked:
            return
        if self.cluster is None:
            self.cluster = DaskRunner(self.scheduler, self.timeout, self.worker_wait, self.security)
        try:
            self.cluster.check_engine(engine)
        except BaseException:
            self.close()
            raise
        self.checked.add(engine)

    def run(self, job: Job, runs: Iterable[tuple[int, Sequence[str]]], stop: StopRequest,
            count: int) -> Iterator[tuple[int, Outcome]]:
        """Runs the runs of the job within the runner's time limit and yields
        (index, outcome) as they finish (see workers.WorkerPool.run and
        cluster.DaskRunner.run).

        Raises:
            quenmar_tools.ToolError: when the cluster is lost (see
                DaskRunner.run).
        """
        job = dataclasses.replace(job, timeout=self.timeout)
        if self.scheduler is None:
            assert self.jobs is not None
            return shared_pool(self.jobs).run(job, runs, stop, count)
        self.start(job.engine)
        assert self.cluster is not None
        return self.cluster.run(job, runs, stop, count)

    def end_runs(self) -> None:
        """Ends the runs in flight on the cluster (local runs end with the
        iterator that run returned, once it is closed)."""
        if self.cluster is not None:
            self.cluster.end_runs()

    def close(self) -> None:
        """Lets the cluster go (the local workers stay for the session)."""
        if self.cluster is not None:
            self.cluster.stop()
            self.cluster = None
            self.checked.clear()


def runner_of(runner: Runner | None, jobs: int | None = None, scheduler: str | None = None,
              timeout: float | None = None, worker_wait: float | None = None,
              security: Any = None) -> tuple[Runner, bool]:
    """The runner of a call: the one given, or one made of the older
    keywords.

    Returns:
        The runner, and whether the call made it (and so closes it).

    Raises:
        InputError: for a runner given with any of the older keywords, or
            keywords that cannot be meant (see check_options).
    """
    if runner is not None:
        keywords = {"jobs": jobs, "scheduler": scheduler, "timeout": timeout, "worker_wait": worker_wait,
                    "security": security}
        given = [name for name, value in keywords.items() if value is not None]
        if given:
            raise InputError(f"give the runner's settings to the Runner, not beside it ({', '.join(given)})")
        if not isinstance(runner, Runner):
            raise InputError(f"runner {runner!r}: give a quenmar_tools.Runner")
        return runner, False
    return Runner(jobs, scheduler, timeout=timeout, worker_wait=WORKER_WAIT if worker_wait is None else worker_wait,
                  security=security), True
