"""A real Dask cluster on localhost for the tests: one ``dask scheduler`` process and worker
processes (``dask worker``, each its own process without a nanny, so a killed worker stays dead
and its tasks must be redone elsewhere), on free ports the scheduler picks.

The processes are Debian's ``python3-distributed`` run by /usr/bin/python3; they inherit the
test's environment (PYTHONPATH finds the aerial module) and are always stopped at the end, by
their own process ids.
"""

from __future__ import annotations

import json
import os
import signal
import subprocess
import time
from typing import List, Optional

PYTHON = "/usr/bin/python3"
START_SECONDS = 60.0


class DaskCluster:
    """The scheduler's address and the worker processes, started by :meth:`start`."""

    def __init__(self, directory: str, workers: int) -> None:
        self.directory = directory
        self.count = workers
        self.address = ""
        self.scheduler: Optional[subprocess.Popen] = None
        self.workers: List[subprocess.Popen] = []
        self._logs: List = []

    def _spawn(self, name: str, args: List[str]) -> subprocess.Popen:
        log = open(os.path.join(self.directory, name + ".log"), "wb")
        self._logs.append(log)
        # A session of its own: a signal meant for the test (Ctrl-C) does not reach it first,
        # and it is stopped by its own pid below.
        return subprocess.Popen([PYTHON, "-m", *args], stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT, start_new_session=True,
                                cwd=self.directory)

    def log(self, name: str) -> str:
        with open(os.path.join(self.directory, name + ".log"), "rb") as f:
            return f.read().decode(errors="replace")

    def start(self) -> "DaskCluster":
        info = os.path.join(self.directory, "scheduler.json")
        self.scheduler = self._spawn("scheduler", [
            "distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
            "--no-dashboard", "--scheduler-file", info])
        deadline = time.monotonic() + START_SECONDS
        while not self.address:
            if self.scheduler.poll() is not None:
                raise RuntimeError("dask scheduler ended at start:\n" + self.log("scheduler"))
            if time.monotonic() > deadline:
                raise RuntimeError("dask scheduler did not start:\n" + self.log("scheduler"))
            try:
                with open(info) as f:
                    self.address = json.load(f)["address"]
            except (OSError, ValueError, KeyError):
                time.sleep(0.05)
        for k in range(self.count):
            self.add_worker(f"worker-{k}")
        from distributed import Client

        with Client(self.address, timeout=START_SECONDS) as client:
            client.wait_for_workers(self.count, timeout=START_SECONDS)
        return self

    def add_worker(self, name: str) -> subprocess.Popen:
        local = os.path.join(self.directory, name)
        os.makedirs(local, exist_ok=True)
        worker = self._spawn(name, [
            "distributed.cli.dask_worker", self.address, "--name", name, "--nthreads", "1",
            "--nworkers", "1", "--no-nanny", "--no-dashboard", "--host", "127.0.0.1",
            "--local-directory", local, "--death-timeout", "60"])
        self.workers.append(worker)
        return worker

    def kill_worker(self, k: int) -> None:
        """SIGKILL to worker k: no goodbye to the scheduler, its running tasks are lost."""
        worker = self.workers[k]
        os.kill(worker.pid, signal.SIGKILL)
        worker.wait(timeout=30)

    def stop(self) -> None:
        for process in self.workers + ([self.scheduler] if self.scheduler else []):
            if process.poll() is None:
                process.terminate()
        for process in self.workers + ([self.scheduler] if self.scheduler else []):
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(timeout=10)
        for log in self._logs:
            log.close()
