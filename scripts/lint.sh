#!/bin/sh
# clang-tidy over src/ and tools/ (and python/src/ once the python preset is configured) with the
# checks of .clang-tidy (each finding is an error), pyflakes over the Python files, then
# cppcheck's warning, performance and portability checks when cppcheck is installed (its style
# checks are left out: they ask for std::generate in place of the reader's plain loops).
# Uses the compile commands of the release preset, configuring it when needed.
# src/base/platform/*_windows.cpp are left to the windows preset: they need <windows.h>.
#
# usage: scripts/lint.sh [clang-tidy binary]
set -eu
cd "$(dirname "$0")/.."
tidy=${1:-clang-tidy-14}
if [ ! -f build/release/compile_commands.json ]; then
    cmake --preset release >/dev/null
fi
# Generated sources (none today) would need a build first; the headers come from the sources.
files=$(find src tools -name '*.cpp' ! -name '*_windows.cpp' | sort)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
printf '%s\n' $files | xargs -P 8 -n 1 "$tidy" -p build/release --quiet >"$log" 2>/dev/null \
    || status=1
grep -E '(warning|error):' "$log" | sort -u || true
count=$(grep -cE '(warning|error):' "$log" || true)
echo "lint: clang-tidy, $(printf '%s\n' $files | wc -l) files, $count findings" >&2
[ "$status" -eq 0 ] && [ "$count" -eq 0 ] || exit 1

# The Python module's sources, with the compile commands of the release tree when it builds the
# module (scripts/test.sh), else of the python preset.
pybuild=build/python
grep -qs 'python/src/module.cpp' build/release/compile_commands.json && pybuild=build/release
if [ -f $pybuild/compile_commands.json ]; then
    pyfiles=$(find python/src -name '*.cpp' | sort)
    status=0
    printf '%s\n' $pyfiles | xargs -P 8 -n 1 "$tidy" -p $pybuild --quiet >"$log" 2>/dev/null \
        || status=1
    grep -E '(warning|error):' "$log" | sort -u || true
    count=$(grep -cE '(warning|error):' "$log" || true)
    echo "lint: clang-tidy, $(printf '%s\n' $pyfiles | wc -l) module files, $count findings" >&2
    [ "$status" -eq 0 ] && [ "$count" -eq 0 ] || exit 1
fi

if command -v cppcheck >/dev/null; then
    cppcheck --enable=warning,performance,portability --std=c++20 --quiet --inline-suppr \
        --error-exitcode=1 -I src src tools
    echo "lint: cppcheck, no findings" >&2
fi

# The Python package, its tests and examples: pyflakes (unused names, undefined names).
if /usr/bin/python3 -m pyflakes --version >/dev/null 2>&1; then
    /usr/bin/python3 -m pyflakes python examples/python
    echo "lint: pyflakes, no findings" >&2
fi
