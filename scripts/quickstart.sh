#!/usr/bin/env bash
# Installs what is missing, builds in release mode, and runs the engine on a bundled example:
# the engine is started in a scratch directory and driven through flag.txt like a controller.
set -euo pipefail
cd "$(dirname "$0")/.."
example=${1:-examples/dense-lines}
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"

work=$(mktemp -d "${TMPDIR:-/tmp}/aerial-run-XXXXXX")
cp "$example/IN_FM.txt" "$work/"
build/release/tools/aerial drive "$work" --spawn --timeout 120
echo "tables of $example written to $work:"
ls -l "$work"/OUT_*.xls
