"""Where the tests find the package, the aerial command and the inputs.

scripts/test.sh sets AERIAL_BUILD_DIR (the python preset's build tree) and PYTHONPATH; run by
hand: PYTHONPATH=build/python/python /usr/bin/python3 -m pytest python/tests
"""

import os
import pathlib
import subprocess

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("AERIAL_BUILD_DIR", REPO / "build" / "python"))
TOOL = BUILD / "tools" / "aerial"

EXAMPLES = sorted(p for p in (REPO / "examples").iterdir() if (p / "IN_FM.txt").is_file())

# A 256 nm grating at NA 0.93: a small scene both the module and `aerial image` read.
GRATING_TOML = """\
[optics]
wavelength = 193.0
na = 0.93

[source]
shape = "conventional"
sigma = 0.5

[mask]
period = [256, 256]
background = 1.0

[[mask.lines]]
pitch = 256
width = 128
t = 0.0

[image]
pixel = 8
"""
# Small inputs of every kind the engine meets: odd N, N = 1, N = 0, tilt, phase shift,
# aberrations, values that give NaN.
FIXTURES = sorted((REPO / "tests" / "fixtures" / "e2e").glob("*.txt"))
TABLES = ("OUT_MR.xls", "OUT_MI.xls", "OUT_M.xls")


@pytest.fixture(scope="session")
def tool():
    if not TOOL.is_file():
        pytest.fail(f"{TOOL}: the aerial command is not built (cmake --build --preset python)")
    return TOOL


def run_tool(tool, *args, ok=(0,)):
    """Runs the aerial command; returns the completed process (stdout/stderr as text)."""
    done = subprocess.run([str(tool), *map(str, args)], capture_output=True, text=True, timeout=120)
    assert done.returncode in ok, f"aerial {' '.join(map(str, args))}: {done.stderr}"
    return done


@pytest.fixture(scope="module")
def dask_cluster(tmp_path_factory):
    """A real scheduler and 3 worker processes on localhost (dask_cluster.py), stopped at the
    end whatever happens; the tests that use it skip where python3-distributed is missing."""
    pytest.importorskip("distributed")
    from dask_cluster import DaskCluster

    cluster = DaskCluster(str(tmp_path_factory.mktemp("dask")), workers=3)
    try:
        yield cluster.start()
    finally:
        cluster.stop()
