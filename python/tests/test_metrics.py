"""aerial.metrics against `aerial metrics --json` on the same tables."""

import json
import math
import shutil
import types

import numpy as np
import pytest

import aerial
from conftest import REPO, run_tool

CASES = [
    ("isolated-line", "y=0", 0.3, "auto"),
    ("isolated-line", "y=-300", 0.5, "line"),
    ("dense-lines", "y=0", 0.26, "auto"),
    ("dense-lines", "y=12.5", 0.26, "space"),
    ("contact-holes", "y=0", 0.03, "space"),
    ("elbow", "x=-40", 0.07, "space"),
]
# Edge methods and a feature away from the centre, as the command's options take them.
OPTIONS = [
    ("dense-lines", "y=0", 0.26, {"interp": "linear"}),
    ("dense-lines", "y=0", 0.26, {"at": 100.0}),
    ("contact-holes", "y=80", 0.2, {"at": -240.0, "interp": "linear"}),
]
CONTACTS = [
    ("contact-holes", (-80.0, 240.0), 0.2, {}),
    ("contact-holes", (80.0, 80.0), 0.2, {"interp": "linear"}),
]


@pytest.fixture(scope="module")
def tables(tmp_path_factory, tool):
    """Each example's tables, written by `aerial run`, and its Result from Python."""
    out = {}
    for name in sorted({c[0] for c in CASES}):
        d = tmp_path_factory.mktemp(name)
        shutil.copyfile(REPO / "examples" / name / "IN_FM.txt", d / "IN_FM.txt")
        run_tool(tool, "run", "-q", d)
        out[name] = (d / "OUT_M.xls", aerial.run(aerial.read_input(d)))
    return out


@pytest.mark.parametrize("example,cut,threshold,feature", CASES)
def test_metrics_of_a_table_equal_aerial_metrics(tool, tables, example, cut, threshold, feature):
    path, _ = tables[example]
    done = run_tool(tool, "metrics", path, "--cut", cut, "--threshold", threshold,
                    "--feature", feature, "--json")
    expected = json.loads(done.stdout)
    got = aerial.metrics(aerial.read_table(path), cut=cut, threshold=threshold, feature=feature)
    assert got == expected


def cli_options(options):
    args = []
    for name, value in options.items():
        args += [f"--{name}", value]
    return args


@pytest.mark.parametrize("example,cut,threshold,options", OPTIONS)
def test_edge_methods_and_a_chosen_feature_equal_aerial_metrics(tool, tables, example, cut,
                                                                 threshold, options):
    path, _ = tables[example]
    done = run_tool(tool, "metrics", path, "--cut", cut, "--threshold", threshold,
                    *cli_options(options), "--json")
    got = aerial.metrics(aerial.read_table(path), cut=cut, threshold=threshold, **options)
    assert got == json.loads(done.stdout)
    assert got["edges"] == options.get("interp", "exact")


@pytest.mark.parametrize("example,at,threshold,options", CONTACTS)
def test_a_contact_equals_aerial_metrics_contact(tool, tables, example, at, threshold, options):
    path, result = tables[example]
    done = run_tool(tool, "metrics", path, "--contact", f"{at[0]},{at[1]}", "--threshold",
                    threshold, *cli_options(options), "--json")
    got = aerial.metrics(aerial.read_table(path), contact=at, threshold=threshold, **options)
    assert got == json.loads(done.stdout)
    # The doubles of the run give the same hole to well within a sample (10 nm).
    of_result = aerial.metrics(result, contact=at, threshold=threshold, **options)
    assert abs(of_result["equivalentDiameter"] - got["equivalentDiameter"]) < 1e-3


def test_exact_edges_fall_back_to_linear_with_a_warning_when_the_band_does_not_fit():
    # Samples of a square wave: its spectrum reaches the grid's last frequency.
    n = 16
    x = np.arange(n, dtype=np.float64) - n // 2
    row = np.where(np.abs(x) < 4, 0.0, 1.0)
    picture = types.SimpleNamespace(intensity=np.tile(row, (n, 1)), x=x, y=x)
    with pytest.warns(aerial.MetricsWarning):
        m = aerial.metrics(picture, cut="y=0", threshold=0.5)
    assert m["edges"] == "linear"
    assert m["feature"]["cd"] == aerial.metrics(picture, cut="y=0", threshold=0.5,
                                                interp="linear")["feature"]["cd"]


def close(a, b, tol):
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(close(a[k], b[k], tol) for k in a if k != "table")
    if isinstance(a, list):
        return len(a) == len(b) and all(close(x, y, tol) for x, y in zip(a, b))
    if isinstance(a, float) or isinstance(b, float):
        return math.isclose(a, b, rel_tol=tol, abs_tol=tol)
    return a == b


@pytest.mark.parametrize("example,cut,threshold,feature", CASES)
def test_metrics_of_a_result_are_those_of_its_table_before_rounding(tables, example, cut,
                                                                     threshold, feature):
    """The cells hold six decimals: a position moves by about 5e-7 / slope, under 1e-3 here."""
    path, result = tables[example]
    of_table = aerial.metrics(aerial.read_table(path), cut=cut, threshold=threshold,
                              feature=feature)
    of_result = aerial.metrics(result, cut=cut, threshold=threshold, feature=feature)
    assert of_result["table"] == "Result"
    assert close(of_result, of_table, 1e-3)
    assert of_result != of_table  # measured on the doubles, not on the rounded cells


def test_a_cut_as_a_pair_is_the_cut_as_text(tables):
    _, result = tables["isolated-line"]
    assert aerial.metrics(result, cut=("y", -20), threshold=0.3) == aerial.metrics(
        result, cut="y=-20.0", threshold=0.3)


# The command's status: 1 when the image has no feature there, 2 when the request itself cannot
# be measured (nothing done).
@pytest.mark.parametrize(
    "args,message,status",
    [
        (("--cut", "y=0", "--threshold", "5"), "threshold 5 bounds no feature", 1),
        (("--cut", "y=1e6", "--threshold", "0.3"), "outside", 2),
        (("--cut", "y=0", "--threshold", "-1"), "threshold", 2),
    ],
    ids=["no-feature", "cut-outside", "negative-threshold"],
)
def test_a_failed_measurement_raises_the_message_of_aerial_metrics(tool, tables, args, message,
                                                                   status):
    path, _ = tables["isolated-line"]
    done = run_tool(tool, "metrics", path, *args, ok=(status,))
    cut, threshold = args[1], float(args[3])
    with pytest.raises(aerial.MetricsError) as caught:
        aerial.metrics(aerial.read_table(path), cut=cut, threshold=threshold)
    assert message in str(caught.value)
    assert done.stderr == f"aerial: {caught.value}\n"


def test_bad_arguments_raise_the_messages_of_aerial_metrics(tool, tables):
    path, result = tables["isolated-line"]
    done = run_tool(tool, "metrics", path, "--cut", "z=0", "--threshold", "0.3", ok=(2,))
    with pytest.raises(ValueError) as caught:
        aerial.metrics(result, cut="z=0", threshold=0.3)
    assert f"metrics: {caught.value}" in done.stderr
    amplitude = path.parent / "OUT_MR.xls"
    done = run_tool(tool, "metrics", amplitude, "--cut", "y=0", "--threshold", "0.3", ok=(2,))
    with pytest.raises(ValueError) as caught:
        aerial.metrics(aerial.read_table(amplitude), cut="y=0", threshold=0.3)
    assert done.stderr == f"aerial: {caught.value}\n"
    with pytest.raises(ValueError, match="auto, line or space"):
        aerial.metrics(result, cut="y=0", threshold=0.3, feature="hole")
    with pytest.raises(ValueError, match="exact or linear"):
        aerial.metrics(result, cut="y=0", threshold=0.3, interp="cubic")
    with pytest.raises(ValueError, match="cut .* or contact"):
        aerial.metrics(result, threshold=0.3)


@pytest.mark.parametrize(
    "content,message",
    [
        (None, "no such file"),
        (b"not a table\r\n", "line 1"),
    ],
    ids=["missing", "not-a-table"],
)
def test_read_table_refuses_what_is_not_a_table(tool, tmp_path, content, message):
    path = tmp_path / "OUT_M.xls"
    if content is not None:
        path.write_bytes(content)
    done = run_tool(tool, "metrics", path, "--cut", "y=0", "--threshold", "0.3", ok=(2,))
    with pytest.raises((aerial.FileError, ValueError)) as caught:
        aerial.read_table(path)
    assert message in str(caught.value)
    assert done.stderr == f"aerial: {caught.value}\n"


def test_metrics_take_a_non_square_image():
    """Lines along y in a 256 x 512 nm period image as in a 256 x 256 one: the profile along x,
    and so every number measured on it, is the same; the x = const cut runs along 64 pixels."""
    def scene(period_y):
        return aerial.Scene(
            optics={"wavelength": 193.0, "na": 0.93},
            source={"shape": "conventional", "sigma": 0.5},
            mask={"period": [256, period_y], "background": 1.0,
                  "lines": [{"pitch": 256, "width": 128, "t": 0.0}]},
            image={"pixel": 8},
        )
    tall, square = aerial.image(scene(512)), aerial.image(scene(256))
    assert tall.intensity.shape == (64, 32)
    got = aerial.metrics(tall, cut="y=0", threshold=0.3)
    want = aerial.metrics(square, cut="y=0", threshold=0.3)
    assert math.isclose(got["feature"]["cd"], want["feature"]["cd"], rel_tol=1e-9)
    assert math.isclose(got["imax"], want["imax"], rel_tol=1e-9)
    # In the space the image is uniform along y: no crossing over the 64 pixels of that cut.
    with pytest.raises(aerial.MetricsError, match="0 crossing"):
        aerial.metrics(tall, cut="x=-128", threshold=0.3)
    # Any object with evenly spaced axes of its own shape is measured the same way.
    plain = types.SimpleNamespace(intensity=np.array(tall.intensity), x=tall.x, y=tall.y)
    assert aerial.metrics(plain, cut="y=0", threshold=0.3)["feature"]["cd"] == got["feature"]["cd"]
    uneven = types.SimpleNamespace(intensity=np.array(tall.intensity), x=tall.x ** 3, y=tall.y)
    with pytest.raises(ValueError, match="evenly spaced"):
        aerial.metrics(uneven, cut="y=0", threshold=0.3)


def test_contact_keys_are_lower_case_with_the_old_names_kept(tool, tables):
    example, at, threshold, options = CONTACTS[0]
    path, _ = tables[example]
    got = aerial.metrics(aerial.read_table(path), contact=at, threshold=threshold, **options)
    for new, old in [("equivalent_diameter", "equivalentDiameter"), ("width_x", "widthX"),
                     ("width_y", "widthY")]:
        assert got[new] == got[old]
    assert all(key == key.lower() for key in got if key not in ("equivalentDiameter", "widthX",
                                                               "widthY"))


def test_a_contact_array_measures_the_same_in_a_non_square_image():
    """Contacts at 256 nm pitch in a 256 x 512 nm period (placed at y = +-128, 16 rows from the
    square's y = 0) are the contact of a 256 x 256 period twice over: each of the two gives the
    square image's area, diameter and widths to 1e-9, from an Image and from a plain object of
    its own shape."""
    def scene(period_y, offset_y):
        return aerial.Scene(
            optics={"wavelength": 193.0, "na": 1.35, "immersion_index": 1.44},
            source={"shape": "annular", "sigma_in": 0.5, "sigma_out": 0.8, "sampling": 8},
            mask={"period": [256, period_y], "background": 0.0,
                  "holes": [{"pitch": [256, 256], "size": [90, 90], "offset": [0, offset_y],
                             "t": 1.0}]},
            image={"pixel": 8},
        )
    tall, square = aerial.image(scene(512, 128)), aerial.image(scene(256, 0))
    assert tall.intensity.shape == (64, 32)
    keys = ("area", "equivalent_diameter", "width_x", "width_y")
    want = aerial.metrics(square, contact=(0.0, 0.0), threshold=0.25)
    assert want["width_x"] > 40.0
    plain = types.SimpleNamespace(intensity=np.array(tall.intensity), x=tall.x, y=tall.y)
    for image in (tall, plain):
        for y in (-128.0, 128.0):
            got = aerial.metrics(image, contact=(0.0, y), threshold=0.25)
            for key in keys:
                assert math.isclose(got[key], want[key], rel_tol=1e-9, abs_tol=1e-9), (key, y)
            assert math.isclose(got["centroid"][0], want["centroid"][0], abs_tol=1e-9)
            assert math.isclose(got["centroid"][1], y + want["centroid"][1], abs_tol=1e-9)
    # The rows' positions must match the rows: a wrong y axis is refused, not measured.
    wrong = types.SimpleNamespace(intensity=np.array(tall.intensity), x=tall.x, y=tall.y[:40])
    with pytest.raises(ValueError):
        aerial.metrics(wrong, contact=(0.0, 0.0), threshold=0.25)
