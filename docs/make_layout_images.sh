#!/bin/sh
# Regenerates the line-end example's pictures in docs/images: the layout, the printed lines and
# contacts over their aerial images, and the exposure-defocus window of the line from a sweep of
# its scene (the README's commands).
# Usage: docs/make_layout_images.sh [path/to/aerial]   (default: build/release/tools/aerial)
set -eu
cd "$(dirname "$0")/.."
AERIAL=${1:-build/release/tools/aerial}
WORK=build/docs-layout-work
rm -rf "$WORK"
mkdir -p "$WORK"
"$AERIAL" layout examples/line-end/line-end.gds --window -600,-600,600,600 \
    -o docs/images/line-end-layout.png >/dev/null
"$AERIAL" image examples/line-end/lines.toml -o "$WORK/lines" -q >/dev/null
cp "$WORK/lines/contour.png" docs/images/line-end-contour.png
"$AERIAL" image examples/line-end/contacts.toml -o "$WORK/contacts" -q >/dev/null
cp "$WORK/contacts/contour.png" docs/images/line-end-contacts-contour.png
"$AERIAL" sweep examples/line-end/lines.toml --param optics.defocus --values=-150:150:13 \
    --param resist.dose --values 0.6:1.2:16 --cut x=300 -o "$WORK/fe" -q --keep none
"$AERIAL" window "$WORK/fe/summary.csv" --target 90 --el 5 --dof 100 -o "$WORK/fe" >/dev/null
cp "$WORK/fe/window.png" docs/images/line-end-window.png
