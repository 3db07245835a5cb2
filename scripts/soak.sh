#!/bin/sh
# Soak: one aerial-engine process through many runs via flag.txt (about 1 s of polling each, so
# 1000 runs take 20 minutes or more). Every run's tables are compared with an in-process run of
# the same input; VmRSS and open descriptors of the engine must not grow; no run may take longer
# than the bound. Prints one summary line with the figures; exits non-zero on any failure.
#
# usage: scripts/soak.sh [runs (1000)] [extra aerial_soak options, e.g. --seed 7 --max-grid 64]
set -eu
cd "$(dirname "$0")/.."
runs=${1:-1000}
[ $# -gt 0 ] && shift
cmake --preset release >/dev/null
cmake --build --preset release -j 8 --target aerial_soak aerial-engine >/dev/null
exec build/release/tests/aerial_soak --runs "$runs" "$@"
