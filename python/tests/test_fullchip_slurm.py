"""scripts/fullchip-slurm.sh with a stand-in for sbatch that runs each job at once (array
elements one after another, with SLURM_ARRAY_TASK_ID): the plan, the array and the stitch job
give the files of a local run, and the stitch waits on the array."""

import os
import subprocess

from conftest import REPO
from test_fullchip_dask import LAYOUT, OUTPUTS, RUN, SCENE, local_run, outputs  # noqa: F401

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


def test_slurm_array_then_stitch_gives_the_local_run(tool, local_run, tmp_path):  # noqa: F811
    sbatch = tmp_path / "sbatch"
    sbatch.write_text(FAKE_SBATCH)
    sbatch.chmod(0o755)
    log = tmp_path / "sbatch.log"
    out = tmp_path / "run"
    env = dict(os.environ, AERIAL=str(tool), SBATCH=str(sbatch), SBATCH_LOG=str(log))
    done = subprocess.run(
        [str(SCRIPT), "--partition=cpu", "--", str(LAYOUT), "--layer", RUN["layer"], "--scene",
         str(SCENE), "--pixel", "8", "--tile", "300", "--ambit", "300", "-o", str(out)],
        capture_output=True, text=True, timeout=300, env=env)
    assert done.returncode == 0, done.stderr
    assert "12 tiles as array job 41, stitched by job 42" in done.stdout
    jobs = log.read_text().splitlines()
    assert len(jobs) == 2
    assert "--partition=cpu" in jobs[0] and "--array=0-11" in jobs[0] and " tile " in jobs[0]
    assert "--dependency=afterok:41" in jobs[1] and " stitch " in jobs[1]
    assert outputs(out) == outputs(local_run[0])
