#!/usr/bin/env bash
# Inverse lithography on the ten ICCAD-2013 clips with the contest's kernels, beside the published
# SimpleILT figures: a Markdown table of L2, PVB, EPE, shots and seconds per clip and the means.
# Usage: scripts/iccad-ilt.sh [DATA_DIR] [extra aerial ilt options...]  (AERIAL=path: another build)
#   DATA_DIR: the benchmark folder (default: ../shared/benchmarks/iccad2013 beside the project)
set -euo pipefail
cd "$(dirname "$0")/.."
data=${1:-../shared/benchmarks/iccad2013}
shift || true
[ -d "$data/kernels" ] || { echo "iccad-ilt.sh: $data/kernels: no such directory" >&2; exit 2; }
aerial=${AERIAL:-build/release/tools/aerial}
[ -x "$aerial" ] || { cmake --preset release >/dev/null && cmake --build --preset release -j "$(nproc)" --target aerial; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
simple_l2=(43408 35326 75428 13649 37330 35711 29566 14327 45347 8404)
simple_pvb=(52281 41865 78805 22112 54977 51036 44576 20727 64063 16685)
simple_epe=(3 2 43 2 2 0 0 0 0 0)
echo "| clip | L2 | PVB | EPE | shots | s | SimpleILT L2 | PVB | EPE |"
echo "|---|---|---|---|---|---|---|---|---|"
sum_l2=0; sum_pvb=0; sum_epe=0; sum_s=0
for i in $(seq 1 10); do
  start=$(date +%s.%N)
  "$aerial" ilt "$data/clips/M1_test$i.glp" --kernels "$data/kernels" -o "$out/$i" -q "$@" >/dev/null
  end=$(date +%s.%N)
  read -r l2 pvb epe shots < <(/usr/bin/python3 -c "import json,sys; d=json.load(open('$out/$i/score.json')); print(d['l2'], d['pvb'], d['epe'], d['shots'])")
  s=$(echo "$end - $start" | bc -l)
  printf "| %d | %d | %d | %d | %d | %.2f | %d | %d | %d |\n" "$i" "$l2" "$pvb" "$epe" "$shots" "$s" \
    "${simple_l2[$((i-1))]}" "${simple_pvb[$((i-1))]}" "${simple_epe[$((i-1))]}"
  sum_l2=$((sum_l2 + l2)); sum_pvb=$((sum_pvb + pvb)); sum_epe=$((sum_epe + epe))
  sum_s=$(echo "$sum_s + $s" | bc -l)
done
printf "| mean | %d | %d | %.1f | | %.2f | 33850 | 44713 | 5.2 |\n" "$((sum_l2 / 10))" "$((sum_pvb / 10))" \
  "$(echo "$sum_epe / 10" | bc -l)" "$(echo "$sum_s / 10" | bc -l)"
