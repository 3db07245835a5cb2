"""The package as `cmake --install` lays it out, imported from the prefix alone."""

import re
import subprocess
import sys

from conftest import BUILD, EXAMPLES


import pytest


@pytest.mark.parametrize("component", [None, "python"], ids=["all", "component-python"])
def test_installed_package_imports_and_runs_from_the_prefix(tmp_path, component):
    cache = (BUILD / "CMakeCache.txt").read_text()
    site = re.search(r"^AERIAL_PYTHON_INSTALL_DIR:\w+=(.*)$", cache, re.M).group(1)
    prefix = tmp_path / "prefix"
    extra = ["--component", component] if component else []
    subprocess.run(
        ["cmake", "--install", str(BUILD), "--prefix", str(prefix), *extra],
        check=True,
        capture_output=True,
        timeout=120,
    )
    # The python component is the package alone (what quickstart installs for the user).
    assert (prefix / "bin" / "aerial").is_file() == (component is None)
    script = (
        "import aerial, sys; "
        "print(aerial.__file__); "
        f"r = aerial.run(aerial.read_input({str(EXAMPLES[0])!r})); "
        "print(r.intensity.shape)"
    )
    done = subprocess.run(
        [sys.executable, "-c", script],
        cwd=tmp_path,
        env={"PYTHONPATH": str(prefix / site), "PATH": "/usr/bin:/bin"},
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    where, shape = done.stdout.splitlines()
    assert where.startswith(str(prefix / site / "aerial"))
    assert shape == "(128, 128)"
    stubs = {p.name for p in (prefix / site / "aerial").iterdir()}
    assert {"__init__.py", "_aerial.pyi", "py.typed"} <= stubs
