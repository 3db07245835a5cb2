#!/usr/bin/env bash
# The whole test suite:
#   1. the GoogleTest suite in the release build and in the address+undefined sanitizer build,
#      and the Python module's tests (pytest, python preset);
#   2. clang-tidy and cppcheck over the sources (scripts/lint.sh);
#   3. each libFuzzer target for a bounded time (scripts/fuzz.sh, 60 s each);
#   4. the Windows engine cross-built with MinGW-w64 and driven under Wine, its tables compared
#      with the Linux build's (scripts/windows-e2e.sh).
# The benchmarks are built in the release tree (not run: scripts/bench.sh runs them).
# --quick runs step 1 alone. Installs what it needs first (scripts/setup.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
[ "${1:-}" = "--quick" ] && quick=1

if [ "$quick" = 1 ]; then
  scripts/setup.sh
else
  scripts/setup.sh --all
fi

jobs=$(nproc)
passed=0
log=$(mktemp)
trap 'rm -f "$log"' EXIT
run_ctest() {
  ctest --preset "$1" -j "$((jobs > 8 ? jobs : 8))" | tee "$log"
  count=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$log")
  passed=$((passed + ${count:-0}))
}
# One release tree holds the tests, the Python module and the benchmarks, so the core is compiled
# once for all three (on a two-core machine each extra tree costs about ten minutes).
echo "== tests: release" >&2
bench=ON
[ "$quick" = 1 ] && bench=OFF
cmake --preset release -DAERIAL_BUILD_PYTHON=ON -DAERIAL_BUILD_BENCH="$bench" \
  -DPython_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build --preset release -j "$jobs"
run_ctest release
echo "== tests: python" >&2
# Debian's interpreter: its numpy and pytest are the ones the module is built for.
PYTHONDONTWRITEBYTECODE=1 PYTHONPATH="$PWD/build/release/python" AERIAL_BUILD_DIR="$PWD/build/release" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider python/tests | tee "$log"
count=$(sed -n 's/^\([0-9]*\) passed.*/\1/p; s/.*, \([0-9]*\) passed.*/\1/p' "$log" | tail -1)
passed=$((passed + ${count:-0}))
# The sanitized tree is -O1 -g1 (its preset): half the compile time of -O2 -g, and line tables are
# all the reports need.
echo "== tests: sanitize" >&2
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize -j "$jobs"
run_ctest sanitize
summary() { echo "tests: $passed passed, 0 failed"; }
if [ "$quick" = 1 ]; then
  summary
  exit 0
fi

echo "== lint" >&2
scripts/lint.sh
echo "== fuzz" >&2
scripts/fuzz.sh 60
echo "== windows" >&2
scripts/windows-e2e.sh
echo "== all test stages passed" >&2
summary
