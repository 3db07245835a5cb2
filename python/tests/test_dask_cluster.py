"""The test cluster itself (dask_cluster.py): real scheduler and worker processes that run
tasks, and a worker killed with SIGKILL whose tasks the others redo."""

import sys
import time

import pytest

cloudpickle = pytest.importorskip("cloudpickle")
# The workers do not import the test modules: this one's functions travel by value.
cloudpickle.register_pickle_by_value(sys.modules[__name__])


def _slow_square(x):
    import time as t

    t.sleep(0.2)
    return x * x


def test_cluster_runs_tasks_and_survives_a_killed_worker(dask_cluster):
    distributed = pytest.importorskip("distributed")
    with distributed.Client(dask_cluster.address, timeout=30) as client:
        assert len(client.scheduler_info()["workers"]) == 3
        futures = client.map(_slow_square, range(24), pure=False)
        # Wait until the victim holds work, then kill it mid-task.
        deadline = time.monotonic() + 30
        victim = dask_cluster.workers[0]
        while time.monotonic() < deadline:
            processing = client.processing()
            if any(processing.values()):
                break
            time.sleep(0.02)
        dask_cluster.kill_worker(0)
        assert victim.poll() is not None
        assert client.gather(futures) == [x * x for x in range(24)]
        # The scheduler notices the loss: two workers remain.
        deadline = time.monotonic() + 30
        while len(client.scheduler_info()["workers"]) != 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert len(client.scheduler_info()["workers"]) == 2
    # Later tests of the module get three workers again.
    dask_cluster.add_worker("worker-3")
