#!/bin/sh
# The error of Hopkins images against kernel count: for each scene, `aerial kernels --check` with
# K = 1, 2, 4, 8, 12, 16, 24, 32, 48, 64, 128, 256 and all kernels, as a Markdown table of
# max |ΔI| against Abbe's sum over the same source points (the error truncation alone makes; a
# clear field is 1).
# usage: scripts/kernel-errors.sh SCENE.toml...   (uses build/release/tools/aerial)
set -eu
aerial=${AERIAL:-$(dirname "$0")/../build/release/tools/aerial}
[ $# -gt 0 ] || { sed -n '2,6p' "$0"; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '| K |'
# A scene is named by its file, and by its folder too unless that is examples/scenes.
label() {
    folder=$(basename "$(dirname "$1")")
    if [ "$folder" = scenes ]; then
        basename "$1" .toml
    else
        printf '%s/%s' "$folder" "$(basename "$1" .toml)"
    fi
}
for scene in "$@"; do printf ' %s |' "$(label "$scene")"; done
printf '\n|---|'
for scene in "$@"; do printf -- '---|'; done
printf '\n'
for k in 1 2 4 8 12 16 24 32 48 64 128 256 all; do
    printf '| %s |' "$k"
    for scene in "$@"; do
        if [ "$k" = all ]; then count="--energy 1"; else count="--kernels $k"; fi
        # shellcheck disable=SC2086 # $count is an option and its value
        out=$("$aerial" kernels "$scene" -o "$work/k" $count --check --pictures 0 \
              --cache "$work/cache")
        err=$(printf '%s\n' "$out" | sed -n 's/^max |dI| against Abbe on the same source points: \([^ ]*\) with.*/\1/p')
        kept=$(printf '%s\n' "$out" | sed -n '1s/^\([0-9]*\) kernels of \([0-9]*\), \([0-9.]*\) of the energy.*/\1 (\3)/p')
        printf ' %s |' "$err"
        [ "$k" = all ] && printf '%s\n' "$kept" >> "$work/all"
    done
    printf '\n'
done
printf '\nKernels in the full set (energy kept), per scene: %s\n' "$(tr '\n' ' ' < "$work/all")"
