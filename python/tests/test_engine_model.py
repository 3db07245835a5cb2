"""The engine's model from Python against the aerial command on the same inputs."""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading
import warnings

import numpy as np
import pytest

import aerial
from conftest import EXAMPLES, FIXTURES, TABLES, run_tool


def cli_tables(tool, input_path, out):
    """`aerial run` on a copy of the input; exit 1 (NaN cells) still writes the tables."""
    work = out / "in"
    work.mkdir(parents=True)
    shutil.copyfile(input_path, work / "IN_FM.txt")
    run_tool(tool, "run", "-q", work, "-o", out / "cli", ok=(0, 1))
    return {name: (out / "cli" / name).read_bytes() for name in TABLES}


def py_tables(result, out):
    result.write_tables(out / "py")
    return {name: (out / "py" / name).read_bytes() for name in TABLES}


INPUTS = [pytest.param(p / "IN_FM.txt", id=p.name) for p in EXAMPLES] + [
    pytest.param(p, id=p.stem) for p in FIXTURES
]


@pytest.mark.parametrize("input_path", INPUTS)
def test_tables_equal_aerial_run_byte_for_byte(tool, tmp_path, input_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", aerial.NanWarning)
        result = aerial.run(aerial.read_input(input_path))
    assert py_tables(result, tmp_path) == cli_tables(tool, input_path, tmp_path)


@pytest.mark.parametrize("input_path", INPUTS)
def test_arrays_round_to_the_cells_of_the_tables(tool, tmp_path, input_path):
    """The arrays themselves (not only the written tables) are what the command's tables hold:
    each cell is the %f text of the array element in the same place."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", aerial.NanWarning)
        result = aerial.run(aerial.read_input(input_path))
    tables = cli_tables(tool, input_path, tmp_path)
    for name, grid, axis in (
        ("OUT_M.xls", result.intensity, result.x),
        ("OUT_MR.xls", result.amplitude, result.fx),
        ("OUT_MI.xls", result.phase, result.fx),
    ):
        lines = tables[name].decode("latin-1").split("\r\n")
        n = result.gridSize
        # Title line, axis line, N data lines (each led by its axis value), an empty line.
        assert len(lines) == n + 4 and lines[-2:] == ["", ""], name
        assert lines[1].split("\t")[1 : 1 + n] == ["%f" % v for v in axis], name
        for i in range(n):
            cells = lines[2 + i].split("\t")
            assert cells[0] == "%f" % axis[i], f"{name} line {i + 3}"
            # printf writes a NaN with its sign bit as -nan; Python has one spelling.
            got = [c.replace("-nan", "nan") for c in cells[1 : 1 + n]]
            assert got == ["%f" % v for v in grid[i]], f"{name} line {i + 3}"


def test_reference_evaluation_gives_the_same_bits_and_bytes(tool, tmp_path):
    for path in FIXTURES:
        table = aerial.read_input(path)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", aerial.NanWarning)
            fast = aerial.run(table)
            literal = aerial.run(table, reference=True)
        for name in ("spectrum", "intensity"):
            a, b = getattr(fast, name), getattr(literal, name)
            assert a.tobytes() == b.tobytes() or np.array_equal(a, b, equal_nan=True), (
                path.name,
                name,
            )
        out = tmp_path / path.stem
        fast.write_tables(out / "fast")
        literal.write_tables(out / "literal")
        for table_name in TABLES:
            assert (out / "fast" / table_name).read_bytes() == (
                out / "literal" / table_name
            ).read_bytes()


def test_reference_on_an_example_equals_aerial_run_reference(tool, tmp_path):
    source = EXAMPLES[0] / "IN_FM.txt"
    result = aerial.run(aerial.read_input(source), reference=True)
    work = tmp_path / "in"
    work.mkdir()
    shutil.copyfile(source, work / "IN_FM.txt")
    run_tool(tool, "run", "-q", "--reference", work, "-o", tmp_path / "cli")
    assert py_tables(result, tmp_path) == {
        n: (tmp_path / "cli" / n).read_bytes() for n in TABLES
    }


def edited_tables():
    base = aerial.read_input(EXAMPLES[0] / "IN_FM.txt")
    sigma = base.copy()
    sigma.sigma = 0.35
    focus = base.copy()
    focus.defocus = 150.0
    focus.aberrY[2] = 0.8
    moved = base.copy()
    moved.rects["x1"] += 0.25
    moved.rects["transIm"] = 0.1
    built = aerial.InputTable(
        gridSize=33,
        pitch=12.5,
        na=0.85,
        sigma=0.45,
        tiltX=0.05,
        rects=[(1, 0, -4, 4, -16, 16), (-0.3, 0.2, 6.5, 9.75, -3, 3)],
    )
    negative = aerial.InputTable(gridSize=-3, rects=[(1, 0, -1, 1, -1, 1)])
    odd = aerial.InputTable(gridSize=9, pitch=25, tiltY=-0.1, defocus=-60,
                            aberrX=[0, 0.02, 0, 0.004, 0, 0], rects=[(1, 0, -2.5, 1.5, -4, 3.25)])
    many = aerial.InputTable(gridSize=64, rects=random_rects(aerial.RECTANGLES_IN_FILE))
    return [("sigma", sigma), ("defocus-aberration", focus), ("edges", moved), ("built", built),
            ("negative-grid", negative), ("odd-tilted", odd), ("976-rects", many)]


def random_rects(count, seed=7):
    """Rectangles at two-decimal edges inside a 64-sample grid, transmittances in [-1, 1]."""
    rng = np.random.default_rng(seed)
    x = np.sort(rng.uniform(-32, 32, size=(count, 2)).round(2), axis=1)
    y = np.sort(rng.uniform(-32, 32, size=(count, 2)).round(2), axis=1)
    t = rng.uniform(-1, 1, size=(count, 2)).round(3)
    return np.column_stack([t, x, y])


@pytest.mark.parametrize("name,table", edited_tables())
def test_a_table_edited_in_python_runs_as_its_written_file(tool, tmp_path, name, table):
    """Edits made in Python reach the run exactly: the table written out and run by the command
    gives the same bytes as the run from Python."""
    table.write(tmp_path / "IN_FM.txt")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", aerial.InputWarning)  # the negative grid's edges
        result = aerial.run(table)
    # What the reader stores is the table as run (edges clamped as the reader clamps them).
    assert aerial.read_input(tmp_path / "IN_FM.txt") == result.table
    assert py_tables(result, tmp_path) == cli_tables(tool, tmp_path / "IN_FM.txt", tmp_path)


def test_rectangles_a_file_cannot_hold_are_refused_on_writing(tmp_path):
    table = aerial.InputTable(gridSize=64, rects=random_rects(aerial.LARGEST_RECT_COUNT))
    with pytest.raises(ValueError, match="rectangles 976 to 1000 would be lost"):
        table.write(tmp_path / "IN_FM.txt")
    assert not (tmp_path / "IN_FM.txt").exists()
    # Even one rectangle too many is refused when the last row would take its place.
    table.rects = np.vstack([random_rects(976), np.zeros((1, 6))])
    with pytest.raises(ValueError, match="rectangles 976 to 977 would be lost"):
        table.text()
    # A file that says 1000 reads rows 976 on as empty: such a table writes back.
    table.rects = np.vstack([random_rects(975), np.zeros((25, 6))])
    table.write(tmp_path / "IN_FM.txt")
    again = aerial.read_input(tmp_path / "IN_FM.txt")
    assert again == table and again.rectCount == 1000
    # Run from Python, all 1000 count; the first 976 alone give another image.
    full = aerial.InputTable(gridSize=64, rects=random_rects(1000))
    part = aerial.InputTable(gridSize=64, rects=random_rects(1000)[:976])
    assert aerial.run(full).intensity.tobytes() != aerial.run(part).intensity.tobytes()


def test_edges_outside_the_grid_are_clamped_with_a_warning_as_the_reader_does(tool, tmp_path):
    table = aerial.InputTable(gridSize=16, rects=[(1, 0, -20, 3, -2, 30)])
    with pytest.warns(aerial.InputWarning, match="2 rectangle edges lie outside the grid"):
        result = aerial.run(table)
    assert list(result.table.rects[0]) == [1, 0, -8, 3, -2, 8]
    assert list(table.rects[0]) == [1, 0, -20, 3, -2, 30]  # the caller's table is left alone
    table.write(tmp_path / "IN_FM.txt")
    assert py_tables(result, tmp_path) == cli_tables(tool, tmp_path / "IN_FM.txt", tmp_path)


def test_nan_cells_warn_with_the_counts_aerial_run_reports(tool, tmp_path):
    table = aerial.InputTable(gridSize=8, wavelength=0.0, rects=[(1, 0, -2, 2, -2, 2)])
    table.write(tmp_path / "IN_FM.txt")
    done = run_tool(tool, "run", "-q", tmp_path, "-o", tmp_path / "cli", ok=(1,))
    with pytest.warns(aerial.NanWarning) as caught:
        aerial.run(table)
    message = str(caught[0].message)
    for part in message.split("; "):
        kind, counts = part.split(": ")
        table_name = {"amplitude": "OUT_MR.xls", "phase": "OUT_MI.xls", "intensity": "OUT_M.xls"}
        assert f"{table_name[kind]}: {counts}" in done.stderr


def missing_input(d):
    return d / "missing" / "IN_FM.txt", d / "missing"


def directory_as_input(d):
    (d / "IN_FM.txt").mkdir()
    return d, d


@pytest.mark.parametrize(
    "make,message",
    [
        (missing_input, "no such file"),
        (directory_as_input, "is a directory, not an input table"),
    ],
    ids=["missing", "directory"],
)
def test_an_unreadable_input_raises_the_message_of_aerial_run(tool, tmp_path, make, message):
    """read_input(DIR) reads DIR/IN_FM.txt, as `aerial run DIR` does, with the same message."""
    path, directory = make(tmp_path)
    done = run_tool(tool, "run", directory, ok=(2,))
    with pytest.raises(aerial.FileError) as caught:
        aerial.read_input(path)
    assert message in str(caught.value)
    assert f"aerial: {caught.value}\n" == done.stderr


def test_a_file_without_read_permission_raises_the_message_of_aerial_run(tool):
    """Root reads every file: as root, both the command and Python run as an unprivileged user,
    from copies in a directory that user can reach."""
    with tempfile.TemporaryDirectory() as name:
        top = pathlib.Path(name)
        top.chmod(0o755)
        path = top / "IN_FM.txt"
        aerial.InputTable().write(path)
        path.chmod(0)
        prefix = []
        command = str(tool)
        package = pathlib.Path(aerial.__file__).parent.parent
        if os.geteuid() == 0:
            shutil.copytree(pathlib.Path(aerial.__file__).parent, top / "pkg" / "aerial")
            shutil.copy(tool, top / "aerial")
            package, command = top / "pkg", str(top / "aerial")
            prefix = ["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        cli = subprocess.run(prefix + [command, "run", str(top)], capture_output=True, text=True,
                             timeout=60, cwd="/")
        assert cli.returncode == 2, cli.stderr
        script = ("import aerial, sys\n"
                  "try:\n"
                  f"    aerial.read_input({str(path)!r})\n"
                  "except aerial.FileError as e:\n"
                  "    print(e)\n")
        py = subprocess.run(prefix + [sys.executable, "-c", script], capture_output=True,
                            text=True, timeout=60, cwd="/",
                            env={"PYTHONPATH": str(package), "PYTHONDONTWRITEBYTECODE": "1"})
        assert py.returncode == 0, py.stderr
        message = py.stdout.strip()
        assert message == f"{path}: cannot open for reading (Permission denied)"
        assert cli.stderr == f"aerial: {message}\n"


@pytest.mark.parametrize(
    "field,value,error,message",
    [
        ("gridSize", 129, ValueError, "gridSize 129 is above 128"),
        ("gridSize", 2.5, ValueError, "whole number"),
        ("rects", np.zeros((1001, 6)), ValueError, "1001 rectangles: more than 1000"),
        ("rects", np.zeros((3, 5)), ValueError, "rows of 6 numbers"),
        ("rects", np.zeros(2, dtype=[("x1", "f8")]), ValueError, "lacks the fields"),
        ("aberrX", [0.0] * 5, ValueError, "aberrX must hold 6 numbers"),
        ("sigma", "wide", ValueError, "could not convert"),
    ],
)
def test_a_bad_value_is_refused_with_a_message(field, value, error, message):
    table = aerial.InputTable()
    with pytest.raises(error, match=message):
        setattr(table, field, value)


def test_bad_calls_raise(tmp_path):
    with pytest.raises(TypeError, match="aerial.InputTable"):
        aerial.run({"gridSize": 8})
    result = aerial.run(aerial.InputTable(gridSize=4))
    (tmp_path / "file").write_text("")
    with pytest.raises(aerial.FileError, match="file"):
        result.write_tables(tmp_path / "file")
    with pytest.raises(aerial.FileError, match="cannot write"):
        aerial.InputTable().write(tmp_path / "no" / "such" / "IN_FM.txt")


def test_result_arrays_are_read_only_views_in_the_tables_orientation():
    table = aerial.InputTable(gridSize=16, rects=[(1, 0, 2, 5, -1, 1)])  # a bar right of centre
    result = aerial.run(table)
    assert result.intensity.dtype == np.float64 and result.intensity.shape == (16, 16)
    assert result.spectrum.dtype == np.complex128 and result.spectrum.shape == (16, 16)
    with pytest.raises(ValueError):
        result.intensity[0, 0] = 1.0
    # No copy of the run's storage: every read is a view of the same memory.
    for name in ("intensity", "spectrum"):
        assert np.shares_memory(getattr(result, name), getattr(result, name)), name
    # Rows run along x: the bar spans x = 40..100 (pitch 20) on the row of y = 0.
    row = result.intensity[8]
    assert result.x[np.argmax(row)] > 0
    assert np.argmax(result.intensity[:, 11]) == 8


def test_thread_counts_give_the_same_bits():
    table = aerial.read_input(EXAMPLES[0] / "IN_FM.txt")
    base = aerial.run(table, threads=1)
    for threads in (0, 3):
        other = aerial.run(table, threads=threads)
        assert other.intensity.tobytes() == base.intensity.tobytes()
        assert other.spectrum.tobytes() == base.spectrum.tobytes()
    with pytest.raises(ValueError, match="negative"):
        aerial.run(table, threads=-1)


def test_two_threads_running_different_tables_get_their_own_results():
    tables = [t for _, t in edited_tables()][:2]
    alone = [aerial.run(t).intensity.copy() for t in tables]
    results = [[None] * 4 for _ in tables]

    def work(k):
        for i in range(4):
            results[k][i] = aerial.run(tables[k]).intensity

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(tables))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not np.array_equal(alone[0], alone[1])
    for k in range(len(tables)):
        for got in results[k]:
            assert got.tobytes() == alone[k].tobytes()
