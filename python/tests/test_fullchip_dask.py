"""Full-chip tiles run apart from one another, compared with a plain local run bit for bit: as
tasks on a real Dask cluster (a scheduler and 3 worker processes on localhost,
conftest.dask_cluster), where a worker killed with SIGKILL mid-run loses nothing and a rerun
computes only what is missing; and as a Slurm job array (scripts/fullchip-slurm.sh) with a
stand-in for sbatch that runs each job at once (array elements one after another, with
SLURM_ARRAY_TASK_ID), the stitch after the array."""

import os
import pathlib
import shutil
import subprocess
import threading
import time

import pytest

from conftest import REPO

import aerial

LAYOUT = REPO / "examples" / "line-end" / "line-end.gds"
SCENE = REPO / "examples" / "scenes" / "grating-conventional.toml"
# Small and coarse: 12 tiles of a 300 nm core at 4 nm pixels, kernels of a 300 nm ambit.
RUN = dict(layer="1/0", scene=SCENE, pixel=4, tile=300, ambit=300)
OUTPUTS = ("intensity.npy", "hotspots.csv", "hotspots.lyrdb", "contours.gds")


def outputs(directory):
    return {name: (pathlib.Path(directory) / name).read_bytes() for name in OUTPUTS}


@pytest.fixture(scope="module")
def local_run(tool, tmp_path_factory):
    out = tmp_path_factory.mktemp("local") / "run"
    summary = aerial.fullchip(LAYOUT, out=out, command=str(tool), **RUN)
    assert summary["run"]["tiles"] == 12 and summary["run"]["computed"] == 12
    return out, summary


def _client(dask_cluster):
    distributed = pytest.importorskip("distributed")
    return distributed.Client(dask_cluster.address, timeout=30)


def test_cluster_run_equals_the_local_run_bit_for_bit(tool, dask_cluster, local_run, tmp_path):
    out = tmp_path / "run"
    with _client(dask_cluster) as client:
        summary = aerial.fullchip(LAYOUT, out=out, command=str(tool), client=client, **RUN)
    run = summary["run"]
    assert (run["tiles"], run["computed"], run["kept"], run["workers"]) == (12, 12, 0, 3)
    assert run["tiles_per_second"] > 0
    # The tasks ran in the worker processes, not here.
    assert len({t["pid"] for t in run["tasks"]}) > 1 and os.getpid() not in {
        t["pid"] for t in run["tasks"]}
    assert outputs(out) == outputs(local_run[0])

    # A rerun computes only the tiles that are missing.
    digest_dirs = list((out / "tiles").iterdir())
    assert len(digest_dirs) == 1
    for k in (3, 7):
        (digest_dirs[0] / f"tile-{k}.bin").unlink()
    with _client(dask_cluster) as client:
        again = aerial.fullchip(LAYOUT, out=out, command=str(tool), client=client, **RUN)["run"]
    assert (again["computed"], again["kept"]) == (2, 10)
    assert sorted(t["tile"] for t in again["tasks"]) == [3, 7]
    assert outputs(out) == outputs(local_run[0])


def test_a_worker_killed_mid_run_loses_nothing(tool, dask_cluster, local_run, tmp_path):
    out = tmp_path / "run"
    killed = []

    def kill_a_busy_worker(client):
        # As soon as one of the cluster's workers holds a tile task, SIGKILL it.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            info = client.scheduler_info()["workers"]
            for address, keys in client.processing().items():
                name = str(info.get(address, {}).get("name", ""))
                if keys and name.startswith("worker-"):
                    index = int(name.split("-")[1])
                    if dask_cluster.workers[index].poll() is None:
                        dask_cluster.kill_worker(index)
                        killed.append(name)
                        return
            time.sleep(0.01)

    with _client(dask_cluster) as client:
        killer = threading.Thread(target=kill_a_busy_worker, args=(client,))
        killer.start()
        summary = aerial.fullchip(LAYOUT, out=out, command=str(tool), client=client, **RUN)
        killer.join()
    assert killed, "no worker was busy to be killed"
    assert summary["run"]["computed"] == 12
    assert outputs(out) == outputs(local_run[0])
    # Later tests of the module get three workers again, connected before they start (on a slow
    # machine a fresh worker takes seconds to reach the scheduler).
    dask_cluster.add_worker(f"worker-{len(dask_cluster.workers)}")
    with _client(dask_cluster) as client:
        client.wait_for_workers(3, timeout=60)


def test_the_command_runs_its_tiles_on_a_scheduler(tool, dask_cluster, local_run, tmp_path):
    out = tmp_path / "run"
    done = subprocess.run(
        [str(tool), "fullchip", str(LAYOUT), "--layer", "1/0", "--scene", str(SCENE), "--pixel",
         "4", "--tile", "300", "--ambit", "300", "-o", str(out), "--scheduler",
         dask_cluster.address], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "12 tiles (12 computed, 0 kept) on 3 workers" in done.stdout
    assert "tiles/s" in done.stdout
    assert outputs(out) == outputs(local_run[0])


def test_an_unreachable_scheduler_is_one_line(tool, tmp_path):
    pytest.importorskip("distributed")
    done = subprocess.run(
        [str(tool), "fullchip", str(LAYOUT), "--layer", "1/0", "--scene", str(SCENE), "-o",
         str(tmp_path / "run"), "--scheduler", "tcp://127.0.0.1:1"], capture_output=True,
        text=True, timeout=120,
        # Dask's own setting of how long to try (30 s by default).
        env=dict(os.environ, DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="2s"))
    assert done.returncode == 2
    lines = done.stderr.strip().splitlines()
    assert len(lines) == 1 and "--scheduler tcp://127.0.0.1:1: cannot reach it" in lines[0]


def test_a_missing_command_is_told(dask_cluster, tmp_path):
    missing = tmp_path / "no-such-aerial"
    shutil.copy(LAYOUT, tmp_path / "l.gds")
    with pytest.raises(aerial.FullchipError, match="cannot start .*no-such-aerial"):
        with _client(dask_cluster) as client:
            aerial.fullchip(tmp_path / "l.gds", out=tmp_path / "run", command=str(missing),
                            client=client, **RUN)


SCRIPT = REPO / "scripts" / "fullchip-slurm.sh"

FAKE_SBATCH = """#!/usr/bin/env bash
# Records its arguments, then runs the job now: an array element by element.
set -euo pipefail
echo "$*" >> "$SBATCH_LOG"
array=""
while [ $# -gt 0 ]; do
    case "$1" in
        --array=*) array=${1#--array=} ;;
        --*) ;;
        *) break ;;
    esac
    shift
done
if [ -n "$array" ]; then
    for ((i = ${array%-*}; i <= ${array#*-}; i++)); do
        SLURM_ARRAY_TASK_ID=$i SLURM_CPUS_PER_TASK=1 "$@" >/dev/null
    done
    echo "41;cluster"
else
    "$@" >/dev/null
    echo "42"
fi
"""


def test_slurm_array_then_stitch_gives_the_local_run(tool, local_run, tmp_path):
    sbatch = tmp_path / "sbatch"
    sbatch.write_text(FAKE_SBATCH)
    sbatch.chmod(0o755)
    log = tmp_path / "sbatch.log"
    out = tmp_path / "run"
    env = dict(os.environ, AERIAL=str(tool), SBATCH=str(sbatch), SBATCH_LOG=str(log))
    done = subprocess.run(
        [str(SCRIPT), "--partition=cpu", "--", str(LAYOUT), "--layer", RUN["layer"], "--scene",
         str(SCENE), "--pixel", "4", "--tile", "300", "--ambit", "300", "-o", str(out)],
        capture_output=True, text=True, timeout=300, env=env)
    assert done.returncode == 0, done.stderr
    assert "12 tiles as array job 41, stitched by job 42" in done.stdout
    jobs = log.read_text().splitlines()
    assert len(jobs) == 2
    assert "--partition=cpu" in jobs[0] and "--array=0-11" in jobs[0] and " tile " in jobs[0]
    assert "--dependency=afterok:41" in jobs[1] and " stitch " in jobs[1]
    assert outputs(out) == outputs(local_run[0])
