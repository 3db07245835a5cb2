#!/usr/bin/env bash
# The whole test suite:
#   1. the GoogleTest suite in the release build and in the address+undefined sanitizer build,
#      and the Python module's tests (pytest, python preset);
#   2. clang-tidy and cppcheck over the sources (scripts/lint.sh);
#   3. each libFuzzer target for a bounded time (scripts/fuzz.sh, 60 s each);
#   4. the Windows engine cross-built with MinGW-w64 and driven under Wine, its tables compared
#      with the Linux build's (scripts/windows-e2e.sh).
# The benchmarks are built (not run: scripts/bench.sh runs them).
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
for preset in release sanitize; do
  echo "== tests: $preset" >&2
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$((jobs > 8 ? jobs : 8))" | tee "$log"
  count=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$log")
  passed=$((passed + ${count:-0}))
done
echo "== tests: python" >&2
cmake --preset python >/dev/null
cmake --build --preset python -j "$jobs"
# Debian's interpreter: its numpy and pytest are the ones the module is built for.
PYTHONDONTWRITEBYTECODE=1 PYTHONPATH="$PWD/build/python/python" AERIAL_BUILD_DIR="$PWD/build/python" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider python/tests | tee "$log"
count=$(sed -n 's/^\([0-9]*\) passed.*/\1/p; s/.*, \([0-9]*\) passed.*/\1/p' "$log" | tail -1)
passed=$((passed + ${count:-0}))
summary() { echo "tests: $passed passed, 0 failed"; }
if [ "$quick" = 1 ]; then
  summary
  exit 0
fi

echo "== benchmarks build" >&2
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$jobs" --target aerial_bench
echo "== lint" >&2
scripts/lint.sh
echo "== fuzz" >&2
scripts/fuzz.sh 60
echo "== windows" >&2
scripts/windows-e2e.sh
echo "== all test stages passed" >&2
summary
