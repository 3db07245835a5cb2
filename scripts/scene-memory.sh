#!/usr/bin/env bash
# Peak memory of one scene image at several grid sizes, with and without a film stack and a
# resist, by the Abbe and the SOCS method: the figures the sweep's per-run memory allowance is
# fitted to (docs/analysis.md, "Runs at a time"). Each image runs on one thread, as a sweep's
# runs do; the peak is the maximum resident set of `/usr/bin/time -v`, less that of the same
# command refusing at once (the program itself).
#
#   scripts/scene-memory.sh [BUILD_DIR] [SIZES...]     (default build/release; 256 512 1024)
#
# Prints a Markdown table. Temporary files go under one mktemp directory, removed at the end;
# every image runs under a 4 GB address-space limit and a 20-minute time limit.
set -euo pipefail

build=${1:-build/release}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(256 512 1024)
aerial=$(realpath "$build/tools/aerial")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A 1 nm grid of SIZE x SIZE: lines at 128 nm pitch, NA 1.35 water, annular 0.6-0.9; VARIANT adds
# a stack of 16 slices (stack), the Gaussian resist a sweep measures (resist), the chemically
# amplified one (car), or a stack and one of them.
scene() {
    local size=$1 variant=$2
    cat <<EOF
[optics]
wavelength = 193
na = 1.35
immersion_index = 1.44
[source]
shape = "annular"
sigma_in = 0.6
sigma_out = 0.9
[mask]
period = [$size, $size]
background = 1
[[mask.lines]]
pitch = 128
width = 64
t = 0
[image]
pixel = 1
EOF
    case $variant in
    stack | stack+resist | stack+car)
        printf '[stack]\nslices = 16\n[[stack.layer]]\nmaterial = "resist"\nthickness = 100\n'
        printf '[[stack.layer]]\nmaterial = "barc"\nthickness = 80\n[stack.substrate]\nmaterial = "silicon"\n'
        ;;
    esac
    case $variant in
    resist | stack+resist) printf '[resist]\nthreshold = 0.3\ndiffusion = 10\n' ;;
    car | stack+car) printf '[resist]\nmodel = "car"\n' ;;
    esac
}

# The maximum resident set in kB of "$@", its status and seconds.
peak() {
    local log=$work/time.log status=0
    /usr/bin/time -f '%M %e' -o "$log" prlimit --as=4000000000 timeout 1200 "$@" \
        >/dev/null 2>"$work/err" || status=$?
    read -r kb seconds < <(tail -n 1 "$log")  # after "Command exited with ..." when failed
    echo "$kb $status $seconds"
}

read -r base _ _ < <(peak "$aerial" image "$work/missing.toml" -o "$work/none")
echo "Program alone (refusing a missing scene): $((base / 1024)) MB resident."
echo
echo "| grid | variant | method | peak MB | above the program, MB | per grid cell, bytes | s |"
echo "|---|---|---|---|---|---|---|"
for size in "${sizes[@]}"; do
    for variant in plain resist car stack stack+resist stack+car; do
        for method in abbe socs; do
            [ "$method" = socs ] && [ "${variant#stack}" != "$variant" ] && continue
            file=$work/scene-$size-$variant.toml
            scene "$size" "$variant" >"$file"
            rm -rf "$work/out"
            read -r kb status seconds < <(peak "$aerial" image "$file" -o "$work/out" -q \
                --threads 1 --method "$method" --cache "$work/cache")
            if [ "$status" != 0 ]; then
                echo "| $size² | $variant | $method | status $status: $(head -c 120 "$work/err") | | | |"
                continue
            fi
            above=$((kb - base))
            echo "| $size² | $variant | $method | $((kb / 1024)) | $((above / 1024)) |" \
                "$((above * 1024 / (size * size))) | $seconds |"
        done
    done
done
