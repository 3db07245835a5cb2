#!/bin/sh
# The focus × dose matrix of the line-end example's lines through the physical model, written as
# a sweep summary that `aerial window` reads: the aerial image at each focus (aerial image
# --set optics.defocus=F), the CD of the long line at y = 0 measured along the cut x = 300 nm,
# dose applied at the measurement (threshold 0.3 / dose; the resist's diffusion left out, so this
# is the aerial-image threshold model).
#
# usage: examples/line-end/focus_exposure.sh OUTDIR   (then: aerial window OUTDIR/summary.csv ...)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
A=${A:-"$here/../../build/release/tools/aerial"}
out=${1:?usage: focus_exposure.sh OUTDIR}
mkdir -p "$out"
summary="$out/summary.csv"
printf 'run,dir,optics.defocus,resist.dose,status,cut,threshold,imax,imin,contrast,crossings,feature,left_edge,right_edge,cd,ils_left,ils_right,nils_left,nils_right,message\n' >"$summary"
run=0
for focus in -150 -125 -100 -75 -50 -25 0 25 50 75 100 125 150; do
    dir="focus$focus"
    "$A" image "$here/lines.toml" --set "optics.defocus=$focus" --set resist.diffusion=0 \
        -o "$out/$dir" -q >/dev/null
    for dose in 0.6 0.64 0.68 0.72 0.76 0.8 0.84 0.88 0.92 0.96 1 1.04 1.08 1.12 1.16 1.2; do
        run=$((run + 1))
        threshold=$(awk "BEGIN { printf \"%.17g\", 0.3 / $dose }")
        if row=$("$A" metrics "$out/$dir/OUT_M.xls" --cut x=300 --threshold "$threshold" \
                 --csv 2>/dev/null); then
            row=$(printf '%s\n' "$row" | tail -n 1 | cut -d, -f2-)
            printf '%d,%s,%s,%s,ok,%s,\n' "$run" "$dir" "$focus" "$dose" "$row" >>"$summary"
        else  # the threshold bounds no line: a result, as in aerial sweep
            printf '%d,%s,%s,%s,no-feature,x=300,%s,,,,,,,,,,,,,threshold bounds no feature\n' \
                "$run" "$dir" "$focus" "$dose" "$threshold" >>"$summary"
        fi
    done
done
echo "$summary"
