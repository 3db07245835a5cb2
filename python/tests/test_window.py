"""aerial.window against `aerial window --json`, on a sweep made by aerial.sweep."""

import json

import pytest

import aerial
from conftest import REPO, run_tool

EXAMPLE = REPO / "examples" / "isolated-line" / "IN_FM.txt"


@pytest.fixture(scope="module")
def focus_dose(tmp_path_factory):
    directory = tmp_path_factory.mktemp("window") / "sweep"
    aerial.sweep(aerial.read_input(EXAMPLE),
                 {"defocus": [-200, -100, 0, 100, 200], "dose": [0.8, 0.9, 1.0, 1.1, 1.2]},
                 cut="y=0", threshold=0.3, rounded=True, output=directory, frame=False)
    return directory


@pytest.mark.parametrize(
    "options,args",
    [
        ({"target": 90}, ["--target", "90"]),
        ({"target": 90, "tolerance": "5%", "dof": 100}, ["--target", "90", "--tolerance", "5%",
                                                         "--dof", "100"]),
        ({"target": 90, "el": 3, "fit_degree": 2}, ["--target", "90", "--el", "3",
                                                    "--fit-degree", "2"]),
        ({"meef": "dose"}, ["--meef", "dose"]),
    ],
)
def test_window_is_the_json_of_aerial_window(tool, focus_dose, options, args):
    summary = focus_dose / "summary.csv"
    done = run_tool(tool, "window", summary, *args, "--json")
    assert aerial.window(summary, **options) == json.loads(done.stdout)
    # The sweep directory names its summary.
    assert aerial.window(focus_dose, **options)["summary"] == str(summary)


def test_window_plots_and_refusals(tool, focus_dose, tmp_path):
    report = aerial.window(focus_dose, target=90, output=tmp_path / "plots")
    assert report["plots"] == [str(tmp_path / "plots" / "window.png"),
                               str(tmp_path / "plots" / "bossung.png")]
    assert all((tmp_path / "plots" / name).stat().st_size > 0
               for name in ("window.png", "bossung.png"))
    with pytest.raises(aerial.FileError, match="no such file"):
        aerial.window(tmp_path / "nothing.csv", target=90)
    for options, message in [({}, "--target is needed"),
                             ({"target": 90, "tolerance": 120}, "not a percentage"),
                             ({"target": 90, "fit_degree": 9}, "fit-degree")]:
        with pytest.raises(ValueError, match=message) as caught:
            aerial.window(focus_dose, **options)
        assert not isinstance(caught.value, aerial.FileError)


def test_the_window_of_a_developed_resist_profile(tool, tmp_path):
    # A chemically amplified resist: every dose developed on its own, the CD at the middle of
    # the thickness; the window of the command and of the module agree on it.
    directory = tmp_path / "car"
    rows = aerial.sweep(aerial.read_scene(REPO / "tests" / "fixtures" / "stack_car.toml"),
                        {"optics.defocus": [-40, 0, 40], "resist.dose": [0.9, 1.0, 1.1]},
                        cut="y=0", output=directory, frame=False)
    assert set(rows["threshold"]) == {0.5}
    nominal = [r["cd"] for r in rows if r["optics.defocus"] == 0 and r["resist.dose"] == 1.0]
    summary = directory / "summary.csv"
    done = run_tool(tool, "window", summary, "--target", str(nominal[0]), "--json")
    report = aerial.window(summary, target=nominal[0])
    assert report == json.loads(done.stdout)
    assert report["dof_at_el"] > 0
    assert abs(report["dose_to_size"] - 1.0) < 0.02


def test_metrics_at_a_height_of_the_developed_profile_is_the_commands(tool, tmp_path):
    car = REPO / "tests" / "fixtures" / "stack_car.toml"
    run_tool(tool, "image", "-q", car, "-o", tmp_path / "cli")
    image = aerial.image(aerial.read_scene(car))
    profile = json.loads((tmp_path / "cli" / "profile.json").read_text())
    for height, key in ((0.9, "cd_top"), (0.5, "cd_middle"), (0.1, "cd_bottom")):
        done = run_tool(tool, "metrics", tmp_path / "cli" / "resist.npy", "--cut", "y=0",
                        "--height", str(height), "--json")
        command = json.loads(done.stdout)
        measured = aerial.metrics(image, cut="y=0", height=height)
        assert measured["edges"] == command["edges"] == "linear"
        assert measured["feature"]["cd"] == pytest.approx(command["feature"]["cd"], abs=1e-9)
        assert measured["feature"]["cd"] == pytest.approx(profile[key], abs=1e-9)
    gaussian = aerial.image(aerial.read_scene(REPO / "examples" / "line-end" / "lines.toml"))
    for target, options, message in [
            (image, {"height": 1.0}, "not in 0 .. 1"),
            (image, {"height": 0.5, "threshold": 0.5}, "give threshold"),
            (image, {}, "give threshold"),
            (gaussian, {"height": 0.5}, "developed profile")]:
        with pytest.raises(ValueError, match=message):
            aerial.metrics(target, cut="y=0", **options)
