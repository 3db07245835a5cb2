#!/bin/sh
# clang-tidy over src/ and tools/ with the checks of .clang-tidy (each finding is an error).
# Uses the compile commands of the release preset, configuring it when needed.
# src/platform/sleep_windows.cpp is left to the windows preset: it needs <windows.h>.
#
# usage: scripts/lint.sh [clang-tidy binary]
set -eu
cd "$(dirname "$0")/.."
tidy=${1:-clang-tidy-14}
if [ ! -f build/release/compile_commands.json ]; then
    cmake --preset release >/dev/null
fi
# Generated sources (none today) would need a build first; the headers come from the sources.
files=$(find src tools -name '*.cpp' ! -name 'sleep_windows.cpp' | sort)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
printf '%s\n' $files | xargs -P 8 -n 1 "$tidy" -p build/release --quiet >"$log" 2>/dev/null \
    || status=1
grep -E '(warning|error):' "$log" | sort -u || true
count=$(grep -cE '(warning|error):' "$log" || true)
echo "lint: $(printf '%s\n' $files | wc -l) files, $count findings" >&2
[ "$status" -eq 0 ] && [ "$count" -eq 0 ]
