#!/usr/bin/env bash
# aerial fullchip as a Slurm job array: one tile per array task (--only-tile), then one job that
# stitches (--stitch-only) once every tile has succeeded. DIR (-o) and the inputs must be on a
# file system every node sees, at the same paths.
#
# Usage: scripts/fullchip-slurm.sh [SBATCH_OPTION...] -- FULLCHIP_ARGS...
#   e.g. scripts/fullchip-slurm.sh --partition=cpu --cpus-per-task=4 --time=00:20:00 -- \
#          /shared/gcd.gds --layer 11/0 --kernels /shared/kernels -o /shared/run
# AERIAL names the aerial command (default: aerial in PATH); SBATCH (default sbatch).
# A task whose tile is already kept returns at once, so resubmitting after a failure computes
# only what is missing. The script also runs as the array task ("tile") and the stitch ("stitch").
set -euo pipefail

if [ "${1:-}" = "tile" ]; then
    # One array element: tile SLURM_ARRAY_TASK_ID on the CPUs Slurm gave this task.
    shift
    aerial=$1
    shift
    exec "$aerial" fullchip "$@" --only-tile "${SLURM_ARRAY_TASK_ID:?not in a job array}" \
        --threads "${SLURM_CPUS_PER_TASK:-1}" -q
fi
if [ "${1:-}" = "stitch" ]; then
    shift
    aerial=$1
    shift
    exec "$aerial" fullchip "$@" --stitch-only --threads "${SLURM_CPUS_PER_TASK:-1}"
fi

sbatch_options=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    case "$1" in
        -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    esac
    sbatch_options+=("$1")
    shift
done
if [ "${1:-}" != "--" ] || [ $# -lt 2 ]; then
    echo "fullchip-slurm.sh: give the fullchip arguments after -- (see --help)" >&2
    exit 2
fi
shift
aerial=$(command -v "${AERIAL:-aerial}") || {
    echo "fullchip-slurm.sh: ${AERIAL:-aerial}: no such command (set AERIAL)" >&2
    exit 2
}
sbatch=${SBATCH:-sbatch}
script=$(readlink -f "$0")

# The plan, once, here: the number of tiles (and plan.json in DIR).
plan=$("$aerial" fullchip "$@" --plan -q)
tiles=$(printf '%s\n' "$plan" | sed -n 's/^ *"tiles": *\([0-9]*\).*/\1/p')
if [ -z "$tiles" ] || [ "$tiles" -lt 1 ]; then
    echo "fullchip-slurm.sh: the plan gives no tiles" >&2
    exit 1
fi
# The arguments travel as sbatch's script arguments (an argument list, no shell quoting).
array=$("$sbatch" --parsable "${sbatch_options[@]}" --job-name=aerial-tiles \
    --array="0-$((tiles - 1))" "$script" tile "$aerial" "$@")
array=${array%%;*}
stitch=$("$sbatch" --parsable "${sbatch_options[@]}" --job-name=aerial-stitch \
    --dependency="afterok:$array" --kill-on-invalid-dep=yes "$script" stitch "$aerial" "$@")
echo "fullchip-slurm.sh: $tiles tiles as array job $array, stitched by job ${stitch%%;*}"
