#!/usr/bin/env bash
# Hostile inputs against the aerial command and the Python module, each answered within bounds:
# files that are not files (a FIFO, /dev/zero, a directory, links to them, a sparse file far
# beyond what is read) wherever a scene or a command names a file; layouts whose union explodes;
# kernel-cache entries planted or edited; output directories on a full disk, under a file-size
# limit or with a directory in the way; the small cases (control characters, overflowing sizes,
# huge arrays, -j out of range, the engine's directory lock, an oversized engine input); runs
# out of memory; Ctrl-C in Python.
#
#   scripts/attacks.sh [BUILD_DIR]     (default build/release)
#
# Prints a Markdown table: attack | status | seconds | peak resident MB | first line of stderr.
# Safe to run: everything happens under one mktemp directory, removed at the end; every command
# runs with stdin from /dev/null under a 4 GB address-space limit and a 60 s time limit
# (status 124: the limit ended it). The full-disk case mounts a 12 MB tmpfs and needs root; the
# Python cases need the module (PYTHONPATH, or BUILD_DIR/../python/python); either is skipped
# when missing.
set -uo pipefail

build=$(realpath "${1:-build/release}")
aerial=$build/tools/aerial
engine=$build/src/aerial-engine
source_dir=$(cd "$(dirname "$0")/.." && pwd)
python_path=${PYTHONPATH:-$(realpath -m "$build/../python/python")}
work=$(mktemp -d)
mounted=""
cleanup() {
    [ -n "$mounted" ] && umount "$mounted" 2>/dev/null
    chmod -R u+rwx "$work" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# run LABEL CMD...: one table row for CMD, run in $work/case.
run() {
    local label=$1 status=0
    shift
    /usr/bin/time -f '%e %M' -o "$work/time" prlimit --as=4000000000 timeout 60 "$@" \
        </dev/null >"$work/out" 2>"$work/err" || status=$?
    row "$label" "$status"
}

# row LABEL STATUS: the table row of the command just timed.
row() {
    local seconds kb message
    read -r seconds kb < <(tail -n 1 "$work/time")
    message=$(grep -v '^\s*$' "$work/err" | grep -v '\[#*\.*\]' | head -n 1 | cut -c 1-150)
    message=${message//|/\\|}
    echo "| $1 | $2 | $seconds | $((kb / 1024)) | ${message:-(nothing on stderr)} |"
}

# fresh NAME: an empty case directory, made the current one.
fresh() {
    rm -rf "$work/case"
    mkdir -p "$work/case"
    cd "$work/case" || exit 1
}

# hostile KIND PATH: PATH made into the kind of hostile file.
hostile() {
    local kind=$1 path=$2
    rm -rf "$path"
    case $kind in
    fifo) mkfifo "$path" ;;
    link-to-fifo) mkfifo "$path.fifo" && ln -s "$path.fifo" "$path" ;;
    dev-zero) ln -s /dev/zero "$path" ;;
    directory) mkdir "$path" ;;
    link-to-directory) mkdir "$path.dir" && ln -s "$path.dir" "$path" ;;
    sparse-4g) truncate -s 4G "$path" ;;
    link-to-sparse) truncate -s 4G "$path.big" && ln -s "$path.big" "$path" ;;
    esac
}
kinds=(fifo link-to-fifo dev-zero directory link-to-directory sparse-4g link-to-sparse)

optics='[optics]
wavelength = 193
na = 0.93
[image]
pixel = 10'
conventional='[source]
shape = "conventional"
sigma = 0.5'
lines='[mask]
period = [200, 200]
background = 1
[[mask.lines]]
pitch = 200
width = 100
t = 0'

# gds KIND FILE: a GDSII file (python3 writes the records).
#   random N SPREAD     one polygon of N random vertices within +-SPREAD nm (and a small box)
#   hexagons N SPREAD   N random hexagons, centres and vertices within +-SPREAD nm
#   aref                one 10 x 10 nm box placed 32767 x 32767 times
gds() {
    /usr/bin/python3 - "$@" <<'EOF'
import random, struct, sys

def real8(v):
    if v == 0:
        return b"\0" * 8
    e = 64
    while v >= 1:
        v /= 16
        e += 1
    while v < 1 / 16:
        v *= 16
        e -= 1
    return bytes([e]) + int(v * 2**56).to_bytes(7, "big")

def rec(kind, data=b""):
    return struct.pack(">HH", 4 + len(data), kind) + data

def i16(*v):
    return struct.pack(">%dh" % len(v), *v)

def i32(*v):
    return struct.pack(">%di" % len(v), *v)

def boundary(points):
    points = points + [points[0]]
    xy = [c for p in points for c in p]
    return rec(0x0800) + rec(0x0D02, i16(1)) + rec(0x0E02, i16(0)) + rec(0x1003, i32(*xy)) + rec(0x1100)

def cell(name, body):
    name = name.encode()
    name += b"\0" * (len(name) % 2)  # records hold an even count of bytes
    return rec(0x0502, i16(*[0] * 12)) + rec(0x0606, name) + body + rec(0x0700)

kind, path = sys.argv[1], sys.argv[2]
rng = random.Random(7)
out = rec(0x0002, i16(600)) + rec(0x0102, i16(*[0] * 12)) + rec(0x0206, b"LIB\0")
out += rec(0x0305, real8(1e-3) + real8(1e-9))
box = boundary([(-10, -10), (10, -10), (10, 10), (-10, 10)])
if kind == "random":
    n, spread = int(sys.argv[3]), int(sys.argv[4])
    body = box + boundary([(rng.randint(-spread, spread), rng.randint(-spread, spread)) for _ in range(n)])
    out += cell("TOP", body)
elif kind == "hexagons":
    n, spread = int(sys.argv[3]), int(sys.argv[4])
    body = b""
    for _ in range(n):
        cx, cy = rng.randint(-spread, spread), rng.randint(-spread, spread)
        body += boundary([(cx + rng.randint(-40, 40), cy + rng.randint(-40, 40)) for _ in range(6)])
    out += cell("TOP", body)
elif kind == "aref":
    out += cell("U", box)
    aref = rec(0x0B00) + rec(0x1206, b"U\0") + rec(0x1302, i16(32767, 32767))
    aref += rec(0x1003, i32(0, 0, 655340, 0, 0, 655340)) + rec(0x1100)
    out += cell("TOP", aref)
out += rec(0x0400)
open(path, "wb").write(out)
EOF
}

# A scene imaging layout.gds (layer 1) in a 1200 nm window at a low NA, as the union tests do.
gds_scene() {
    printf '[optics]\nwavelength = 193\nna = 0.3\n[source]\nshape = "conventional"\nsigma = 0.5\n'
    printf 'sampling = 4\n[mask]\nbackground = 1\n[mask.gds]\nfile = "%s"\nlayer = 1\nt = 0\n' "$1"
    printf 'window = [[-600, -600], [600, 600]]\n[image]\npixel = 5\n'
}

header() {
    echo
    echo "### $1"
    echo
    echo "| attack | status | s | peak MB | stderr |"
    echo "|---|---|---|---|---|"
}

header "Files a scene or a command names"
scene_of() {  # the scene that names FILE at PLACE
    case $1 in
    gds | glp) printf '%s\n%s\n[mask.gds]\nfile = "%s"\nlayer = 1\nwindow = [[0, 0], [200, 200]]\n' \
        "$optics" "$conventional" "$2" ;;
    pixels) printf '%s\n[source]\nshape = "pixels"\nfile = "%s"\n%s\n' "$optics" "$2" "$lines" ;;
    npy | png) printf '%s\n%s\n[mask.image]\nfile = "%s"\npixel = 10\n' "$optics" "$conventional" "$2" ;;
    kernels) printf '%s\n[mask]\nperiod = [200, 200]\nbackground = 1\n[[mask.lines]]\npitch = 200\nwidth = 100\nt = 0\n[kernels]\ndirectory = "kern"\n' "$optics" ;;
    esac
}
for place in scene gds glp oasis pixels npy png kernels layout drive-input; do
    for kind in "${kinds[@]}"; do
        fresh
        case $place in
        scene) hostile "$kind" scene.toml && run "scene file: $kind" "$aerial" image -q scene.toml -o out ;;
        gds | glp | pixels | npy | png)
            name=named.$place
            [ "$place" = pixels ] && name=source.csv
            scene_of "$place" "$name" >scene.toml
            hostile "$kind" "$name"
            run "[$place] file: $kind" "$aerial" image -q scene.toml -o out
            ;;
        kernels)
            printf '%s\n%s\n%s\n' "$optics" "$conventional" "$lines" >k.toml
            "$aerial" kernels k.toml -o kern --no-cache >/dev/null 2>&1
            scene_of kernels >scene.toml
            for file in kernels.json kernels_frequency.npy weights.npy; do
                cp -r kern spoiled
                hostile "$kind" "spoiled/$file"
                sed 's/"kern"/"spoiled"/' scene.toml >spoiled.toml
                run "[kernels] $file: $kind" "$aerial" image -q spoiled.toml -o out
                rm -rf spoiled spoiled.toml
            done
            ;;
        oasis) hostile "$kind" layout.oas && run "layout .oas: $kind" "$aerial" layout layout.oas -o out.png ;;
        layout) hostile "$kind" layout.gds && run "layout .gds: $kind" "$aerial" layout layout.gds -o out.png ;;
        drive-input)
            mkdir d
            hostile "$kind" input.txt
            run "drive --spawn --input: $kind" "$aerial" drive d --spawn --engine "$engine" \
                --input input.txt --timeout 5
            ;;
        esac
    done
done
fresh
truncate -s 1G input.txt && mkdir d
run "drive --spawn --input: 1 GB sparse" "$aerial" drive d --spawn --engine "$engine" --input input.txt --timeout 5
echo "| (written into d by the 1 GB input: $(du -sk d | cut -f1) kB) | | | | |"

header "Layouts whose union explodes ([mask.gds] in a 1200 nm window)"
for layout_case in "random 250 600" "random 2000 600" "random 8000 600" "hexagons 3000 600" "hexagons 3000 60"; do
    fresh
    read -r kind n spread <<<"$layout_case"
    gds "$kind" layout.gds "$n" "$spread"
    gds_scene layout.gds >scene.toml
    run "image: $n $kind ($([ "$kind" = random ] && echo vertices || echo polygons), ±$spread nm)" \
        "$aerial" image -q scene.toml -o out
    run "layout: the same" "$aerial" layout layout.gds -o out.png
done
fresh
gds aref array.gds
printf '[optics]\nwavelength = 193\nna = 0.9\n[mask]\nbackground = 1\n[mask.gds]\nfile = "array.gds"\nlayer = 1\nt = 0\nwindow = [[0, 0], [400, 400]]\n' >scene.toml
run "10⁹-instance AREF: image" "$aerial" image -q scene.toml -o out
run "10⁹-instance AREF: layout --list" "$aerial" layout array.gds --list
fresh
truncate -s 4G big.gds
run "4 GB sparse GDS: layout" "$aerial" layout big.gds -o out.png
gds random big.gds 4 100 && truncate -s 98 big.gds && truncate -s 900M big.gds
run "900 MB sparse GDS, records end at byte 98: layout under a 400 MB limit" prlimit --as=400000000 "$aerial" layout big.gds -o out.png
fresh
mkdir dir.gds
run "a directory as aerial layout's GDS" "$aerial" layout dir.gds -o out.png

header "Kernel cache"
fresh
printf '%s\n%s\n%s\n' "$optics" "$conventional" "$lines" >scene.toml
"$aerial" image -q scene.toml -o first --method socs --cache cache >/dev/null 2>&1
entry=$(ls cache/*.kernels | head -n 1)
cp "$entry" kept.kernels
run "socs, entry cached" "$aerial" image scene.toml -o o1 --method socs --cache cache
grep -o '"from_cache": [a-z]*' o1/image.json | head -n 1 | sed 's/^/| (image.json: /; s/$/) | | | | |/'
rm -f "$entry" && mkfifo "$entry"
run "socs, a FIFO planted as the entry" "$aerial" image scene.toml -o o2 --method socs --cache cache
/usr/bin/python3 - kept.kernels "$entry" <<'EOF'
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
# 100 doubles from the middle of the entry, scaled by 3: the attack of the issue.
start = (len(data) // 2) & ~7
for k in range(100):
    at = start + 8 * k
    (v,) = struct.unpack_from("<d", data, at)
    struct.pack_into("<d", data, at, 3 * v)
open(sys.argv[2], "wb").write(data)
EOF
run "socs, an entry edited (100 doubles × 3)" "$aerial" image scene.toml -o o3 --method socs --cache cache
cmp -s first/intensity.npy o3/intensity.npy && same=identical || same=DIFFERENT
echo "| (its intensity.npy against the first run's: $same) | | | | |"

header "Output directories"
fresh
printf '%s\n%s\n%s\n' "$optics" "$conventional" "$lines" >scene.toml
sed 's/pixel = 10/pixel = 0.5/' scene.toml >big.toml
if [ "$(id -u)" = 0 ] && mkdir small && mount -t tmpfs -o size=12m tmpfs small 2>/dev/null; then
    mounted=$work/case/small
    "$aerial" image -q scene.toml -o small/o >/dev/null 2>&1
    before=$(cd small/o && md5sum ./* | md5sum)
    head -c 11M /dev/zero >small/filler 2>/dev/null
    run "image on a full 12 MB tmpfs over an earlier result" "$aerial" image -q big.toml -o small/o
    after=$(cd small/o && md5sum ./* | md5sum)
    [ "$before" = "$after" ] && kept="the earlier set, identical" || kept="CHANGED"
    echo "| (small/o afterwards: $kept; $(ls -A small | tr '\n' ' ')) | | | | |"
    umount small && mounted=""
else
    echo "| image on a full tmpfs | skipped: needs root and tmpfs | | | |"
fi
run "image under prlimit --fsize=20000" prlimit --fsize=20000 "$aerial" image -q big.toml -o f
echo "| (left: $(ls -A . | grep -v -e scene.toml -e big.toml -e '^small$' | tr '\n' ' ')) | | | | |"
mkdir -p held/image.json
run "image with a directory standing at image.json" "$aerial" image -q scene.toml -o held
echo "| (held/image.json afterwards: $(stat -c %F held/image.json)) | | | | |"

header "Small ones"
fresh
printf '%s\n%s\n%s\n' "$optics" "$conventional" "$lines" >scene.toml
run "--set with a newline in the value" "$aerial" image -q scene.toml -o o --set $'optics.na=1.2\nimmersion_index=1.0'
sed 's/shape = "conventional"/shape = "annular"/; s/^sigma = 0.5/sigma_in = 0.5\nsigma_out = 5/' scene.toml >annular.toml
run "sigma_out = 5" "$aerial" image -q annular.toml -o o
run "period = 1e12" "$aerial" image -q scene.toml -o o --set 'mask.period=[1e12, 1e12]' --set mask.lines.0.pitch=1e12
sed 's/^pixel = 10/size = [16384, 16384]/' scene.toml >size.toml
run "size = [16384, 16384]" "$aerial" image -q size.toml -o o
cp "$source_dir/examples/isolated-line/IN_FM.txt" IN_FM.txt 2>/dev/null ||
    cp "$(ls "$source_dir"/examples/*/IN_FM.txt | head -n 1)" IN_FM.txt
run "sweep -j -5" "$aerial" sweep IN_FM.txt --param defocus --values=-0.1:0.1:3 --threshold 0.3 --cut y=0 -j -5 -o s1 -q
run "sweep -j 300 under a 3 GB limit (120 runs)" prlimit --as=3000000000 "$aerial" sweep IN_FM.txt --param defocus --values=-0.2:0.2:120 --threshold 0.3 --cut y=0 -j 300 --keep none -o s2 -q
echo "| (runs ok in s2/summary.csv: $(grep -c ',ok,' s2/summary.csv 2>/dev/null)) | | | | |"
printf '%s\n%s\n[mask]\nperiod = [512, 512]\nbackground = 1\n[[mask.lines]]\npitch = 128\nwidth = 64\nt = 0\n[image]\npixel = 1\n[stack]\nslices = 16\n[[stack.layer]]\nmaterial = "resist"\nthickness = 100\n[stack.substrate]\nmaterial = "silicon"\n' \
    "$(sed 's/na = 0.93/na = 1.35\nimmersion_index = 1.44/; /^\[image\]/,$d' <<<"$optics")" "$conventional" >stack.toml
run "scene sweep whose runs do not fit a 40 MB address-space limit" prlimit --as=40000000 "$aerial" sweep stack.toml --param optics.defocus --values=-50:50:3 --threshold 0.3 --cut y=0 -j 3 --keep none -o s3
echo "| (stderr: $(grep -c 'out of memory' "$work/err") runs 'out of memory (…)', then: $(tail -n 1 "$work/err")) | | | | |"
mkdir e && cp IN_FM.txt e/
(cd e && exec timeout 30 "$engine" </dev/null >/dev/null 2>&1) &
engine_pid=$!
sleep 1
run "aerial run DIR while an engine holds DIR" "$aerial" run e
kill "$engine_pid" 2>/dev/null
wait "$engine_pid" 2>/dev/null

header "Python"
if PYTHONPATH=$python_path /usr/bin/python3 -c 'import aerial' 2>/dev/null; then
    fresh
    mkfifo fifo.toml
    for target in /dev/zero fifo.toml; do
        run "read_scene('$target')" env PYTHONPATH="$python_path" /usr/bin/python3 -c \
            "import aerial, sys
try:
    aerial.read_scene('$target')
except Exception as e:
    sys.exit('%s: %s' % (type(e).__name__, e))"
    done
    printf '%s\n%s\n[mask]\nperiod = [1024, 1024]\nbackground = 1\n[[mask.lines]]\npitch = 128\nwidth = 64\nt = 0\n[image]\npixel = 1\n' \
        "$(sed 's/na = 0.93/na = 1.35\nimmersion_index = 1.44/; /^\[image\]/,$d' <<<"$optics")" \
        '[source]
shape = "annular"
sigma_in = 0.6
sigma_out = 0.9' >long.toml
    cat >interrupt.py <<'EOF'
import signal, sys, threading, time, os
import aerial
scene = aerial.read_scene("long.toml")
threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
start = time.monotonic()
try:
    aerial.image(scene, threads=1)
    sys.exit("not interrupted: %.1f s" % (time.monotonic() - start))
except KeyboardInterrupt:
    sys.exit("KeyboardInterrupt %.2f s after the call began (SIGINT at 0.5 s)" % (time.monotonic() - start))
EOF
    run "Ctrl-C during a 1024² image (Python)" env PYTHONPATH="$python_path" /usr/bin/python3 interrupt.py
else
    echo "| Python cases | skipped: no module at $python_path | | | |"
fi
