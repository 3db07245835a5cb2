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
cmake --build --preset windows -j 4 >/dev/null
cmake --preset release >/dev/null
cmake --build --preset release -j 4 --target aerial-engine aerial_compare_tables >/dev/null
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

# same_tables DIR NAME WHEN: the three tables in DIR are the Linux build's for input NAME (numbers
# one unit apart in the last digit allowed, as below).
same_tables() {
    for table in OUT_MR.xls OUT_MI.xls OUT_M.xls; do
        rc=0
        "$compare" "$work/linux/$2/$table" "$1/$table" >/dev/null || rc=$?
        [ "$rc" -le 1 ] || { echo "windows-e2e: $table differs from $2's $3" >&2; return 1; }
    done
}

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
    sleep 3
    [ "$(cat "$dir/flag.txt")" = 1 ] || { echo "windows-e2e: \"2\" beside an unwritable OUT_MI.xls" >&2; return 1; }
    rmdir "$dir/OUT_MI.xls"
    wait_flag "$dir" 2 5 || { echo "windows-e2e: no \"2\" once OUT_MI.xls is writable" >&2; return 1; }
    same_tables "$dir" line_space_16 "once OUT_MI.xls is writable" || return 1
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

# Faults of Windows's own: files held open without sharing by another program (hold_file.exe,
# built here), a second engine in the directory, the directory removed under the engine.
hold=$work/hold_file.exe
x86_64-w64-mingw32-g++-posix -municode -static -O1 -o "$hold" tests/windows/hold_file.cpp
# held FILE MILLISECONDS [shared]: holds DIR/FILE like a spreadsheet (or, with "shared", sharing
# reading, writing and deleting, like a viewer), returns once it is held.
held() {
    rm -f "$work/held.marker"
    (cd "$dir" && exec wine "$hold" "$1" "$work/held.marker" "$2" ${3:-} >/dev/null 2>&1 </dev/null) &
    tries=100
    while [ ! -e "$work/held.marker" ]; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || { echo "windows-e2e: cannot hold $1" >&2; return 1; }
        sleep 0.1
    done
}
windows_faults() {
    dir=$work/windows-held
    mkdir -p "$dir"
    (cd "$dir" && exec wine "$exe" >/dev/null 2>&1 </dev/null) &
    pid=$!
    wait_flag "$dir" 0 30 || { echo "windows-e2e: no \"0\"" >&2; return 1; }

    # A second engine finds the lock, changes nothing and fails.
    second=0
    (cd "$dir" && exec wine "$exe" >/dev/null 2>&1 </dev/null) || second=$?
    [ "$second" -ne 0 ] && [ "$(cat "$dir/flag.txt")" = 0 ] \
        || { echo "windows-e2e: a second engine ran beside the first (status $second)" >&2; return 1; }

    # A table held open: "2" waits for its release, then all three tables are this run's.
    cp "$inputs/tilted_odd_7.txt" "$dir/IN_FM.txt"
    printf 1 >"$dir/flag.txt"
    wait_flag "$dir" 2 30 || { echo "windows-e2e: no \"2\" for tilted_odd_7" >&2; return 1; }
    cp "$inputs/line_space_16.txt" "$dir/IN_FM.txt"
    held OUT_M.xls 4000 || return 1
    start=$(date +%s%3N)
    printf 1 >"$dir/flag.txt"
    sleep 2.5
    [ "$(cat "$dir/flag.txt")" = 1 ] || { echo "windows-e2e: \"2\" while OUT_M.xls is held" >&2; return 1; }
    wait_flag "$dir" 2 10 || { echo "windows-e2e: no \"2\" after OUT_M.xls was let go" >&2; return 1; }
    echo "windows: OUT_M.xls held 4 s: \"2\" $(($(date +%s%3N) - start)) ms after the request"
    same_tables "$dir" line_space_16 "after a held OUT_M.xls" || return 1

    # Held with every sharing: whenever "2" comes, the three tables are this run's.
    cp "$inputs/tilted_odd_7.txt" "$dir/IN_FM.txt"
    held OUT_MI.xls 3000 shared || return 1
    start=$(date +%s%3N)
    printf 1 >"$dir/flag.txt"
    wait_flag "$dir" 2 10 || { echo "windows-e2e: no \"2\" beside a sharing reader" >&2; return 1; }
    echo "windows: OUT_MI.xls held 3 s with sharing: \"2\" $(($(date +%s%3N) - start)) ms after the request"
    same_tables "$dir" tilted_odd_7 "beside a sharing reader of OUT_MI.xls" || return 1

    # IN_FM.txt held for a second is read once let go; held for longer it reads as empty.
    cp "$inputs/tilted_odd_7.txt" "$dir/IN_FM.txt"
    held IN_FM.txt 1000 || return 1
    printf 1 >"$dir/flag.txt"
    wait_flag "$dir" 2 10 || { echo "windows-e2e: no \"2\" after a held IN_FM.txt" >&2; return 1; }
    same_tables "$dir" tilted_odd_7 "after IN_FM.txt held 1 s" || return 1
    held IN_FM.txt 6000 || return 1
    printf 1 >"$dir/flag.txt"
    wait_flag "$dir" 2 5 || { echo "windows-e2e: no \"2\" while IN_FM.txt is held" >&2; return 1; }
    same_tables "$dir" empty_grid_0 "while IN_FM.txt is held" || return 1

    # "Z" while a table is held ends the engine.
    cp "$inputs/line_space_16.txt" "$dir/IN_FM.txt"
    held OUT_MR.xls 6000 || return 1
    printf 1 >"$dir/flag.txt"
    sleep 2
    printf Z >"$dir/flag.txt"
    wait "$pid" || { echo "windows-e2e: no end on \"Z\" while OUT_MR.xls is held" >&2; return 1; }
    [ -z "$(ls "$dir" | grep aerial-tmp)" ] || { echo "windows-e2e: temporary file left" >&2; return 1; }

    # The directory removed under an engine: it ends.
    dir=$work/windows-removed
    mkdir -p "$dir"
    (cd "$dir" && exec wine "$exe" >/dev/null 2>&1 </dev/null) &
    pid=$!
    wait_flag "$dir" 0 30 || { echo "windows-e2e: no \"0\"" >&2; return 1; }
    rm -rf "$dir"
    tries=50
    while kill -0 "$pid" 2>/dev/null; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || { echo "windows-e2e: engine polls a removed directory" >&2; kill "$pid"; return 1; }
        sleep 0.1
    done
    rc=0
    wait "$pid" || rc=$?
    [ "$rc" -ne 0 ] || { echo "windows-e2e: status 0 for a removed directory" >&2; return 1; }
}
windows_faults
echo "windows faults: second engine, held OUT_M.xls, shared OUT_MI.xls, held IN_FM.txt (1 s, 6 s)," \
    "Z while held, removed directory: ok"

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
