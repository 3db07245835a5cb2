"""aerial.sweep against `aerial sweep` and against single runs."""

import csv
import math
import sys
import tomllib
import types

import numpy as np

import pytest

import aerial
from conftest import GRATING_TOML, REPO, run_tool

EXAMPLE = REPO / "examples" / "isolated-line" / "IN_FM.txt"

SWEEPS = [
    ({"defocus": [-150, 0, 75.5]}, "y=0", 0.3, {}),
    ({"defocus": [-100, 100], "dose": [0.8, 1, 1.25]}, "y=0", 0.3, {}),
    ({"dose": [0.9, 1.1], "sigma": [0.3, 0.9]}, "y=20", 0.35, {"interp": "linear"}),
    ({"aberrX3": [0, 0.5], "threshold": [0.2, 0.4]}, "y=0", 0.3, {}),
    ({"na": [0.6, 0.93]}, "y=0", 1.2, {}),  # no feature at 1.2: empty fields
    # The feature tracked from the run nearest focus, and one held at x = 40 (none there at
    # the highest threshold: no-feature rows with the command's message).
    ({"defocus": [-200, 50, 300], "threshold": [0.3, 0.6]}, "y=0", 0.3, {}),
    ({"defocus": [0, 150], "threshold": [0.2, 0.9]}, "y=0", 0.3, {"at": 40.0}),
]


def read_summary(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def same(field_text, value):
    if field_text == "":
        return (isinstance(value, float) and math.isnan(value)) or value in ("", 0)
    if isinstance(value, str):
        return field_text == value
    return float(field_text) == value


@pytest.mark.parametrize("params,cut,threshold,options", SWEEPS)
def test_rounded_sweep_equals_aerial_sweep_summary(tool, tmp_path, params, cut, threshold,
                                                    options):
    args = []
    for name, values in params.items():
        args += ["--param", name, "--values", ",".join(map(str, values))]
    for name, value in options.items():
        args += [f"--{name}", value]
    run_tool(tool, "sweep", EXAMPLE, *args, "--cut", cut, "--threshold", threshold,
             "-o", tmp_path / "cli", "-j", "2")
    expected = read_summary(tmp_path / "cli" / "summary.csv")
    got = aerial.sweep(aerial.read_input(EXAMPLE), params, cut=cut, threshold=threshold,
                       rounded=True, frame=False, **options)
    assert len(got) == len(expected)
    for row, want in zip(got, expected):
        for name in params:
            column = "base_threshold" if name == "threshold" else name
            assert float(want[column]) == row[column]
        for column in aerial.SWEEP_COLUMNS:
            assert same(want[column], row[column]), (column, want[column], row[column])


def test_sweep_rows_are_single_runs_and_do_not_depend_on_threads():
    table = aerial.read_input(EXAMPLE)
    params = {"sigma": [0.2, 0.5, 0.8], "defocus": [0, 120]}
    one = aerial.sweep(table, params, cut="y=0", threshold=0.3, threads=1, frame=False)
    many = aerial.sweep(table, params, cut="y=0", threshold=0.3, threads=4, frame=False)
    assert len(one) == len(many) == 6
    assert all(tuple(a) == tuple(b) for a, b in zip(one, many))
    k = 0
    for sigma in params["sigma"]:
        for defocus in params["defocus"]:
            t = table.copy()
            t.sigma, t.defocus = sigma, defocus
            m = aerial.metrics(aerial.run(t), cut="y=0", threshold=0.3)
            assert (one[k]["sigma"], one[k]["defocus"]) == (sigma, defocus)
            assert one[k]["cd"] == m["feature"]["cd"] and one[k]["contrast"] == m["contrast"]
            k += 1


def test_sweep_of_a_scene():
    scene = aerial.Scene(
        optics={"wavelength": 193.0, "na": 0.93},
        source={"shape": "conventional", "sigma": 0.5},
        mask={"period": [256, 256], "background": 1.0,
              "lines": [{"pitch": 256, "width": 128, "t": 0.0}]},
        image={"pixel": 8},
    )
    params = {"optics.defocus": [-100.0, 0.0, 100.0], "source.sigma": [0.3, 0.7]}
    got = aerial.sweep(scene, params, cut="y=0", threshold=0.3, frame=False)
    assert got.dtype.names[:2] == ("optics.defocus", "source.sigma")
    k = 0
    for defocus in params["optics.defocus"]:
        for sigma in params["source.sigma"]:
            img = aerial.image(scene.set("optics.defocus", defocus).set("source.sigma", sigma))
            m = aerial.metrics(img, cut="y=0", threshold=0.3)
            assert got[k]["cd"] == m["feature"]["cd"]
            k += 1
    # The same defocus either side of focus gives the same CD for this symmetric mask.
    assert math.isclose(got[0]["cd"], got[4]["cd"], rel_tol=1e-9)


@pytest.mark.parametrize(
    "params,message",
    [
        ({"pitchx": [1, 2]}, "sweep: unknown parameter 'pitchx'; use one of: "),
        ({"dose": [0, 2]}, "sweep: dose value '0' is not a positive number"),
    ],
)
def test_bad_sweeps_raise_the_messages_of_aerial_sweep(tool, tmp_path, params, message):
    name, values = next(iter(params.items()))
    done = run_tool(tool, "sweep", EXAMPLE, "--param", name, "--values",
                    ",".join(map(str, values)), "--cut", "y=0", "--threshold", "0.3",
                    "-o", tmp_path / "cli", ok=(2,))
    with pytest.raises(ValueError) as caught:
        aerial.sweep(aerial.read_input(EXAMPLE), params, cut="y=0", threshold=0.3)
    assert message in str(caught.value)
    assert done.stderr == f"aerial: {caught.value}\n"


def test_the_sweep_parameters_are_those_of_aerial_sweep(tool, tmp_path):
    done = run_tool(tool, "sweep", EXAMPLE, "--param", "nothing", "--values", "1", "--cut", "y=0",
                    "--threshold", "0.3", "-o", tmp_path, ok=(2,))
    listed = done.stderr.split("use one of: ")[1].split()
    assert list(aerial.SWEEP_PARAMETERS) == listed


def test_a_bad_scene_key_in_a_sweep_raises_before_any_run():
    scene = aerial.Scene(mask={"period": [200, 200], "background": 1.0})
    with pytest.raises(aerial.SceneError, match="optics.nax"):
        aerial.sweep(scene, {"optics.nax": [0.5]}, cut="y=0", threshold=0.3)


def test_a_frame_holds_the_rows_of_the_structured_array():
    pandas = pytest.importorskip("pandas")  # not a dependency: the frame only where it is installed
    table = aerial.read_input(EXAMPLE)
    params = {"defocus": [-50, 50], "dose": [0.9, 1.1]}
    rows = aerial.sweep(table, params, cut="y=0", threshold=0.3, frame=False)
    frame = aerial.sweep(table, params, cut="y=0", threshold=0.3)
    assert isinstance(frame, pandas.DataFrame)
    assert list(frame.columns) == list(rows.dtype.names)
    assert frame["cd"].tolist() == rows["cd"].tolist()


def test_without_pandas_a_sweep_is_a_structured_array_unless_a_frame_is_demanded(monkeypatch):
    monkeypatch.setitem(sys.modules, "pandas", None)  # as where pandas is not installed
    table = aerial.read_input(EXAMPLE)
    rows = aerial.sweep(table, {"defocus": [0, 50]}, cut="y=0", threshold=0.3)
    assert isinstance(rows, np.ndarray) and rows.dtype.names[0] == "defocus" and len(rows) == 2
    with pytest.raises(ImportError):
        aerial.sweep(table, {"defocus": [0, 50]}, cut="y=0", threshold=0.3, frame=True)


def test_a_resist_key_in_a_scene_sweep_is_refused():
    # The module's images are aerial images: resist.dose would give the same CD at every dose.
    scene = aerial.Scene(mask={"period": [200, 200], "background": 1.0})
    with pytest.raises(ValueError, match="'resist.dose': this sweep measures the aerial image"):
        aerial.sweep(scene, {"resist.dose": [0.9, 1.1]}, cut="y=0", threshold=0.3)


RESIST_GRATING = GRATING_TOML + "\n[resist]\nthreshold = 0.3\ndiffusion = 10\ndose = 1\n"
# A 90 nm line in resist / BARC / silicon developed by the chemically amplified resist.
CAR_SCENE = REPO / "tests" / "fixtures" / "stack_car.toml"


@pytest.mark.parametrize(
    "kind,params,extra",
    [
        # An engine input, measured on its tables as the command measures them.
        ("engine", {"defocus": [-100, 0, 100.5], "dose": [0.9, 1.1]}, {"threshold": 0.3}),
        ("engine", {"sigma": [0.3, 0.9]}, {"threshold": 0.35, "at": 40.0}),
        # A scene with a resist: its resist image at resist.threshold / resist.dose, swept.
        ("scene", {"optics.defocus": [-80, 0, 80], "resist.dose": [0.9, 1.1]}, {}),
        ("scene", {"source.sigma": [0.3, 0.7]}, {"threshold": 0.3, "plain": True}),
        # A chemically amplified resist: each dose developed on its own, measured at a height.
        ("car", {"optics.defocus": [-40, 0, 40], "resist.dose": [0.9, 1.1]}, {}),
        ("car", {"resist.height": [0.9, 0.5, 0.1], "resist.dose": [0.95, 1.05]}, {}),
    ],
)
def test_the_summary_of_a_plan_is_the_same_from_the_command_and_from_python(
        tool, tmp_path, kind, params, extra):
    extra = dict(extra)
    plain = extra.pop("plain", False)
    if kind == "engine":
        source = EXAMPLE
        model = aerial.read_input(EXAMPLE)
    elif kind == "car":
        source = tmp_path / "car.toml"
        source.write_text(CAR_SCENE.read_text())
        model = aerial.read_scene(source)
    else:
        source = tmp_path / "grating.toml"
        source.write_text(GRATING_TOML if plain else RESIST_GRATING)
        model = aerial.read_scene(source)
    args = []
    for name, values in params.items():
        args += ["--param", name, "--values", ",".join(map(str, values))]
    for name, value in extra.items():
        args += [f"--{name}", value]
    run_tool(tool, "sweep", source, *args, "--cut", "y=0", "-o", tmp_path / "cli", "-j", "3")
    rows = aerial.sweep(model, params, cut="y=0", rounded=True, frame=False, threads=2,
                        output=tmp_path / "py", **extra)
    cli = (tmp_path / "cli" / "summary.csv").read_bytes()
    assert (tmp_path / "py" / "summary.csv").read_bytes() == cli
    expected = read_summary(tmp_path / "cli" / "summary.csv")
    assert len(rows) == len(expected) > 1
    for row, want in zip(rows, expected):
        for column in aerial.SWEEP_COLUMNS:
            assert same(want[column], row[column]), (column, want[column], row[column])
    # Without an output directory the runs leave nothing behind, and give the same rows.
    again = aerial.sweep(model, params, cut="y=0", rounded=True, frame=False, **extra)
    assert [repr(tuple(r)) for r in again] == [repr(tuple(r)) for r in rows]


def test_a_scene_sweep_of_a_resist_key_measures_the_resist_image(tmp_path):
    scene = aerial.Scene(tomllib.loads(RESIST_GRATING))
    rows = aerial.sweep(scene, {"resist.dose": [0.8, 1.0, 1.25]}, cut="y=0", frame=False)
    printed = aerial.image(scene)
    for row, dose in zip(rows, (0.8, 1.0, 1.25)):
        assert row["threshold"] == 0.3 / dose
        # The resist image at dose 1 measured at threshold / dose: the contour's edge.
        resist = types.SimpleNamespace(intensity=printed.resist, x=printed.x, y=printed.y)
        m = aerial.metrics(resist, cut="y=0", threshold=0.3 / dose)
        assert row["cd"] == m["feature"]["cd"]
    # A larger dose prints wider spaces: the CD of the dark line shrinks.
    assert rows["cd"][0] > rows["cd"][1] > rows["cd"][2]


def test_one_run_cap_for_the_command_and_python(tool, tmp_path):
    done = run_tool(tool, "sweep", EXAMPLE, "--param", "defocus", "--values=-100:100:1001",
                    "--cut", "y=0", "--threshold", "0.3", "-o", tmp_path / "cli", ok=(2,))
    values = [-100 + 200 * k / 1000 for k in range(1001)]
    with pytest.raises(ValueError) as caught:
        aerial.sweep(aerial.read_input(EXAMPLE), {"defocus": values}, cut="y=0", threshold=0.3)
    assert "1001 runs" in str(caught.value) and "1000" in str(caught.value)
    assert done.stderr.rstrip("\n").split(": ", 2)[-1] == str(caught.value).split(": ", 1)[-1]
    assert not (tmp_path / "cli").exists()
    # Asked for, more runs are made.
    rows = aerial.sweep(aerial.read_input(EXAMPLE), {"defocus": [0, 1, 2]}, cut="y=0",
                        threshold=0.3, max_runs=3, frame=False)
    assert len(rows) == 3
    with pytest.raises(ValueError, match="3 runs"):
        aerial.sweep(aerial.read_input(EXAMPLE), {"defocus": [0, 1, 2]}, cut="y=0",
                     threshold=0.3, max_runs=2)
