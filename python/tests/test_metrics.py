"""aerial.metrics against `aerial metrics --json` on the same tables."""

import json
import math
import shutil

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


@pytest.mark.parametrize(
    "args,message",
    [
        (("--cut", "y=0", "--threshold", "5"), "threshold 5 bounds no feature"),
        (("--cut", "y=1e6", "--threshold", "0.3"), "outside"),
        (("--cut", "y=0", "--threshold", "-1"), "threshold"),
    ],
    ids=["no-feature", "cut-outside", "negative-threshold"],
)
def test_a_failed_measurement_raises_the_message_of_aerial_metrics(tool, tables, args, message):
    path, _ = tables["isolated-line"]
    done = run_tool(tool, "metrics", path, *args, ok=(1,))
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
    done = run_tool(tool, "metrics", amplitude, "--cut", "y=0", "--threshold", "0.3", ok=(1,))
    with pytest.raises(ValueError) as caught:
        aerial.metrics(aerial.read_table(amplitude), cut="y=0", threshold=0.3)
    assert done.stderr == f"aerial: {caught.value}\n"
    with pytest.raises(ValueError, match="auto, line or space"):
        aerial.metrics(result, cut="y=0", threshold=0.3, feature="hole")


@pytest.mark.parametrize(
    "content,message",
    [
        (None, "cannot open"),
        (b"not a table\r\n", "line 1"),
    ],
    ids=["missing", "not-a-table"],
)
def test_read_table_refuses_what_is_not_a_table(tool, tmp_path, content, message):
    path = tmp_path / "OUT_M.xls"
    if content is not None:
        path.write_bytes(content)
    done = run_tool(tool, "metrics", path, "--cut", "y=0", "--threshold", "0.3", ok=(1,))
    with pytest.raises((aerial.FileError, ValueError)) as caught:
        aerial.read_table(path)
    assert message in str(caught.value)
    assert done.stderr == f"aerial: {caught.value}\n"
