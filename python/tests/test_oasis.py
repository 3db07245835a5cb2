"""OASIS layouts read through KLayout in batch mode: the same layout as OASIS and as GDSII gives
the same listing and the same corrected mask; a missing KLayout, a broken file and OASIS under
another name are each told in one line."""

import os
import shutil
import subprocess

import pytest

from conftest import REPO, run_tool

KLAYOUT = shutil.which("klayout")
pytestmark = pytest.mark.skipif(KLAYOUT is None, reason="klayout is not installed")

# Two cells (one placed twice), two layers, far from the origin: a layout as users have them.
MAKE = """\
import pya
ly = pya.Layout()
ly.dbu = 0.001
top = ly.create_cell("TOP")
via = ly.create_cell("VIA")
m1 = ly.layer(11, 0)
other = ly.layer(12, 0)
x0, y0 = 5000000, -3000000
via.shapes(m1).insert(pya.Box(0, 0, 90, 90))
top.shapes(m1).insert(pya.Box(x0, y0, x0 + 100, y0 + 500))
top.shapes(m1).insert(pya.Polygon([pya.Point(x0 + 300, y0), pya.Point(x0 + 600, y0),
                                   pya.Point(x0 + 600, y0 + 100), pya.Point(x0 + 400, y0 + 100),
                                   pya.Point(x0 + 400, y0 + 400), pya.Point(x0 + 300, y0 + 400)]))
top.shapes(other).insert(pya.Box(x0, y0, x0 + 50, y0 + 50))
for dx in (0, 200):
    top.insert(pya.CellInstArray(via.cell_index(), pya.Trans(x0 + 700 + dx, y0 + 300)))
options = pya.SaveLayoutOptions()
options.gds2_write_timestamps = False
ly.write(oas)
ly.write(gds, options)
"""


@pytest.fixture(scope="module")
def layouts(tmp_path_factory):
    d = tmp_path_factory.mktemp("oasis")
    (d / "make.py").write_text(MAKE)
    subprocess.run([KLAYOUT, "-b", "-r", str(d / "make.py"), "-rd", f"oas={d / 'block.oas'}",
                    "-rd", f"gds={d / 'block.gds'}"], check=True, timeout=60,
                   capture_output=True)
    assert (d / "block.oas").read_bytes().startswith(b"%SEMI-OASIS\r\n")
    return d


def test_oasis_lists_as_its_gdsii(tool, layouts):
    listed = {}
    for name in ("block.oas", "block.gds"):
        out = run_tool(tool, "layout", "--list", layouts / name).stdout
        listed[name] = out.replace(str(layouts / name), "LAYOUT")
    assert listed["block.oas"] == listed["block.gds"]
    assert "VIA: 1 polygons" in listed["block.oas"] and "12/0: 1 polygons" in listed["block.oas"]
    assert "x 5000000 .. 5000990, y -3000000 .. -2999500 nm: 5 polygons" in listed["block.oas"]


def test_oasis_is_imaged_and_corrected_as_its_gdsii(tool, layouts, tmp_path):
    scene = REPO / "examples" / "scenes" / "grating-conventional.toml"
    corrected = {}
    for name in ("block.oas", "block.gds"):
        out = tmp_path / (name + ".opc.gds")
        run_tool(tool, "opc", layouts / name, "--layer", "11/0", "--scene", scene, "--pixel", "8",
                 "--guard", "200", "--iterations", "2", "-o", out)
        # The fragments' EPE (each imaged), and the corrected polygons as read back.
        corrected[name] = ((tmp_path / (name + ".opc.gds.csv")).read_text(),
                           run_tool(tool, "layout", "--list", out).stdout.replace(str(out), ""))
    assert corrected["block.oas"] == corrected["block.gds"]
    assert len(corrected["block.oas"][0].splitlines()) > 20


def test_oasis_under_another_name_is_found_by_its_first_bytes(tool, layouts, tmp_path):
    disguised = tmp_path / "named-as.gds"
    shutil.copy(layouts / "block.oas", disguised)
    out = run_tool(tool, "layout", "--list", disguised).stdout
    assert out.replace(str(disguised), "LAYOUT") == run_tool(
        tool, "layout", "--list", layouts / "block.gds").stdout.replace(
            str(layouts / "block.gds"), "LAYOUT")


@pytest.mark.parametrize("case", ["no-klayout", "broken", "fifo"])
def test_oasis_faults_are_one_line(tool, layouts, tmp_path, case):
    env = dict(os.environ)
    env["TMPDIR"] = str(tmp_path / "tmp")
    os.mkdir(env["TMPDIR"])
    path = tmp_path / "in.oas"
    if case == "no-klayout":
        shutil.copy(layouts / "block.oas", path)
        env["PATH"] = str(tmp_path)  # no klayout here
        expected = "KLayout, which is not installed (install the Debian package klayout"
    elif case == "broken":
        path.write_bytes(b"%SEMI-OASIS\r\n\x01garbage")
        expected = "KLayout could not read it as OASIS: Format error"
    else:
        os.mkfifo(path)
        expected = "not a regular file (a FIFO)"
    done = subprocess.run([str(tool), "layout", "--list", str(path)], capture_output=True,
                          text=True, timeout=60, env=env)
    assert done.returncode == 2
    lines = done.stderr.strip().splitlines()
    assert len(lines) == 1 and str(path) in lines[0] and expected in lines[0], done.stderr
    # The private directory of a conversion is removed, also when KLayout fails.
    assert os.listdir(env["TMPDIR"]) == []


def test_oasis_is_imaged_in_tiles_as_its_gdsii(tool, layouts, tmp_path):
    scene = REPO / "examples" / "scenes" / "grating-conventional.toml"
    images = {}
    for name in ("block.oas", "block.gds"):
        out = tmp_path / name
        run_tool(tool, "fullchip", layouts / name, "--layer", "11/0", "--scene", scene,
                 "--pixel", "4", "--ambit", "300", "--tile", "400", "-q", "-o", out)
        images[name] = (out / "intensity.npy").read_bytes()
    assert images["block.oas"] == images["block.gds"]
    np = pytest.importorskip("numpy")
    image = np.load(tmp_path / "block.oas" / "intensity.npy")
    assert image.max() > 10 * abs(image.min()) + 0.01  # light through the openings, dark around
