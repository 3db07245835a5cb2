#!/usr/bin/env bash
# The whole test suite: release and address+undefined sanitizer builds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
for preset in release sanitize; do
  echo "== $preset ==" >&2
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$((jobs > 4 ? jobs : 4))"
done
