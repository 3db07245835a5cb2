"""The Dask scaling of aerial fullchip: the same plan on a local cluster of 1 worker process and
of N worker processes (each tile on one thread), tiles per second and the speed-up, and whether
the stitched results are the same bits.

    /usr/bin/python3 bench/fullchip_dask_scaling.py --command build/release/tools/aerial \\
        --workers 3 -- /work/shared/benchmarks/gcd45/gcd_45nm.gds --layer 11/0 \\
        --kernels /work/shared/benchmarks/iccad2013/kernels

The fullchip arguments come after --, without -o (each run gets its own directory).
"""

import argparse
import hashlib
import json
import os
import pathlib
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "python" / "tests"))  # the test cluster (dask_cluster.py)
sys.path.insert(0, str(HERE.parent / "python" / "aerial"))  # the driver, without the module

from dask_cluster import DaskCluster  # noqa: E402
from fullchip_dask import run_on_cluster  # noqa: E402

OUTPUTS = ("intensity.npy", "hotspots.csv", "hotspots.lyrdb", "contours.gds")


def digest(directory):
    h = hashlib.sha256()
    for name in OUTPUTS:
        h.update((pathlib.Path(directory) / name).read_bytes())
    return h.hexdigest()[:16]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--command", required=True)
    parser.add_argument("--workers", type=int, default=3)
    parser.add_argument("--threads-per-tile", type=int, default=1)
    parser.add_argument("--json", help="write the figures here too")
    parser.add_argument("args", nargs=argparse.REMAINDER)
    o = parser.parse_args()
    args = o.args[1:] if o.args[:1] == ["--"] else o.args
    from distributed import Client

    rows = []
    with tempfile.TemporaryDirectory(prefix="aerial-dask-bench-") as work:
        for workers in (1, o.workers):
            out = os.path.join(work, f"run-{workers}")
            cluster = DaskCluster(tempfile.mkdtemp(dir=work), workers)
            try:
                cluster.start()
                with Client(cluster.address, timeout=60) as client:
                    f = run_on_cluster(client, os.path.abspath(o.command), [*args, "-o", out],
                                       out, threads=o.threads_per_tile)
            finally:
                cluster.stop()
            rows.append({"workers": workers, "tiles": f["tiles"], "computed": f["computed"],
                         "tile_seconds": round(f["tile_seconds"], 2),
                         "tiles_per_second": round(f["tiles_per_second"], 3),
                         "stitch_seconds": round(f["stitch_seconds"], 2),
                         "result": digest(out)})
            print(json.dumps(rows[-1]), flush=True)
    speedup = rows[0]["tile_seconds"] / rows[1]["tile_seconds"]
    same = rows[0]["result"] == rows[1]["result"]
    print("| workers | tiles | tile time (s) | tiles/s |\n|---|---|---|---|")
    for r in rows:
        print(f"| {r['workers']} | {r['tiles']} | {r['tile_seconds']} | {r['tiles_per_second']} |")
    print(f"speed-up {speedup:.2f}x with {o.workers} workers; results identical: {same}")
    if o.json:
        with open(o.json, "w") as f:
            json.dump({"runs": rows, "speedup": speedup, "identical": same}, f, indent=1)
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
