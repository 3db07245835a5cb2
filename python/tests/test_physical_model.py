"""The physical model from Python: scenes by the scene file's reader, images by its library."""

import pathlib
import re
import threading

import numpy as np
import pytest

import aerial
from conftest import GRATING_TOML

GRATING = {
    "optics": {"wavelength": 193.0, "na": 0.93},
    "source": {"shape": "conventional", "sigma": 0.5},
    "mask": {"period": [256, 256], "background": 1.0,
             "lines": [{"pitch": 256, "width": 128, "t": 0.0}]},
    "image": {"pixel": 8},
}



def test_a_dict_and_the_same_toml_file_give_the_same_image(tmp_path):
    path = tmp_path / "grating.toml"
    path.write_text(GRATING_TOML)
    from_dict = aerial.image(aerial.Scene(GRATING))
    from_file = aerial.image(aerial.read_scene(path))
    assert from_dict.intensity.tobytes() == from_file.intensity.tobytes()
    assert np.array_equal(from_dict.x, from_file.x) and np.array_equal(from_dict.y, from_file.y)
    assert aerial.Scene(**GRATING).to_dict() == aerial.read_scene(path).to_dict() == GRATING


def test_image_layout_axes_and_parameters():
    scene = aerial.Scene(GRATING)
    img = aerial.image(scene)
    assert img.intensity.shape == (32, 32) and img.intensity.dtype == np.float64
    assert img.x[0] == -128 and np.all(np.diff(img.x) == 8) and np.array_equal(img.x, img.y)
    assert img.pixel == (8.0, 8.0) and (img.info["nx"], img.info["ny"]) == (32, 32)
    points = len(scene.source_points()[1])
    assert img.info["source_points"] == points > 13
    assert scene.parameters["source"] == {"shape": "conventional", "sigma": 0.5, "sampling": 48,
                                          "accuracy": "default"}
    assert img.parameters["source"] == {**scene.parameters["source"], "points": points}
    assert img.parameters["optics"]["immersion_index"] == 1.0
    with pytest.raises(ValueError):
        img.intensity[0, 0] = 0.0
    # Vertical lines: every row the same, dark at x = 0 (the line), bright at the period's edge.
    assert np.array_equal(img.intensity[0], img.intensity[17])
    assert img.intensity[0, 16] < 0.1 < 0.8 < img.intensity[0, 0]
    weights = scene.source_points()[1]
    assert abs(weights.sum() - 1) < 1e-12


@pytest.mark.parametrize(
    "key,value",
    [("optics.defocus", 80.0), ("source.sigma", 0.8), ("optics.polarization", "te"),
     ("mask.lines.0.width", 100.0), ("optics.zernike", {"Z9": 0.05})],
)
def test_set_changes_one_value_as_the_file_would(tmp_path, key, value):
    changed = aerial.Scene(GRATING).set(key, value)
    data = changed.to_dict()
    path = tmp_path / "changed.toml"
    path.write_text(aerial.Scene(data).text)
    direct = aerial.image(aerial.read_scene(path))
    assert aerial.image(changed).intensity.tobytes() == direct.intensity.tobytes()
    assert aerial.image(changed).intensity.tobytes() != aerial.image(
        aerial.Scene(GRATING)).intensity.tobytes()


def test_a_clear_field_is_one_in_every_polarisation():
    for polarization in ("scalar", "x", "y", "te", "tm", "unpolarized"):
        scene = aerial.Scene(optics={"na": 0.9, "polarization": polarization},
                             source={"shape": "annular", "sigma_in": 0.4, "sigma_out": 0.8},
                             mask={"period": [200, 200], "background": 1.0}, image={"pixel": 20})
        img = aerial.image(scene)
        assert np.allclose(img.intensity, 1.0, atol=1e-12, rtol=0), polarization


BAD_SCENES = [
    ({"optics": {"na": 1.2}, "mask": {"period": [100, 100]}}, "optics.na", "above immersion_index"),
    ({"optics": {"nax": 0.5}, "mask": {"period": [100, 100]}}, "optics.nax", "unknown key"),
    ({"optics": {"na": "high"}, "mask": {"period": [100, 100]}}, "optics.na", ""),
    ({"mask": {"period": [-100, 100]}}, "mask.period", ""),
    ({"optics": {"na": 0.5}}, "mask", "missing table [mask]"),
    ({"source": {"shape": "star"}, "mask": {"period": [100, 100]}}, "source.shape", ""),
]


@pytest.mark.parametrize("data,key,problem", BAD_SCENES)
def test_a_bad_scene_raises_the_readers_message(data, key, problem):
    with pytest.raises(aerial.SceneError) as caught:
        aerial.Scene(data)
    assert isinstance(caught.value, ValueError)
    message = str(caught.value)
    assert message.startswith(f"scene: {key}") and problem in message


def test_a_bad_scene_file_names_the_file_and_line(tmp_path):
    path = tmp_path / "bad.toml"
    path.write_text(GRATING_TOML.replace("na = 0.93", "na = 1.5"))
    with pytest.raises(aerial.SceneError, match=rf"^{path}:3: optics.na: "):
        aerial.read_scene(path)
    with pytest.raises(aerial.SceneError, match="cannot open"):
        aerial.read_scene(tmp_path / "missing.toml")
    with pytest.raises(aerial.SceneError, match="expected key=value"):
        aerial.read_scene(path, ["optics.na"])
    with pytest.raises(TypeError, match="cannot be object"):
        aerial.Scene(optics={"na": object()})


def test_python_and_numpy_values_are_the_values_of_the_file(tmp_path):
    """A dict's values reach the reader as the values the file holds: numpy scalars and arrays,
    tuples, a complex transmittance as [re, im], a path as its name."""
    path = tmp_path / "grating.toml"
    path.write_text(GRATING_TOML)
    typed = aerial.Scene(
        optics={"wavelength": np.float64(193.0), "na": np.float64(0.93)},
        source={"shape": "conventional", "sigma": 0.5},
        mask={"period": np.array([256, 256]), "background": complex(1.0, 0.0),
              "lines": ({"pitch": np.int64(256), "width": 128, "t": np.complex128(0)},)},
        image={"pixel": np.int32(8)},
    )
    assert typed.to_dict()["mask"]["background"] == [1.0, 0.0]
    assert aerial.image(typed).intensity.tobytes() == aerial.image(
        aerial.read_scene(path)).intensity.tobytes()
    layout = pathlib.Path(__file__).resolve().parents[2] / "examples" / "line-end"
    data = aerial.read_scene(layout / "lines.toml").to_dict()
    data["mask"]["gds"]["file"] = layout / "line-end.gds"  # a path object
    assert aerial.Scene(data).to_dict()["mask"]["gds"]["file"] == str(layout / "line-end.gds")


def test_the_text_of_a_dict_scene_holds_every_key_it_was_given():
    """Scene.text of a dict is its document, the layout table too (a scene rebuilt from its
    parsed form names a layout only in a comment)."""
    import tomllib

    layout = pathlib.Path(__file__).resolve().parents[2] / "examples" / "line-end"
    data = aerial.read_scene(layout / "lines.toml").to_dict()
    for scene in (aerial.Scene(GRATING), aerial.Scene(data, base_directory=layout)):
        assert tomllib.loads(scene.text) == scene.to_dict()
    assert tomllib.loads(aerial.Scene(data, base_directory=layout).text) == data


SET_THEN_DICT = [
    # key, value, where the value lands in to_dict()
    ("optics.defocus", 40, lambda d: d["optics"]["defocus"]),
    ("mask.lines.0.width", 100.0, lambda d: d["mask"]["lines"][0]["width"]),
    ("optics.zernike", {"Z9": 0.05}, lambda d: d["optics"]["zernike"]),
]


@pytest.mark.parametrize("key,value,where", SET_THEN_DICT)
def test_to_dict_shows_the_values_set_as_the_reader_applied_them(key, value, where):
    assert where(aerial.Scene(GRATING).set(key, value).to_dict()) == value


def test_a_key_without_an_index_sets_every_entry_of_an_array_of_tables():
    two = {**GRATING, "mask": {**GRATING["mask"], "lines": [
        {"pitch": 256, "width": 128, "t": 0.0}, {"pitch": 256, "width": 64, "t": 0.0}]}}
    scene = aerial.Scene(two).set("mask.lines.width", 100)
    assert [line["width"] for line in scene.to_dict()["mask"]["lines"]] == [100, 100]
    same = aerial.Scene(two).set("mask.lines.0.width", 100).set("mask.lines.1.width", 100)
    assert aerial.image(scene).intensity.tobytes() == aerial.image(same).intensity.tobytes()


def test_a_value_set_on_a_file_keeps_the_lines_of_the_files_messages(tmp_path):
    path = tmp_path / "grating.toml"
    path.write_text(GRATING_TOML)
    # The set value is fine; the file's na is then above it, and named at its line.
    with pytest.raises(aerial.SceneError, match=rf"^{path}:3: optics.na: "):
        aerial.read_scene(path).set("optics.immersion_index", 0.9)
    with pytest.raises(aerial.SceneError, match=rf"^{path}: --set optics.na: "):
        aerial.read_scene(path).set("optics.na", 1.5)


BAD_VALUES = [
    # how the value is given, the error, its message
    (lambda: aerial.Scene({1: {"na": 0.5}}), TypeError, "scene keys are strings, not 1"),
    (lambda: aerial.Scene(mask={"period": [256, 256], "rect": [{(1, 2): 0}]}), TypeError,
     r"scene keys are strings, not \(1, 2\)"),
    (lambda: aerial.Scene(GRATING).set("optics.na", {1, 2}), TypeError, "cannot be set"),
    (lambda: aerial.Scene(GRATING).set("", 0.5), TypeError, "a dotted name"),
    (lambda: aerial.Scene(GRATING).set(3, 0.5), TypeError, "a dotted name"),
    (lambda: aerial.Scene(GRATING).with_values([("optics.na", 1, 2)]), TypeError,
     "'key=value' or"),
    (lambda: aerial.Scene(GRATING).with_values(["optics.na"]), aerial.SceneError,
     "expected key=value"),
    (lambda: aerial.Scene(GRATING).set("optics.na", 2**70), aerial.SceneError,
     "does not fit in 64 bits"),
    (lambda: aerial.Scene(GRATING).set("optics.na", "high"), aerial.SceneError,
     "^scene: --set optics.na: "),
]


@pytest.mark.parametrize("make,error,message", BAD_VALUES)
def test_values_that_are_no_scene_values_are_refused_with_what_they_are(make, error, message):
    with pytest.raises(error, match=message):
        make()


def test_overlapping_openings_are_their_union_and_different_ones_are_refused():
    def mask(rects):
        return {"mask": {"period": [200, 200], "background": 0.0, "rect": rects}}
    overlapping = aerial.Scene(mask([{"x": [-50, 50], "y": [-50, 50], "t": 1.0},
                                     {"x": [0, 80], "y": [0, 80], "t": 1.0}]))
    disjoint = aerial.Scene(mask([{"x": [-50, 50], "y": [-50, 50], "t": 1.0},
                                  {"x": [50, 80], "y": [0, 80], "t": 1.0},
                                  {"x": [0, 50], "y": [50, 80], "t": 1.0}]))
    assert not [w for w in overlapping.warnings if "overlap" in w]
    a = aerial.image(overlapping).intensity
    b = aerial.image(disjoint).intensity
    assert abs(a - b).max() < 1e-12
    with pytest.raises(aerial.SceneError, match="one transmittance at each point"):
        aerial.Scene(mask([{"x": [-50, 50], "y": [-50, 50], "t": 1.0},
                           {"x": [0, 80], "y": [0, 80], "t": 0.5}]))


def test_thread_count_does_not_change_the_image():
    scene = aerial.Scene(GRATING).set("source.sigma", 0.8).set("optics.polarization", "tm")
    one = aerial.image(scene, threads=1).intensity
    for threads in (2, 5, 0):
        assert aerial.image(scene, threads=threads).intensity.tobytes() == one.tobytes()


def test_two_threads_imaging_different_scenes_at_once_get_their_own_images():
    scenes = [aerial.Scene(GRATING).set("source.sigma", s).set("optics.defocus", d)
              for s, d in ((0.3, 0.0), (0.9, 120.0))]
    alone = [aerial.image(s, threads=2).intensity.copy() for s in scenes]
    assert alone[0].tobytes() != alone[1].tobytes()
    got = [[], []]
    start = threading.Barrier(2)

    def work(k):
        start.wait()
        for _ in range(6):
            got[k].append(aerial.image(scenes[k], threads=2).intensity)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for k in range(2):
        assert len(got[k]) == 6
        assert all(g.tobytes() == alone[k].tobytes() for g in got[k])


def test_metrics_of_an_image():
    img = aerial.image(aerial.Scene(GRATING))
    m = aerial.metrics(img, cut="y=0", threshold=0.3)
    assert m["feature"]["tone"] == "line"
    assert 90 < m["feature"]["cd"] < 160
    row = img.intensity[list(img.y).index(0.0)]
    # The extremes are the band-limited image's (between the samples too): at 4 nm samples of a
    # 90 nm period they bound the samples' own and lie within 1e-6 of them.
    assert row.max() <= m["imax"] < row.max() + 1e-6
    assert row.min() - 1e-6 < m["imin"] <= row.min()


def test_a_layout_scene_from_a_dict_reads_its_gds_file_from_the_base_directory(tmp_path):
    layout = pathlib.Path(__file__).resolve().parents[2] / "examples" / "line-end"
    data = aerial.read_scene(layout / "lines.toml").to_dict()
    assert data["mask"]["gds"]["file"] == "line-end.gds"  # relative to the scene
    from_dict = aerial.image(aerial.Scene(data, base_directory=layout))
    from_file = aerial.image(aerial.read_scene(layout / "lines.toml"))
    assert from_dict.intensity.tobytes() == from_file.intensity.tobytes()
    assert from_dict.resist.tobytes() == from_file.resist.tobytes()
    with pytest.raises(aerial.SceneError, match="line-end.gds"):
        aerial.Scene(data, base_directory=tmp_path)  # not there


def test_read_scene_refuses_what_is_no_regular_file_at_once(tmp_path):
    """The one guarded open: /dev/zero once took the machine's memory, a FIFO hung for ever."""
    import os
    import time

    fifo = tmp_path / "scene.toml"
    os.mkfifo(fifo)
    big = tmp_path / "big.toml"
    with open(big, "wb") as f:
        f.truncate(1 << 31)  # sparse: 2 GiB, no block written
    for path, says in [("/dev/zero", "(a device)"), (str(fifo), "(a FIFO)"),
                       (str(tmp_path), "is a directory"), (str(big), "bytes, more than the")]:
        start = time.perf_counter()
        with pytest.raises(aerial.SceneError, match=re.escape(says)):
            aerial.read_scene(path)
        assert time.perf_counter() - start < 1.0


def test_a_scene_file_that_cannot_be_read_is_a_file_error(tmp_path):
    """As the docs say, a path that cannot be read raises FileError (an OSError); it stays a
    SceneError too, so code catching that still does."""
    for path in (tmp_path / "missing.toml", "/dev/zero", tmp_path):
        with pytest.raises(aerial.FileError) as caught:
            aerial.read_scene(path)
        assert isinstance(caught.value, aerial.SceneError)
        assert isinstance(caught.value, OSError) and isinstance(caught.value, ValueError)
        assert str(path) in str(caught.value)
    with pytest.raises(aerial.FileError, match="no such file"):
        aerial.Scene.from_input(tmp_path / "missing.txt")
    # A file that is read but is no scene is a scene error only.
    bad = tmp_path / "bad.toml"
    bad.write_text("[optics]\nna = 'high'\n")
    with pytest.raises(aerial.SceneError) as caught:
        aerial.read_scene(bad)
    assert not isinstance(caught.value, aerial.FileError)
