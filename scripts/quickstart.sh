#!/usr/bin/env bash
# Installs what is missing, builds in release mode, and runs the engine on a bundled example:
# the engine is started in a scratch directory and driven through flag.txt like a controller.
# Then builds the Python module and installs it for the user (import aerial).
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

# The Python module for Debian's /usr/bin/python3, installed into the user's site directory
# (where `pip install --user` puts packages), so that `/usr/bin/python3 -c "import aerial"` works.
cmake --preset python >/dev/null
cmake --build --preset python -j "$(nproc)"
userbase=$(/usr/bin/python3 -m site --user-base)
cmake --install build/python --component python --prefix "$userbase" >/dev/null
echo "import aerial: installed for /usr/bin/python3 in $(/usr/bin/python3 -m site --user-site)"
