"""aerial opc --tile: a layout corrected in full-chip tiles, each fragment by the tile whose core
holds its midpoint. The fragments' biases do not depend on the tiling (cores of 152 nm cut
every shape; 252 nm cores cut them elsewhere), so the corrected mask has no step at tile
borders that a tiling would make."""

import csv
import io

from conftest import REPO, run_tool

LAYOUT = REPO / "tests" / "fixtures" / "iccad" / "shapes.gds"
SCENE = REPO / "examples" / "scenes" / "grating-conventional.toml"


def corrected(tool, tmp_path, tile, *extra, threads=2):
    name = f"tile-{tile}-{threads}{'-'.join(('',) + extra)}.gds"
    out = tmp_path / name
    done = run_tool(tool, "opc", LAYOUT, "--layer", "1/0", "--scene", SCENE, "--pixel", "4",
                    "--tile", tile, "--ambit", "400", "--threshold", "0.1", "--iterations", "3",
                    "--threads", threads, *extra, "-o", out)
    rows = list(csv.DictReader(io.StringIO((tmp_path / f"{name}.csv").read_text())))
    listing = run_tool(tool, "layout", "--list", out).stdout.replace(str(out), "OUT")
    return done, rows, listing


def test_tiled_opc_does_not_depend_on_the_tiling(tool, tmp_path):
    small, rows_small, listing_small = corrected(tool, tmp_path, 150)
    large, rows_large, listing_large = corrected(tool, tmp_path, 250)
    assert "12 tiles (4 x 3)" in small.stderr and "6 tiles (3 x 2)" in large.stderr
    assert len(rows_small) == len(rows_large) == 18
    moved = 0
    for a, b in zip(rows_small, rows_large):
        assert (a["x"], a["y"], a["kind"]) == (b["x"], b["y"], b["kind"])
        assert abs(float(a["bias"]) - float(b["bias"])) < 0.01, (a, b)
        assert abs(float(a["epe_after"]) - float(b["epe_after"])) < 0.01, (a, b)
        moved += float(a["bias"]) != 0.0
    assert moved > 10  # the correction did move the fragments
    # One corrected layer, the same polygons either way.
    assert listing_small == listing_large and "1/0: 4 polygons" in listing_small


def test_tiled_opc_across_the_process_window(tool, tmp_path):
    """With --process-window the scene's max and min corners (dose 1.02; 25 nm defocus, dose
    0.98) move the fragments in every tile: the biases still do not depend on the tiling (the
    40 nm square that does not print at the drawn layout included: its fragments came 5 nm
    apart while each tile iterated on its own), and they are not the nominal ones."""
    _, nominal, _ = corrected(tool, tmp_path, 250)
    _, small, _ = corrected(tool, tmp_path, 150, "--process-window", "0.5")
    _, large, _ = corrected(tool, tmp_path, 250, "--process-window", "0.5")
    assert len(small) == len(large) == len(nominal) == 18
    for a, b in zip(small, large):
        assert abs(float(a["bias"]) - float(b["bias"])) < 0.01, (a, b)
    changed = sum(abs(float(a["bias"]) - float(n["bias"])) > 0.1 for a, n in zip(large, nominal))
    assert changed > 3, changed


def test_tiles_at_once_give_the_bits_of_tiles_in_turn(tool, tmp_path):
    """On 2 threads the 12 tiles run two at a time, each on one thread; on 1 thread one after
    another: the same CSV and the same corrected layer."""
    _, at_once, listing_at_once = corrected(tool, tmp_path, 150, threads=2)
    _, in_turn, listing_in_turn = corrected(tool, tmp_path, 150, threads=1)
    assert at_once == in_turn
    assert listing_at_once == listing_in_turn
