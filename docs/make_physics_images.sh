#!/bin/sh
# Regenerates the pictures of docs/physics.md: the source points of each source shape, and the
# contrast of a 128 nm 1:1 grating (NA 0.93) against sigma in the engine's fixed model and in
# the physical model (aerial image), both from the same input table.
# Usage: docs/make_physics_images.sh [path/to/aerial]   (default: build/release/tools/aerial)
set -eu
cd "$(dirname "$0")/.."
AERIAL=${1:-build/release/tools/aerial}
WORK=build/physics-work
rm -rf "$WORK"
mkdir -p "$WORK"

# Source points: one small scene per shape, its points from DIR/source.csv.
shapes="conventional annular dipole quadrupole quasar pixels"
for shape in $shapes; do
    case $shape in
        conventional) source='shape = "conventional"
sigma = 0.8' ;;
        annular) source='shape = "annular"
sigma_in = 0.5
sigma_out = 0.9' ;;
        dipole) source='shape = "dipole"
sigma_in = 0.6
sigma_out = 0.9
opening_angle = 35' ;;
        quadrupole) source='shape = "quadrupole"
sigma_in = 0.6
sigma_out = 0.9
opening_angle = 30' ;;
        quasar) source='shape = "quasar"
sigma_in = 0.6
sigma_out = 0.9
opening_angle = 30' ;;
        pixels) source="shape = \"pixels\"
file = \"$PWD/examples/scenes/pixel-source.csv\"" ;;
    esac
    cat > "$WORK/$shape.toml" <<SCENE
[optics]
wavelength = 193
na = 1.35
immersion_index = 1.44
[source]
$source
sampling = 8
[mask]
period = [90, 90]
background = 1
[[mask.lines]]
pitch = 90
width = 45
t = 0
[image]
pixel = 10
SCENE
    "$AERIAL" image "$WORK/$shape.toml" -o "$WORK/$shape" -q >/dev/null
done
{
    echo "set terminal pngcairo size 1200,800 font 'Sans,10'"
    echo "set output 'docs/images/physics-sources.png'"
    echo "set multiplot layout 2,3 title 'Source points (sampling 8, split where a +-1 order of a 90 nm grating at NA 1.35 enters the pupil); colour: weight'"
    echo "set size ratio -1; set xrange [-1.05:1.05]; set yrange [-1.05:1.05]"
    echo "set xlabel 'sigma_x'; set ylabel 'sigma_y'; set datafile separator ','"
    echo "set object 1 circle at 0,0 size 1 fc rgb 'gray' lw 1 front fs empty"
    echo "set palette defined (0 'blue', 1 'red'); unset colorbox"
    for shape in $shapes; do
        n=$(($(wc -l < "$WORK/$shape/source.csv") - 1))
        echo "set title '$shape ($n points)'"
        echo "plot '$WORK/$shape/source.csv' skip 1 using 1:2:3 with points pt 7 ps 0.5 lc palette notitle"
    done
    echo "unset multiplot"
} | gnuplot

# Contrast against sigma: 128 nm lines and spaces, 8 periods in a 1024 nm field (N 128, 8 nm).
grating="$WORK/grating"
mkdir -p "$grating"
{
    printf 'contrast against sigma\n'
    printf 'parameter\tunit\tvalue\n'
    for row in "gridSize	-	128" "pitch	nm	8" "wavelength	nm	193" "na	-	0.93" \
               "sigma	-	SIGMA" "tiltX	-	0" "tiltY	-	0" "defocus	nm	0"; do
        printf '%s\n' "$row"
    done
    for k in 1 2 3 4 5 6; do printf 'aberrX%s\tnm\t0\n' "$k"; done
    for k in 1 2 3 4 5 6; do printf 'aberrY%s\tnm\t0\n' "$k"; done
    printf 'rectCount\t-\t8\n'
    printf 'rectangles\n#\ttransRe\ttransIm\tx1\tx2\ty1\ty2\n'
    for k in 0 1 2 3 4 5 6 7; do
        x1=$((-64 + 16 * k)); printf '%s\t1\t0\t%s\t%s\t-64\t64\n' "$k" "$x1" $((x1 + 8))
    done
} > "$grating/template.txt"
: > "$WORK/contrast.dat"
for s in 0.05 0.1 0.15 0.2 0.25 0.3 0.35 0.4 0.45 0.5 0.55 0.6 0.65 0.7 0.75 0.8 0.85 0.9 0.95 1.0; do
    d="$grating/s$s"
    mkdir -p "$d"
    sed "s/SIGMA/$s/" "$grating/template.txt" > "$d/IN_FM.txt"
    # aerial compare runs both models and prints "contrast (y = 0)  ENGINE  PHYSICAL".
    line=$("$AERIAL" compare "$d" -q 2>/dev/null | grep 'contrast (y = 0)')
    ce=$(echo "$line" | awk '{print $5}')
    cp=$(echo "$line" | awk '{print $6}')
    echo "$s ${ce:-nan} ${cp:-nan}" >> "$WORK/contrast.dat"
done
cat "$WORK/contrast.dat"
gnuplot <<PLOT
set terminal pngcairo size 800,500 font 'Sans,10'
set output 'docs/images/physics-contrast-sigma.png'
set title '128 nm lines and spaces, 193 nm, NA 0.93 (incoherent cut-off at sigma 0.62)'
set xlabel 'sigma'; set ylabel 'contrast (Imax - Imin) / (Imax + Imin)'
set key top left; set grid; set yrange [0:0.3]; set xrange [0:1.02]
plot '$WORK/contrast.dat' using 1:2 with linespoints pt 7 lw 2 title 'engine (13 points snapped to the field grid)', \
     '' using 1:3 with linespoints pt 5 lw 2 title 'aerial image (physical model)'
PLOT
