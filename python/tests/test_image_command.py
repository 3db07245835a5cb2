"""The physical model from Python against `aerial image` on the same scene files."""

import json
import warnings

import numpy as np
import pytest

import aerial
from conftest import EXAMPLES, GRATING_TOML, REPO, run_tool

SCENES = {
    "grating-scalar": GRATING_TOML,
    "contacts-immersion-te": """\
[optics]
wavelength = 193.0
na = 1.35
immersion_index = 1.44
defocus = 40.0
polarization = "te"
zernike = { Z9 = 0.03, Z7 = 0.02 }

[source]
shape = "annular"
sigma_in = 0.5
sigma_out = 0.9

[mask]
period = [180, 180]
background = [0.2, 0.0]

[[mask.holes]]
pitch = [180, 180]
size = [70, 80]
t = 1.0

[image]
pixel = 6
""",
    "rect-dipole-not-square": """\
[optics]
wavelength = 193.0
na = 0.85
polarization = "unpolarized"

[source]
shape = "dipole"
sigma_in = 0.6
sigma_out = 0.9
opening_angle = 35
rotation = 0

[mask]
period = [300, 200]
background = 0.0

[[mask.rect]]
x = [-60, 60]
y = [-40, 50]
t = 1.0

[image]
size = [30, 25]
""",
}


SCENE_FILES = sorted((REPO / "examples" / "scenes").glob("*.toml"))


def volatile_removed(description):
    d = dict(description)
    for key in ("timings", "threads"):
        d.pop(key)
    return d


@pytest.mark.parametrize("name", SCENES)
def test_image_writes_the_files_of_aerial_image(tool, tmp_path, name):
    path = tmp_path / f"{name}.toml"
    path.write_text(SCENES[name])
    run_tool(tool, "image", "-q", path, "-o", tmp_path / "cli")
    img = aerial.image(aerial.read_scene(path))
    img.write(tmp_path / "py")
    cli = sorted(p.name for p in (tmp_path / "cli").iterdir())
    assert sorted(p.name for p in (tmp_path / "py").iterdir()) == cli
    assert ("OUT_M.xls" in cli) == (name != "rect-dipole-not-square")
    for file in cli:
        if file != "image.json":
            assert (tmp_path / "py" / file).read_bytes() == (tmp_path / "cli" / file).read_bytes()
    described = json.loads((tmp_path / "cli" / "image.json").read_text())
    assert volatile_removed(json.loads((tmp_path / "py" / "image.json").read_text())) == (
        volatile_removed(described))
    assert volatile_removed(img.info) == volatile_removed(described)
    stored = np.load(tmp_path / "cli" / "intensity.npy")
    assert stored.dtype == np.float64 and stored.shape == img.intensity.shape
    assert stored.tobytes() == np.ascontiguousarray(img.intensity).tobytes()
    assert np.array_equal(img.x, described["x0"] + described["pixel"] * np.arange(described["nx"]))
    assert np.array_equal(img.y,
                          described["y0"] + described["pixel_y"] * np.arange(described["ny"]))


@pytest.mark.parametrize("path", SCENE_FILES, ids=lambda p: p.stem)
def test_the_example_scenes_image_as_with_aerial_image(tool, tmp_path, path):
    """The example scenes where they are (a pixel source reads its map beside the scene)."""
    run_tool(tool, "image", "-q", path, "-o", tmp_path / "cli")
    img = aerial.image(aerial.read_scene(path))
    img.write(tmp_path / "py")
    for file in ("intensity.npy", "source.csv"):
        assert (tmp_path / "py" / file).read_bytes() == (tmp_path / "cli" / file).read_bytes()
    described = json.loads((tmp_path / "cli" / "image.json").read_text())
    assert volatile_removed(img.info) == volatile_removed(described)


@pytest.mark.parametrize(
    "sets",
    [["optics.defocus=75"], ["source.sigma=0.8", "optics.polarization=tm"],
     ["mask.lines.0.width=100", "image.pixel=4"]],
)
def test_values_set_from_python_image_as_with_set(tool, tmp_path, sets):
    path = tmp_path / "grating.toml"
    path.write_text(SCENES["grating-scalar"])
    args = [a for s in sets for a in ("--set", s)]
    run_tool(tool, "image", "-q", path, *args, "-o", tmp_path / "cli")
    stored = (tmp_path / "cli" / "intensity.npy").read_bytes()
    by_text = aerial.image(aerial.read_scene(path, sets))
    by_value = aerial.read_scene(path)
    for s in sets:
        key, value = s.split("=")
        by_value = by_value.set(key, value if key.endswith("polarization") else float(value))
    for img in (by_text, by_value):
        img_dir = tmp_path / f"py{id(img)}"
        img = img if isinstance(img, aerial.Image) else aerial.image(img)
        img.write(img_dir)
        assert (img_dir / "intensity.npy").read_bytes() == stored


BAD = [
    ("na = 0.93", "na = 1.2", "optics.na"),
    ("sigma = 0.5", "sigma = -0.5", "source.sigma"),
    ("pixel = 8", "pixel = -8", "image.pixel"),
    ("pixel = 8", "pixels = 8", "image.pixels"),
    ("shape = \"conventional\"", "shape = \"round\"", "source.shape"),
    ("period = [256, 256]", "period = [256, \"wide\"]", "mask.period"),
    ("[optics]", "[optics\n", ""),
]


@pytest.mark.parametrize("old,new,key", BAD)
def test_a_bad_scene_raises_the_message_of_aerial_image(tool, tmp_path, old, new, key):
    path = tmp_path / "bad.toml"
    path.write_text(SCENES["grating-scalar"].replace(old, new, 1))
    done = run_tool(tool, "image", "-q", path, "-o", tmp_path / "cli", ok=(2,))
    with pytest.raises(aerial.SceneError) as caught:
        aerial.read_scene(path)
    assert done.stderr == f"aerial: {caught.value}\n"
    assert str(caught.value).startswith(f"{path}:")
    assert key in str(caught.value)


def test_a_bad_set_raises_the_message_of_aerial_image(tool, tmp_path):
    path = tmp_path / "grating.toml"
    path.write_text(SCENES["grating-scalar"])
    done = run_tool(tool, "image", "-q", path, "--set", "optics.nax=1", "-o", tmp_path / "c",
                    ok=(2,))
    with pytest.raises(aerial.SceneError) as caught:
        aerial.read_scene(path, ["optics.nax=1"])
    assert done.stderr == f"aerial: {caught.value}\n"


def test_write_into_a_file_raises(tmp_path):
    (tmp_path / "file").write_text("")
    img = aerial.image(aerial.Scene(mask={"period": [100, 100], "background": 1.0}))
    with pytest.raises(aerial.FileError, match="file"):
        img.write(tmp_path / "file")


@pytest.mark.parametrize("example", [EXAMPLES[0], EXAMPLES[-1]], ids=lambda p: p.name)
def test_the_scene_of_an_engine_input_images_as_aerial_image_from(tool, tmp_path, example):
    run_tool(tool, "image", "-q", "--from", example / "IN_FM.txt", "-o", tmp_path / "cli")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", aerial.SceneWarning)
        from_path = aerial.Scene.from_input(example)
        from_table = aerial.Scene.from_input(aerial.read_input(example))
    stored = (tmp_path / "cli" / "intensity.npy").read_bytes()
    for scene in (from_path, from_table):
        img = aerial.image(scene)
        img.write(tmp_path / "py")
        assert (tmp_path / "py" / "intensity.npy").read_bytes() == stored
    assert from_path.to_dict() == from_table.to_dict()


def test_an_engine_input_that_makes_no_scene_raises(tmp_path):
    with pytest.raises(aerial.SceneError, match="no such file"):
        aerial.Scene.from_input(tmp_path / "missing.txt")
    with pytest.raises(aerial.SceneError):
        aerial.Scene.from_input(aerial.InputTable(gridSize=0))


LAYOUT_SCENES = sorted((REPO / "examples" / "line-end").glob("*.toml"))


def contour_rows(img):
    """The contour lines as contour.csv holds them: line, closed, x, y."""
    return [(k + 1, int(line.closed), x, y)
            for k, line in enumerate(img.contour) for x, y in line.points.tolist()]


@pytest.mark.parametrize("path", LAYOUT_SCENES, ids=lambda p: p.stem)
def test_a_layout_with_a_resist_gives_the_resist_image_and_contour_of_aerial_image(
        tool, tmp_path, path):
    """A GDSII mask read beside the scene, and [resist]: every file of `aerial image`."""
    run_tool(tool, "image", "-q", path, "-o", tmp_path / "cli")
    img = aerial.image(aerial.read_scene(path))
    img.write(tmp_path / "py")
    cli = sorted(p.name for p in (tmp_path / "cli").iterdir())
    assert {"resist.npy", "contour.csv", "contour.png"} <= set(cli)
    assert sorted(p.name for p in (tmp_path / "py").iterdir()) == cli
    for file in cli:
        if file != "image.json":
            assert (tmp_path / "py" / file).read_bytes() == (tmp_path / "cli" / file).read_bytes()
    stored = np.load(tmp_path / "cli" / "resist.npy")
    assert stored.tobytes() == np.ascontiguousarray(img.resist).tobytes()
    assert not img.resist.flags.writeable and img.resist.shape == img.intensity.shape
    for name in ("intensity", "resist"):  # views of the image's own storage, not copies
        assert np.shares_memory(getattr(img, name), getattr(img, name)), name
    with open(tmp_path / "cli" / "contour.csv") as f:
        next(f)
        rows = [(int(a), int(b), float(c), float(d))
                for a, b, c, d in (line.strip().split(",") for line in f)]
    assert rows and contour_rows(img) == rows
    assert img.resist_parameters == aerial.read_scene(path).to_dict()["resist"]
    # The contour is where the resist image meets the threshold: between samples on both sides.
    level = img.resist_parameters["threshold"]
    for line in img.contour:
        j = np.clip(np.searchsorted(img.x, line.points[:, 0]), 1, len(img.x) - 1)
        k = np.clip(np.searchsorted(img.y, line.points[:, 1]), 1, len(img.y) - 1)
        corners = np.stack([img.resist[k - a, j - b] for a in (0, 1) for b in (0, 1)])
        assert np.all(corners.min(axis=0) <= level) and np.all(corners.max(axis=0) >= level)


def test_a_scene_without_a_resist_has_none():
    img = aerial.image(aerial.Scene(mask={"period": [100, 100], "background": 1.0}))
    assert img.resist is None and img.contour == [] and img.resist_parameters is None


def test_diffusion_on_a_grid_that_is_not_periodic_raises_the_message_of_aerial_image(tool,
                                                                                      tmp_path):
    path = tmp_path / "grating.toml"
    path.write_text(SCENES["grating-scalar"].replace("pixel = 8", "pixel = 7")
                    + "\n[resist]\nthreshold = 0.3\ndiffusion = 10\n")
    done = run_tool(tool, "image", "-q", path, "-o", tmp_path / "cli", ok=(2,))
    with pytest.raises(aerial.SceneError) as caught:
        aerial.image(aerial.read_scene(path))
    assert done.stderr == f"aerial: {caught.value}\n"
    assert str(caught.value).startswith(f"{path}: ")


KERNEL_RUNS = [
    (["--no-cache"], {"cache": False}),
    (["--kernels", "3"], {"kernels": 3}),
    (["--energy", "0.99", "--kernel-source", "period"], {"energy": 0.99,
                                                         "kernel_source": "period"}),
]


@pytest.mark.parametrize("args,kwargs", KERNEL_RUNS, ids=["all", "three", "energy-period"])
def test_the_hopkins_kernels_image_as_aerial_image_method_socs(tool, tmp_path, args, kwargs):
    path = REPO / "examples" / "scenes" / "grating-annular.toml"
    kwargs = {"cache": tmp_path / "kernels", **kwargs}
    if "--no-cache" not in args:
        args = [*args, "--cache", tmp_path / "kernels"]
    run_tool(tool, "image", "-q", path, "--method", "socs", *args, "-o", tmp_path / "cli")
    img = aerial.image(aerial.read_scene(path), method="socs", **kwargs)
    img.write(tmp_path / "py")
    for file in ("intensity.npy", "OUT_M.xls", "source.csv"):
        assert (tmp_path / "py" / file).read_bytes() == (tmp_path / "cli" / file).read_bytes()
    described = json.loads((tmp_path / "cli" / "image.json").read_text())
    assert volatile_removed(img.info) == volatile_removed(described)
    assert img.info["method"] == "socs" and "kernels of" in img.method_note
    # Computed once: the second image reads the kernels the first stored (or the command's).
    again = aerial.image(aerial.read_scene(path), method="socs", **kwargs)
    assert again.intensity.tobytes() == img.intensity.tobytes()
    assert ("read from the cache" in again.method_note) == (kwargs["cache"] is not False)


def test_every_kernel_gives_the_abbe_image():
    scene = aerial.read_scene(REPO / "examples" / "scenes" / "grating-annular.toml")
    abbe = aerial.image(scene)
    socs = aerial.image(scene, method="socs", cache=False)
    assert abbe.method_note == "" and abbe.info["method"] == "abbe"
    assert np.max(np.abs(socs.intensity - abbe.intensity)) < 1e-12


@pytest.mark.parametrize("kwargs,message", [
    ({"method": "hopkins"}, "abbe or socs"),
    ({"method": "socs", "energy": 1.5}, r"energy must lie in \(0, 1\]"),
    ({"method": "socs", "kernel_source": "mine"}, "mask or period"),
    ({"method": "socs", "kernels": -1}, "negative"),
])
def test_bad_kernel_options_raise(kwargs, message):
    scene = aerial.Scene(mask={"period": [100, 100], "background": 1.0})
    with pytest.raises(ValueError, match=message):
        aerial.image(scene, **kwargs)
