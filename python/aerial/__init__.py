"""aerial from Python: the engine's model on numpy arrays.

The engine's model (the fixed model of ``aerial-engine`` and ``aerial run``)::

    import aerial
    table = aerial.read_input("examples/dense-lines/IN_FM.txt")
    table.sigma = 0.5
    result = aerial.run(table)          # the engine's own stages, in this process
    result.intensity                    # float64 (N, N): the engine's doubles, bit for bit
    result.write_tables("out")          # OUT_MR.xls, OUT_MI.xls, OUT_M.xls, byte for byte

Grids are indexed ``[iy, ix]``: a row runs along x at one y, as the lines of the tables do, so
``result.intensity[j, i]`` is the intensity at ``x = result.x[i]``, ``y = result.y[j]`` (the
engine's element ``II[i][j]``). The arrays are read-only views of the run's own storage.

Computation releases the interpreter lock, so Python threads run in parallel. Errors are
exceptions carrying the command-line tools' messages: :class:`FileError` (an ``OSError``) for
paths, ``ValueError`` for values.
"""

from __future__ import annotations

import json
import os
import warnings
from typing import Any, Iterable, Optional, Union

import numpy as np

from . import _aerial
from ._aerial import FileError, MetricsError

__all__ = [
    "RECT_DTYPE",
    "FileError",
    "InputWarning",
    "NanWarning",
    "InputTable",
    "Result",
    "read_input",
    "run",
    "MetricsError",
    "Table",
    "read_table",
    "metrics",
]

#: The rectangle list's element: transmittance ``transRe + i transIm``, edges ``x1 x2 y1 y2`` in
#: samples (units of ``pitch``) from the grid centre.
RECT_DTYPE: np.dtype = _aerial.RECT_DTYPE

#: The largest grid (N) and rectangle count the engine stores.
LARGEST_GRID_SIZE: int = _aerial.LARGEST_GRID_SIZE
LARGEST_RECT_COUNT: int = _aerial.LARGEST_RECT_COUNT

#: The input file the engine reads in its directory.
INPUT_FILE_NAME = "IN_FM.txt"

PathLike = Union[str, "os.PathLike[str]"]


class InputWarning(UserWarning):
    """A value of an input table that the engine changes before using it (an edge clamped)."""


class NanWarning(RuntimeWarning):
    """A run whose grids hold NaN cells (``aerial run`` exits with status 1 for these)."""


def _rects_array(value: Any) -> np.ndarray:
    """Rectangles as a fresh array of RECT_DTYPE: from a structured array with those field
    names, or from rows of six numbers (transRe, transIm, x1, x2, y1, y2)."""
    if isinstance(value, np.ndarray) and value.dtype.names is not None:
        missing = [name for name in RECT_DTYPE.names if name not in value.dtype.names]
        if missing:
            raise ValueError("rects lacks the fields " + ", ".join(missing))
        flat = value.reshape(-1)
        out = np.empty(flat.shape[0], dtype=RECT_DTYPE)
        for name in RECT_DTYPE.names:
            out[name] = flat[name]
        return out
    rows = np.asarray(value if value is not None else (), dtype=np.float64)
    if rows.size == 0:
        return np.empty(0, dtype=RECT_DTYPE)
    if rows.ndim == 1 and rows.shape[0] == 6:
        rows = rows.reshape(1, 6)
    if rows.ndim != 2 or rows.shape[1] != 6:
        raise ValueError(
            "rects must be rows of 6 numbers (transRe, transIm, x1, x2, y1, y2), not shape "
            + str(rows.shape)
        )
    out = np.empty(rows.shape[0], dtype=RECT_DTYPE)
    for k, name in enumerate(RECT_DTYPE.names):
        out[name] = rows[:, k]
    return out


def _six(value: Any, name: str) -> np.ndarray:
    out = np.array(value if value is not None else np.zeros(6), dtype=np.float64).reshape(-1)
    if out.shape != (6,):
        raise ValueError(f"{name} must hold 6 numbers (powers 1 to 6), not {out.size}")
    return out


_REALS = ("pitch", "wavelength", "na", "sigma", "tiltX", "tiltY", "defocus")


class InputTable:
    """The 21 parameters and the rectangle list of an input table, by the engine's names.

    ``gridSize`` N (samples per axis, at most 128), ``pitch`` (sample spacing, length),
    ``wavelength`` (length), ``na``, ``sigma`` (source radius relative to ``na``), ``tiltX``,
    ``tiltY`` (direction sines of the illumination), ``defocus`` (length), ``aberrX`` and
    ``aberrY`` (6 coefficients each: entry k-1 multiplies the k-th power of the pupil
    coordinate), and ``rects``, a structured array of :data:`RECT_DTYPE` (at most 1000). Lengths
    share the one unit the table is written in. ``rectCount`` is ``len(rects)``.

    The defaults are those of ``aerial template``. Assigning ``rects`` accepts a structured array
    with the same field names or rows of six numbers; the array read back is the table's own,
    so ``table.rects["x1"] -= 1`` edits the table.
    """

    __slots__ = ("_gridSize", "_rects", "_aberrX", "_aberrY") + tuple("_" + n for n in _REALS)

    def __init__(
        self,
        gridSize: int = 64,
        pitch: float = 20.0,
        wavelength: float = 193.0,
        na: float = 0.93,
        sigma: float = 0.7,
        tiltX: float = 0.0,
        tiltY: float = 0.0,
        defocus: float = 0.0,
        aberrX: Optional[Iterable[float]] = None,
        aberrY: Optional[Iterable[float]] = None,
        rects: Any = None,
    ) -> None:
        self.gridSize = gridSize
        self.pitch = pitch
        self.wavelength = wavelength
        self.na = na
        self.sigma = sigma
        self.tiltX = tiltX
        self.tiltY = tiltY
        self.defocus = defocus
        self.aberrX = aberrX
        self.aberrY = aberrY
        self.rects = rects

    @property
    def gridSize(self) -> int:
        """N, samples per axis (the engine caps a file's value at 128; here it is refused)."""
        return self._gridSize

    @gridSize.setter
    def gridSize(self, value: int) -> None:
        n = int(value)
        if n != value:
            raise ValueError(f"gridSize must be a whole number, not {value!r}")
        if n > LARGEST_GRID_SIZE:
            raise ValueError(f"gridSize {n} is above {LARGEST_GRID_SIZE}, the largest grid")
        self._gridSize = n

    @property
    def aberrX(self) -> np.ndarray:
        """The 6 wavefront coefficients along x (powers 1..6), length units."""
        return self._aberrX

    @aberrX.setter
    def aberrX(self, value: Any) -> None:
        self._aberrX = _six(value, "aberrX")

    @property
    def aberrY(self) -> np.ndarray:
        """The 6 wavefront coefficients along y (powers 1..6), length units."""
        return self._aberrY

    @aberrY.setter
    def aberrY(self, value: Any) -> None:
        self._aberrY = _six(value, "aberrY")

    @property
    def rects(self) -> np.ndarray:
        """The rectangle list, a structured array of RECT_DTYPE, in the order they are added."""
        return self._rects

    @rects.setter
    def rects(self, value: Any) -> None:
        rects = _rects_array(value)
        if rects.shape[0] > LARGEST_RECT_COUNT:
            raise ValueError(
                f"{rects.shape[0]} rectangles: more than {LARGEST_RECT_COUNT}, the engine's cap"
            )
        self._rects = rects

    @property
    def rectCount(self) -> int:
        """The number of rectangles, ``len(rects)``."""
        return int(self._rects.shape[0])

    def copy(self) -> "InputTable":
        """An independent copy (arrays included)."""
        return InputTable(**self.to_dict())

    def to_dict(self) -> dict:
        """The fields by name (arrays copied)."""
        d = {name: getattr(self, name) for name in ("gridSize",) + _REALS}
        d["aberrX"] = self._aberrX.copy()
        d["aberrY"] = self._aberrY.copy()
        d["rects"] = self._rects.copy()
        return d

    def text(self, title: str = "") -> bytes:
        """The table as the text the engine reads (the layout of ``aerial template``); every
        number is written so that it reads back exactly."""
        return _aerial.engine_table_text(self, title)

    def write(self, path: PathLike, title: str = "") -> None:
        """Writes :meth:`text` to ``path`` (a directory receives ``IN_FM.txt``)."""
        path = os.fspath(path)
        if os.path.isdir(path):
            path = os.path.join(path, INPUT_FILE_NAME)
        try:
            with open(path, "wb") as f:
                f.write(self.text(title))
        except OSError as e:
            raise FileError(f"{path}: cannot write ({e.strerror})") from None

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, InputTable):
            return NotImplemented
        a, b = self.to_dict(), other.to_dict()
        return all(np.array_equal(a[k], b[k], equal_nan=k != "rects") for k in a) and (
            a["rects"].tobytes() == b["rects"].tobytes()
        )

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        scalars = ", ".join(f"{n}={getattr(self, n)!r}" for n in ("gridSize",) + _REALS)
        return f"InputTable({scalars}, rectCount={self.rectCount})"


def _real_property(name: str) -> property:
    key = "_" + name

    def get(self: InputTable) -> float:
        return getattr(self, key)

    def set_(self: InputTable, value: float) -> None:
        setattr(self, key, float(value))

    return property(get, set_, doc=f"{name} (a float)")


for _name in _REALS:
    setattr(InputTable, _name, _real_property(_name))
del _name


def _table_from_dict(d: dict) -> InputTable:
    return InputTable(**d)


def read_input(path: PathLike) -> InputTable:
    """Reads an input table with the engine's own reader: the values the engine will use
    (gridSize capped at 128, at most 1000 rectangles, edges clamped to the grid).

    ``path`` is the file, or a directory holding ``IN_FM.txt``. Raises :class:`FileError` with
    the message of ``aerial run`` for a path the engine would read as an empty table.
    """
    path = os.fspath(path)
    if os.path.isdir(path):
        path = os.path.join(path, INPUT_FILE_NAME)
    return _table_from_dict(_aerial.read_engine_table(path))


class Result:
    """One run of the engine's model.

    ``spectrum`` (complex128, N × N) is the mask spectrum, ``intensity`` (float64, N × N) the
    aerial image, both the engine's doubles; ``amplitude`` and ``phase`` are the values of
    ``OUT_MR.xls`` and ``OUT_MI.xls`` before rounding. All are indexed ``[iy, ix]``. ``x`` and
    ``y`` are the image positions (length), ``fx`` and ``fy`` the spectrum's frequencies
    (direction sines), exactly as the tables' axes. ``table`` is the input as run.
    """

    __slots__ = ("_run", "table", "_axis", "_frequency")

    def __init__(self, engine_result: Any) -> None:
        self._run = engine_result
        self.table: InputTable = _table_from_dict(engine_result.table)
        n = engine_result.grid_size
        half = n // 2
        steps = [float(k - half) for k in range(n)]
        # The tables' axis rules: (k - halfInt) * pitch and ((k - halfInt) * wavelength) / (N *
        # pitch), in this order of operations.
        self._axis = np.array([s * self.table.pitch for s in steps], dtype=np.float64)
        self._frequency = np.array(
            [(s * self.table.wavelength) / (n * self.table.pitch) for s in steps],
            dtype=np.float64,
        )
        self._axis.flags.writeable = False
        self._frequency.flags.writeable = False

    @property
    def spectrum(self) -> np.ndarray:
        """The mask spectrum, complex128 (N, N), zero frequency at [N // 2, N // 2]."""
        return self._run.spectrum

    @property
    def intensity(self) -> np.ndarray:
        """The aerial image, float64 (N, N): ``intensity[j, i]`` at ``(x[i], y[j])``."""
        return self._run.intensity

    @property
    def amplitude(self) -> np.ndarray:
        """``sqrt(re*re + im*im)`` of the spectrum, as OUT_MR.xls computes it."""
        return self._run.amplitude

    @property
    def phase(self) -> np.ndarray:
        """The spectrum's phase by the engine's rule (one-argument arctangent), as OUT_MI.xls."""
        return self._run.phase

    @property
    def x(self) -> np.ndarray:
        """Image positions along x (length), the axis of OUT_M.xls."""
        return self._axis

    @property
    def y(self) -> np.ndarray:
        """Image positions along y (length); the same values as ``x``."""
        return self._axis

    @property
    def fx(self) -> np.ndarray:
        """Spectrum frequencies along x (direction sines), the axis of OUT_MR.xls."""
        return self._frequency

    @property
    def fy(self) -> np.ndarray:
        """Spectrum frequencies along y; the same values as ``fx``."""
        return self._frequency

    @property
    def gridSize(self) -> int:
        return int(self._run.grid_size)

    def write_tables(self, directory: PathLike) -> None:
        """Writes OUT_MR.xls, OUT_MI.xls and OUT_M.xls into ``directory`` (created if missing),
        byte for byte as the engine writes them for the same input."""
        directory = os.fspath(directory)
        try:
            os.makedirs(directory, exist_ok=True)
        except OSError as e:
            raise FileError(f"{directory}: cannot create the directory ({e.strerror})") from None
        self._run.write_tables(directory)

    def __repr__(self) -> str:
        return f"Result(gridSize={self.gridSize}, rectCount={self.table.rectCount})"


def run(table: InputTable, *, reference: bool = False) -> Result:
    """Runs the engine's model on ``table`` in this process: the mask spectrum, then the
    partially coherent image over the engine's 13 source points.

    ``reference=True`` uses the literal evaluation of the same formulas that the engine is
    checked against (slower, the same bits). Edges outside the grid are clamped as the engine's
    reader clamps them (with an :class:`InputWarning`); NaN cells give a :class:`NanWarning`.
    """
    if not isinstance(table, InputTable):
        raise TypeError(f"run() takes an aerial.InputTable, not {type(table).__name__}")
    engine_result = _aerial.run_engine(table, reference)
    if engine_result.edges_clamped:
        half = engine_result.grid_size // 2
        warnings.warn(
            f"{engine_result.edges_clamped} rectangle edges lie outside the grid and were clamped "
            f"to ±{half} samples, as the engine's reader clamps them",
            InputWarning,
            stacklevel=2,
        )
    amplitude, phase, intensity = engine_result.nan_counts
    cells = engine_result.grid_size**2
    problems = [
        f"{name}: {count} of {cells} cells are NaN"
        for name, count in (("amplitude", amplitude), ("phase", phase), ("intensity", intensity))
        if count
    ]
    if problems:
        warnings.warn("; ".join(problems), NanWarning, stacklevel=2)
    return Result(engine_result)


class Table:
    """One of the engine's result tables read back (``OUT_M.xls``, ``OUT_MR.xls``,
    ``OUT_MI.xls``, or the tab table ``aerial image`` writes): ``kind`` ("intensity",
    "amplitude" or "phase"), ``values`` (float64 (N, N), ``[iy, ix]``, the six-decimal cells)
    and the axis ``x`` = ``y``."""

    __slots__ = ("path", "kind", "values", "x", "y")

    def __init__(self, path: str, kind: str, values: np.ndarray, axis: np.ndarray) -> None:
        self.path = path
        self.kind = kind
        self.values = values
        self.x = axis
        self.y = axis

    @property
    def intensity(self) -> np.ndarray:
        """The values of an intensity table (what :func:`metrics` measures)."""
        if self.kind != "intensity":
            raise ValueError(
                f"{self.path}: a spectrum {self.kind} table; metrics need the intensity table "
                "(OUT_M.xls)"
            )
        return self.values

    def __repr__(self) -> str:
        return f"Table({self.path!r}, kind={self.kind!r}, N={self.values.shape[0]})"


def read_table(path: PathLike) -> Table:
    """Reads a result table by the toolbox's reader (the one ``aerial metrics`` and ``aerial
    plot`` use). Raises :class:`FileError` for a missing file, ``ValueError`` naming the line
    for a file that is not such a table."""
    path = os.fspath(path)
    if not os.path.isfile(path):
        raise FileError(f"{path}: cannot open")
    d = _aerial.read_result_table(path)
    return Table(path, d["kind"], d["values"], d["axis"])


def metrics(
    image: Any,
    *,
    cut: Union[str, tuple],
    threshold: float,
    feature: str = "auto",
) -> dict:
    """Imax, Imin, contrast, threshold crossings, the CD of the feature at the centre (or
    nearest it), the image log-slope and NILS at its edges, along one cut: the numbers of
    ``aerial metrics --json``, by the same code, as a dict of the same structure.

    ``image`` is a :class:`Result`, a :class:`Table` read from ``OUT_M.xls`` or anything with
    ``intensity`` ([iy, ix]), ``x`` and ``y``. ``cut`` is ``"y=VALUE"`` (the line nearest y =
    VALUE, a profile along x), ``"x=VALUE"``, or a pair ``("y", VALUE)``. ``feature`` is
    "auto", "line" (dark) or "space" (bright). Measured on the image's own values: the same
    numbers as ``aerial metrics`` on a table read with :func:`read_table`, and on a
    :class:`Result` the unrounded doubles behind its table. Raises :class:`MetricsError` with
    the command's message when the threshold bounds no feature.
    """
    if isinstance(cut, tuple):
        axis_name, value = cut
        cut = f"{axis_name}={float(value)!r}"
    if feature not in ("auto", "line", "space"):
        raise ValueError(f"feature must be auto, line or space, not {feature!r}")
    intensity = np.asarray(image.intensity, dtype=np.float64)
    x = np.asarray(image.x, dtype=np.float64)
    y = np.asarray(image.y, dtype=np.float64)
    if not np.array_equal(x, y):
        raise ValueError("metrics need an N x N image whose x and y positions are the same")
    path = getattr(image, "path", None)
    label = path or type(image).__name__
    try:
        text = _aerial.measure_profile(intensity, x, cut, float(threshold), feature, label)
    except MetricsError as e:
        if path is None:
            raise
        raise MetricsError(f"{path}: {e}") from None
    try:
        return json.loads(text)
    except ValueError as e:  # pragma: no cover - the C++ side writes JSON
        raise RuntimeError(f"metrics: {e}") from None
