#!/bin/sh
# End to end on Windows: cross-builds the engine (windows preset), runs the .exe under Wine through
# flag.txt on the inputs of tests/fixtures/e2e/ and examples/, runs the Linux
# build on the same inputs, and compares their tables with aerial_compare_tables: layout, titles
# and CR LF must be identical, numbers identical or one unit apart in the last printed digit
# (counted). Also checks that the .exe imports only system DLLs.
#
# Needs g++-mingw-w64-x86-64-posix, wine64 and wine (scripts/setup.sh --windows).
# usage: scripts/windows-e2e.sh [work directory (build/windows-e2e)] [directory of extra inputs]
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
work=${1:-$root/build/windows-e2e}
case $work in /*) ;; *) work=$root/$work ;; esac

cmake --preset windows >/dev/null
cmake --build --preset windows -j 8 >/dev/null
cmake --preset release >/dev/null
cmake --build --preset release -j 8 --target aerial-engine aerial_compare_tables >/dev/null
exe=$root/build/windows/src/aerial-engine.exe
linux_engine=$root/build/release/src/aerial-engine
compare=$root/build/release/tests/aerial_compare_tables

# Only system DLLs: a static build needs nothing else on the user's machine.
imports=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
echo "imports: $(echo $imports)"
for dll in $imports; do
    case $(echo "$dll" | tr 'A-Z' 'a-z') in
        kernel32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-crt-*.dll) ;;
        *) echo "windows-e2e: $exe imports $dll" >&2; exit 1 ;;
    esac
done

extra_inputs=${2:-}

rm -rf "$work"
mkdir -p "$work/linux" "$work/windows" "$work/inputs"

# Every input as one file: the fixtures (the fault checks below use two of them), the examples,
# and any extra directory of inputs given.
inputs=$work/inputs
cp tests/fixtures/e2e/*.txt "$inputs/"
for example in examples/*/IN_FM.txt; do
    cp "$example" "$inputs/example-$(basename "$(dirname "$example")").txt"
done
if [ -n "$extra_inputs" ]; then
    cp "$extra_inputs"/* "$inputs/"
fi

# A fresh prefix of our own, and a wineserver kept running for it with its output away from our
# pipes (otherwise the first wine call holds them open for seconds after it ends).
export WINEPREFIX="$work/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineboot -i >"$work/wineboot.log" 2>&1 </dev/null
wineserver -p >/dev/null 2>&1 </dev/null &
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

# wait_flag DIR CODE SECONDS: true once DIR/flag.txt holds exactly CODE.
wait_flag() {
    tries=$(($3 * 10))
    while [ "$tries" -gt 0 ]; do
        if [ "$(cat "$1/flag.txt" 2>/dev/null)" = "$2" ]; then
            return 0
        fi
        sleep 0.1
        tries=$((tries - 1))
    done
    return 1
}

# drive DIR COMMAND...: starts the engine in DIR and runs every input through it, as a controller
# would; each run's tables go to DIR/<input name>/.
drive() {
    dir=$1
    shift
    (cd "$dir" && exec "$@" >/dev/null 2>&1 </dev/null) &
    pid=$!
    wait_flag "$dir" 0 60 || { echo "windows-e2e: no \"0\" from $*" >&2; kill "$pid"; return 1; }
    for input in "$inputs"/*; do
        name=$(basename "$input" .txt)
        cp "$input" "$dir/IN_FM.txt"
        printf 1 >"$dir/flag.txt"
        wait_flag "$dir" 2 300 || { echo "windows-e2e: no \"2\" for $name" >&2; kill "$pid"; return 1; }
        mkdir -p "$dir/$name"
        cp "$dir"/OUT_*.xls "$dir/$name/"
    done
    printf Z >"$dir/flag.txt"
    wait "$pid" || { echo "windows-e2e: $* did not end with status 0" >&2; return 1; }
    [ "$(cat "$dir/flag.txt")" = Z ]
}

start=$(date +%s)
drive "$work/windows" wine "$exe"
echo "windows: $(ls "$inputs" | wc -l) runs in $(($(date +%s) - start)) s"
drive "$work/linux" "$linux_engine"

# Faults on Windows: flag.txt unwritable at start (a directory in its place), then deleted, a table
# that cannot be written, a missing input, a reset.
faults() {
    dir=$work/windows-faults
    mkdir -p "$dir/flag.txt"
    (cd "$dir" && exec wine "$exe" >/dev/null 2>&1 </dev/null) &
    pid=$!
    sleep 3
    kill -0 "$pid" && [ -d "$dir/flag.txt" ] || { echo "windows-e2e: engine gone" >&2; return 1; }
    rmdir "$dir/flag.txt"
    wait_flag "$dir" 0 5 || { echo "windows-e2e: no \"0\" once flag.txt is writable" >&2; return 1; }
    rm "$dir/flag.txt"
    sleep 2.5
    [ ! -e "$dir/flag.txt" ] || { echo "windows-e2e: a failed poll wrote flag.txt" >&2; return 1; }
    cp "$inputs/line_space_16.txt" "$dir/IN_FM.txt"
    mkdir "$dir/OUT_MI.xls"
    printf 1 >"$dir/flag.txt"
    wait_flag "$dir" 2 30 || { echo "windows-e2e: no \"2\" after a deleted flag.txt" >&2; return 1; }
    [ -d "$dir/OUT_MI.xls" ] && rmdir "$dir/OUT_MI.xls"
    for table in OUT_MR.xls OUT_M.xls; do
        "$compare" "$work/linux/line_space_16/$table" "$dir/$table" >/dev/null \
            || { echo "windows-e2e: $table differs beside an unwritable OUT_MI.xls" >&2; return 1; }
    done
    rm "$dir/IN_FM.txt"
    printf 1 >"$dir/flag.txt"
    wait_flag "$dir" 2 30 || { echo "windows-e2e: no \"2\" without IN_FM.txt" >&2; return 1; }
    for table in OUT_MR.xls OUT_MI.xls OUT_M.xls; do  # N = 0 alike: the empty-input tables
        "$compare" "$work/linux/empty_grid_0/$table" "$dir/$table" >/dev/null \
            || { echo "windows-e2e: $table of a missing input is not the empty table" >&2; return 1; }
    done
    printf 3 >"$dir/flag.txt"
    wait_flag "$dir" 0 5 || { echo "windows-e2e: no \"0\" after \"3\"" >&2; return 1; }
    printf Z >"$dir/flag.txt"
    wait "$pid"
}
faults
echo "windows faults: unwritable and deleted flag.txt, unwritable OUT_MI.xls," \
    "missing IN_FM.txt, reset: ok"

status=0
for input in "$inputs"/*; do
    name=$(basename "$input" .txt)
    for table in OUT_MR.xls OUT_MI.xls OUT_M.xls; do
        rc=0
        (cd "$work" && "$compare" "linux/$name/$table" "windows/$name/$table") || rc=$?
        [ "$rc" -le 1 ] || status=1
    done
done
exit $status
