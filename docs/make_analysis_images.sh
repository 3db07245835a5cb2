#!/bin/sh
# Regenerates the pictures in docs/images from the examples: each example's aerial image, the
# isolated line with its 0.3 contour and its profile, and a Bossung plot of the isolated line.
# Usage: docs/make_analysis_images.sh [path/to/aerial]   (default: build/release/tools/aerial)
set -eu
cd "$(dirname "$0")/.."
AERIAL=${1:-build/release/tools/aerial}
WORK=build/docs-work
rm -rf "$WORK"
for example in examples/*/; do
    name=$(basename "$example")
    [ -f "$example/IN_FM.txt" ] || continue  # examples/scenes holds scene files
    mkdir -p "$WORK/$name"
    cp "$example/IN_FM.txt" "$WORK/$name/"
    "$AERIAL" run "$WORK/$name" --quiet
    "$AERIAL" plot "$WORK/$name/OUT_M.xls" -o "docs/images/$name.png"
done
"$AERIAL" plot "$WORK/isolated-line/OUT_M.xls" --contour 0.3 -o docs/images/isolated-line-contour.png
"$AERIAL" plot "$WORK/isolated-line/OUT_M.xls" --cut y=0 --threshold 0.3 \
    -o docs/images/isolated-line-profile.png
"$AERIAL" plot "$WORK/elbow/OUT_MR.xls" --log --range 2 -o docs/images/elbow-spectrum.png
"$AERIAL" sweep examples/isolated-line/IN_FM.txt --param defocus --values=-200:200:9 \
    --param dose --values 0.8,0.9,1,1.1,1.25 --threshold 0.3 --cut y=0 -j 4 \
    -o "$WORK/isolated-line-focus" --plot
cp "$WORK/isolated-line-focus/bossung.png" docs/images/isolated-line-bossung.png
cp "$WORK/isolated-line-focus/profiles.png" docs/images/isolated-line-profiles.png
