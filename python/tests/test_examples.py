"""The example script and the README's Python lines run as written."""

import os
import re
import subprocess
import sys


from conftest import REPO


def test_the_grating_example_draws_its_picture(tmp_path):
    out = tmp_path / "grating.png"
    done = subprocess.run(
        [sys.executable, str(REPO / "examples" / "python" / "grating.py"), "-o", str(out)],
        capture_output=True, text=True, timeout=300, cwd=tmp_path,
        env={**os.environ, "MPLCONFIGDIR": str(tmp_path)},
    )
    assert done.returncode == 0, done.stderr
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    numbers = re.search(r"engine ([0-9.]+), physical ([0-9.]+)", done.stdout)
    # The two models disagree on this grating (the engine's snapped source points).
    assert numbers and abs(float(numbers.group(1)) - float(numbers.group(2))) > 0.02


def test_the_readme_python_lines_run(tmp_path, monkeypatch):
    readme = (REPO / "README.md").read_text()
    section = readme[readme.index("## From Python"):]
    block = re.search(r"```python\n(.*?)```", section, re.S)
    assert block, "README: no python block under 'From Python'"
    monkeypatch.chdir(tmp_path)
    (tmp_path / "examples").symlink_to(REPO / "examples")
    exec(compile(block.group(1), "README.md", "exec"), {})
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == [
        "OUT_M.xls", "OUT_MI.xls", "OUT_MR.xls"]
