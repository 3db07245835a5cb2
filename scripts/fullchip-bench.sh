#!/usr/bin/env bash
# The full-chip goals: the gcd45 block (layer 11/0) printed at 1 nm with hotspots at three
# corners, with the contest's 24 kernels and with kernels from a scene's optics, and the block
# arrayed 2 x 2 (the ratio of the two times is the goal's yardstick: <= 4). Prints wall time,
# CPU time, peak memory, tiles and hotspots by kind, and the machine's load beside them.
#
#   scripts/fullchip-bench.sh [BUILD_DIR] [THREADS]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/release}
threads=${2:-15}
aerial=$build/tools/aerial
shared=${AERIAL_SHARED:-$here/../shared}
[ -d "$shared/benchmarks" ] || shared=/work/shared
gds=$shared/benchmarks/gcd45/gcd_45nm.gds
kernels=$shared/benchmarks/iccad2013/kernels
scene=$here/examples/scenes/grating-annular.toml
out=${AERIAL_BENCH_OUT:-$(mktemp -d -t aerial-fullchip-XXXXXX)}
mkdir -p "$out"
[ -f "$gds" ] || { echo "fullchip-bench: $gds: no such file" >&2; exit 2; }

# The block arrayed 2 x 2 by KLayout (its pitch: the block's box and 1 um between copies).
array=$out/gcd_2x2.gds
if command -v klayout > /dev/null; then
  cat > "$out/array.py" <<PY
import pya
layout = pya.Layout()
layout.read("$gds")
top = layout.top_cell()
box = top.bbox()
grid = pya.Layout()
grid.dbu = layout.dbu
block = grid.create_cell(top.name)
block.copy_tree(top)
array = grid.create_cell("ARRAY2X2")
px = box.width() + int(1000 / (layout.dbu * 1000))
py = box.height() + int(1000 / (layout.dbu * 1000))
array.insert(pya.CellInstArray(block.cell_index(), pya.Trans(), pya.Vector(px, 0), pya.Vector(0, py), 2, 2))
grid.write("$array")
PY
  klayout -b -r "$out/array.py" > /dev/null
else
  echo "fullchip-bench: klayout is not installed: no 2 x 2 array" >&2
  array=
fi

run() {  # name, then the arguments of aerial fullchip
  local name=$1
  shift
  local log=$out/$name.time
  /usr/bin/time -v "$aerial" fullchip "$@" -o "$out/$name" --threads "$threads" -q 2> "$log" > /dev/null
  local wall cpu_user cpu_sys rss load
  wall=$(grep "Elapsed (wall clock)" "$log" | awk '{print $NF}')
  cpu_user=$(grep "User time" "$log" | awk '{print $NF}')
  cpu_sys=$(grep "System time" "$log" | awk '{print $NF}')
  rss=$(grep "Maximum resident" "$log" | awk '{print $NF}')
  load=$(cut -d' ' -f1 /proc/loadavg)
  /usr/bin/python3 - "$out/$name/summary.json" "$name" "$wall" "$cpu_user" "$cpu_sys" "$rss" "$load" <<'PY'
import json, sys
s = json.load(open(sys.argv[1]))
name, wall, user, system, rss, load = sys.argv[2:]
kinds = s["hotspots_by_kind"]
counts = "  ".join(f"{k} " + "/".join(str(v) for v in kinds[k].values()) for k in kinds)
print(f"{name:16s} wall {wall:>8s}  cpu {float(user) + float(system):7.1f} s  peak {int(rss) / 1048576:5.2f} GiB  "
      f"tiles {s['tiles']:4d}  hotspots {s['hotspots']:6d} ({counts}; nominal/max/min)  load {load}")
PY
}

echo "fullchip-bench: $threads threads, results in $out"
run gcd-contest "$gds" --layer 11/0 --kernels "$kernels"
# The scene's kernels once into the cache, then the timed run (24 kernels a corner).
"$aerial" fullchip "$gds" --layer 11/0 --scene "$scene" -o "$out/warm" --plan -q > /dev/null
run gcd-scene "$gds" --layer 11/0 --scene "$scene"
if [ -n "$array" ]; then
  run gcd-2x2-contest "$array" --layer 11/0 --kernels "$kernels"
fi
echo "overview: $out/gcd-contest/overview.png"
