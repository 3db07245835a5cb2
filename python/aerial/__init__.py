"""aerial from Python: the engine's fixed model and the physical imaging model on numpy arrays.

The engine's model (``aerial-engine``, ``aerial run``), bit for bit::

    import aerial
    table = aerial.read_input("examples/dense-lines/IN_FM.txt")
    table.sigma = 0.5
    result = aerial.run(table)          # the engine's own stages, in this process
    result.intensity                    # float64 (N, N): the engine's doubles
    result.write_tables("out")          # OUT_MR.xls, OUT_MI.xls, OUT_M.xls, byte for byte

The physical model (``aerial image``)::

    scene = aerial.read_scene("examples/scenes/grating-annular.toml")
    image = aerial.image(scene.set("optics.defocus", 50.0))
    image.intensity, image.x, image.y   # (ny, nx), nm
    aerial.metrics(image, cut="y=0", threshold=0.3)      # the numbers of `aerial metrics`
    aerial.sweep(scene, {"optics.defocus": [-100, 0, 100]}, cut="y=0", threshold=0.3)

A scene with a ``[resist]`` (and a GDSII mask, ``[mask.gds]``)::

    printed = aerial.image(aerial.read_scene("examples/line-end/lines.toml"))
    printed.resist                      # dose · (G ⊗ I), the grid of printed.intensity
    printed.contour                     # [ContourLine(points (n, 2) in nm, closed), ...]

Grids are indexed ``[iy, ix]``: a row runs along x at one y, as the lines of the tables do, so
``result.intensity[j, i]`` is the intensity at ``x = result.x[i]``, ``y = result.y[j]`` (the
engine's grid element ``[i][j]``). The arrays are read-only views of the run's own storage.

Computation releases the interpreter lock, so Python threads run in parallel. Errors are
exceptions carrying the command-line tools' messages: :class:`FileError` (an ``OSError``) for
paths, :class:`SceneError` and :class:`MetricsError` (``ValueError``) and ``ValueError`` for
values. A scene file (or engine input) that cannot be read raises :class:`SceneFileError`, which
is both a FileError and a SceneError.
"""

from __future__ import annotations

import json
import os
import warnings
from typing import Any, Iterable, Mapping, NamedTuple, Optional, Sequence, Union

import numpy as np

from . import _aerial
from ._aerial import FileError, MetricsError, SceneError, SceneFileError
from .fullchip import FullchipError, fullchip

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
    "SceneError",
    "SceneFileError",
    "SceneWarning",
    "Scene",
    "read_scene",
    "Image",
    "ContourLine",
    "image",
    "Table",
    "read_table",
    "metrics",
    "MetricsWarning",
    "SWEEP_COLUMNS",
    "SWEEP_PARAMETERS",
    "SWEEP_MAX_RUNS",
    "sweep",
    "window",
    "image_and_gradient",
    "ilt",
    "opc",
    "fullchip",
    "FullchipError",
]

#: The rectangle list's element: transmittance ``transRe + i transIm``, edges ``x1 x2 y1 y2`` in
#: samples (units of ``pitch``) from the grid centre.
RECT_DTYPE: np.dtype = _aerial.RECT_DTYPE

#: The largest grid (N) and rectangle count the engine stores.
LARGEST_GRID_SIZE: int = _aerial.LARGEST_GRID_SIZE
LARGEST_RECT_COUNT: int = _aerial.LARGEST_RECT_COUNT

#: The rectangle rows a file can hold: the reader reads rows beyond them as empty (all zero).
RECTANGLES_IN_FILE: int = _aerial.RECTANGLES_IN_FILE

#: The input file the engine reads in its directory.
INPUT_FILE_NAME = "IN_FM.txt"
#: The intensity table a run writes.
INTENSITY_FILE_NAME = "OUT_M.xls"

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
        number is written so that it reads back exactly.

        A file holds :data:`RECTANGLES_IN_FILE` rectangle rows: the reader puts every line
        past the last row onto that row and reads the rectangles beyond it as empty (all
        zero). A table of more rectangles is refused (``ValueError``) unless the last row's
        rectangle and all after it are empty, since the engine would not read them back."""
        if self.rectCount > RECTANGLES_IN_FILE:
            tail = self._rects[RECTANGLES_IN_FILE - 1 :]
            if any(np.any(tail[name] != 0) for name in RECT_DTYPE.names):
                raise ValueError(
                    f"rectangles {RECTANGLES_IN_FILE} to {self.rectCount} would be lost: a file "
                    f"holds {RECTANGLES_IN_FILE} rectangle rows, the lines past them land on the "
                    "last row and the rectangles beyond it read as empty (run the table from "
                    "Python instead)"
                )
        return _aerial.engine_table_text(self, title)

    def write(self, path: PathLike, title: str = "") -> None:
        """Writes :meth:`text` to ``path`` (a directory receives ``IN_FM.txt``)."""
        path = os.fspath(path)
        if os.path.isdir(path):
            path = os.path.join(path, INPUT_FILE_NAME)
        text = self.text(title)  # refused before the file is touched
        try:
            with open(path, "wb") as f:
                f.write(text)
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
        """N, the samples per axis of the run."""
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


def run(table: InputTable, *, reference: bool = False, threads: int = 0) -> Result:
    """Runs the engine's model on ``table`` in this process: the mask spectrum, then the
    partially coherent image over the engine's 13 source points.

    ``reference=True`` uses the literal evaluation of the same formulas that the engine is
    checked against (slower, the same bits). ``threads``: 0 uses one pool of the machine's
    cores shared by every run of the process (a run that finds it busy, e.g. from another
    Python thread, runs on its own thread), 1 the calling thread only, more a pool of that
    size; the bits are the same for any choice. Edges outside the grid are clamped as the engine's
    reader clamps them (with an :class:`InputWarning`); NaN cells give a :class:`NanWarning`.
    """
    if not isinstance(table, InputTable):
        raise TypeError(f"run() takes an aerial.InputTable, not {type(table).__name__}")
    return _result_of(_aerial.run_engine(table, reference, int(threads)), 3)


def _result_of(engine_result: Any, stacklevel: int) -> Result:
    """A Result, with the warnings the run deserves."""
    if engine_result.edges_clamped:
        half = engine_result.grid_size // 2
        warnings.warn(
            f"{engine_result.edges_clamped} rectangle edges lie outside the grid and were clamped "
            f"to ±{half} samples, as the engine's reader clamps them",
            InputWarning,
            stacklevel=stacklevel,
        )
    amplitude, phase, intensity = engine_result.nan_counts
    cells = engine_result.grid_size**2
    problems = [
        f"{name}: {count} of {cells} cells are NaN"
        for name, count in (("amplitude", amplitude), ("phase", phase), ("intensity", intensity))
        if count
    ]
    if problems:
        warnings.warn("; ".join(problems), NanWarning, stacklevel=stacklevel)
    return Result(engine_result)



# ---------------------------------------------------------------------------------------------
# The physical model


class SceneWarning(UserWarning):
    """What the scene reader warns about (overlapping features, a te/tm point at the source
    centre, ...); the text is the warning ``aerial image`` prints."""


class Scene:
    """A scene of the physical model: ``[optics]``, ``[source]``, ``[mask]`` and ``[image]``
    with the scene file's names (lengths in nm, angles in degrees), checked by the scene
    file's own reader.

    ``Scene({"optics": {...}, "mask": {...}})`` or ``Scene(optics={...}, mask={...})`` takes a
    dict as ``tomllib`` would read the file (arrays of tables such as ``mask.rect`` are lists
    of dicts; a complex transmittance may be a Python complex); :func:`read_scene` reads a
    TOML file. Both raise :class:`SceneError` with the reader's message ("FILE:LINE: key:
    problem"; for a dict, "scene: key: problem"). ``set("optics.defocus", 50)`` gives a new
    scene with one value changed, as ``aerial image --set`` does.
    """

    __slots__ = ("_handle",)

    def __init__(
        self,
        data: Optional[Mapping] = None,
        *,
        base_directory: Optional[PathLike] = None,
        **tables: Any,
    ) -> None:
        d = dict(data or {})
        d.update(tables)
        base = os.fspath(base_directory) if base_directory is not None else os.getcwd()
        self._take(_aerial.scene_of_dict(d, base))

    def _take(self, handle: Any) -> None:
        self._handle = handle
        for text in handle.warnings:
            warnings.warn(text, SceneWarning, stacklevel=4)

    @classmethod
    def _of(cls, handle: Any) -> "Scene":
        scene = cls.__new__(cls)
        scene._take(handle)
        return scene

    @classmethod
    def from_input(cls, table: Union[InputTable, PathLike]) -> "Scene":
        """The scene equivalent to an engine input, as ``aerial image --from`` makes it: the
        same mask in nm, a conventional source of the same sigma, the same wavelength, NA and
        defocus, the engine's wavefront as the axis polynomial, the engine's N x N grid of
        ``pitch``. ``table`` is an :class:`InputTable` or the path of an input table (or its
        directory). What does not carry over comes as :class:`SceneWarning`."""
        import tempfile

        if isinstance(table, InputTable):
            with tempfile.TemporaryDirectory() as work:
                path = os.path.join(work, INPUT_FILE_NAME)
                table.write(path)
                text, notes = _aerial.engine_scene_text(path)
            name = "input table (as a scene)"
        else:
            path = os.fspath(table)
            if os.path.isdir(path):
                path = os.path.join(path, INPUT_FILE_NAME)
            text, notes = _aerial.engine_scene_text(path)
            name = f"{path} (as a scene)"
        for note in notes:
            warnings.warn(note, SceneWarning, stacklevel=2)
        return cls._of(_aerial.scene_of_text(text, name, ".", None))

    def set(self, key: str, value: Any) -> "Scene":
        """A new scene with ``key`` (dotted: "optics.na", "source.shape", "mask.rect.0.t") set to
        ``value``; the scene itself is left as it is."""
        return Scene._of(self._handle.with_values([(key, value)]))

    def with_values(self, values: Mapping[str, Any]) -> "Scene":
        """A new scene with several dotted keys set."""
        return Scene._of(self._handle.with_values(values))

    @property
    def text(self) -> str:
        """The scene's TOML text (the file's, or the one made from the dict), before ``set``."""
        return self._handle.text

    def to_dict(self) -> dict:
        """The scene as written (with the values ``set`` has changed), as ``tomllib`` reads it."""
        return self._handle.to_dict()

    @property
    def parameters(self) -> dict:
        """The parameters the model uses, defaults filled in: ``optics``, ``source`` and
        ``mask`` as ``image.json`` of ``aerial image`` states them (by its writer)."""
        described = json.loads(self._handle.description())
        described["source"].pop("points", None)  # known once imaged (Image.parameters)
        described["mask"].pop("orders", None)
        return {k: described[k] for k in ("optics", "source", "mask")}

    @property
    def warnings(self) -> list:
        """The reader's warnings (also given as :class:`SceneWarning` when the scene is made)."""
        return list(self._handle.warnings)

    def source_points(self) -> tuple:
        """The source points: positions in σ (n × 2) and weights (n, summing to 1)."""
        return self._handle.source_points

    def __repr__(self) -> str:
        return f"Scene({self._handle.name!r}, {self._handle.set_count} values set)"


def read_scene(path: PathLike, overrides: Any = None) -> Scene:
    """Reads a scene file (TOML). ``overrides``: a mapping of dotted keys to values, or
    "key=value" strings as ``aerial image --set`` takes them. Raises :class:`SceneFileError` (a
    :class:`FileError` and a :class:`SceneError`) for a file that cannot be read (missing, not a
    regular file, over 16 MiB), :class:`SceneError` for one that is not a scene."""
    path = os.fspath(path)
    base = os.path.dirname(path) or "."
    try:
        text = _aerial.read_scene_text(path).decode("utf-8")
    except UnicodeDecodeError as e:
        raise SceneError(f"{path}: not UTF-8 text ({e.reason} at byte {e.start})") from None
    return Scene._of(_aerial.scene_of_text(text, path, base, overrides))


class ContourLine(NamedTuple):
    """One line of the printed contour: ``points`` (n × 2: x, y in nm, along the line) and
    ``closed`` (a loop; its first point is not repeated). A line that is not closed ends at the
    image's border."""

    points: np.ndarray
    closed: bool


class Image:
    """The aerial image of a scene by the physical model.

    ``intensity`` is float64 (ny, nx), ``intensity[k, j]`` at ``(x[j], y[k])``, both axes
    ascending, in nm (as ``aerial image`` writes ``intensity.npy``); a clear field is 1.
    ``info`` is the run's ``image.json`` as a dict (x0, y0, pixel, nx, ny, the effective
    parameters, source points, orders, clear field, timings, warnings); ``parameters`` its
    ``optics``, ``source`` and ``mask``. :meth:`write` writes the files of ``aerial image``.

    Where the scene has a ``[resist]``: ``resist`` is the resist image dose · (G ⊗ I) (G the
    Gaussian of the diffusion length) on the same grid (``resist.npy``), ``contour`` the lines
    where it reaches the threshold (``contour.csv``), ``resist_parameters`` the threshold,
    diffusion (nm) and dose used. Without one they are None, [] and None.
    """

    __slots__ = ("_image", "scene", "x", "y", "info", "contour")

    def __init__(self, handle: Any, scene: Scene) -> None:
        self._image = handle
        self.scene = scene
        self.x: np.ndarray = handle.x
        self.y: np.ndarray = handle.y
        self.info: dict = json.loads(handle.description())
        self.contour: list = [ContourLine(p, bool(c)) for p, c in handle.contour]

    @property
    def intensity(self) -> np.ndarray:
        """The aerial image, float64 (ny, nx), read-only, without a copy."""
        return self._image.intensity

    @property
    def resist(self) -> Optional[np.ndarray]:
        """The resist image, float64 (ny, nx) like ``intensity``; None without ``[resist]``."""
        return self._image.resist

    @property
    def method_note(self) -> str:
        """For ``method="socs"``: the kernels kept, the energy they hold, whether they came from
        the cache (the line ``aerial image`` prints); "" for the Abbe sum."""
        return self._image.method_note

    @property
    def resist_parameters(self) -> Optional[dict]:
        """``threshold``, ``diffusion`` (nm) and ``dose`` of the scene's resist, or None."""
        return self._image.resist_parameters

    @property
    def parameters(self) -> dict:
        """The effective ``optics``, ``source`` and ``mask`` of the run, as ``image.json``
        states them (defaults filled in, the source points and the mask's orders counted)."""
        return {k: self.info[k] for k in ("optics", "source", "mask")}

    @property
    def pixel(self) -> tuple:
        """The pixel along x and along y, nm."""
        return (self.info["pixel"], self.info["pixel_y"])

    def write(self, directory: PathLike) -> None:
        """Writes ``intensity.npy``, ``image.json``, ``source.csv``, (for a square image with
        one pixel) ``OUT_M.xls`` and, with a resist, ``resist.npy``, ``contour.csv`` and
        ``contour.png`` into ``directory`` (created), as ``aerial image -o`` does."""
        try:
            self._image.write(os.fspath(directory))
        except RuntimeError as e:
            raise FileError(str(e)) from None

    def __repr__(self) -> str:
        ny, nx = self.intensity.shape
        return f"Image({nx} x {ny}, pixel {self.pixel[0]:g} nm)"


def image(
    scene: Scene,
    *,
    threads: int = 0,
    method: str = "abbe",
    kernels: int = 0,
    energy: Optional[float] = None,
    cache: Union[None, bool, PathLike] = None,
    kernel_source: str = "mask",
) -> Image:
    """The aerial image of ``scene``: Abbe's sum over the source points with the exact
    direction of each, the thin-mask spectrum at the exact orders of the period, the pupil with
    exact defocus and the wavefront terms, scalar or vector. ``threads`` = 0 uses the machine's
    cores; the result is the same for any count. The interpreter lock is released meanwhile.

    ``method="socs"`` images by the coherent kernels of the scene's TCC (Hopkins), as ``aerial
    image --method socs`` does: ``kernels`` keeps the K leading ones (0: by energy),
    ``energy`` those holding that fraction of the TCC's trace (default: every kernel above the
    weight floor; with ``kernels`` alone, K of them whatever their energy), ``cache`` the
    kernel cache directory (None: ``$AERIAL_CACHE_DIR``, else ``$XDG_CACHE_HOME/aerial/kernels``,
    else ``~/.cache/aerial/kernels``; False: no cache), ``kernel_source`` "mask" (the Abbe
    method's source points for this mask: the same image with every kernel) or "period" (alike
    for every mask of the period). ``Image.method_note`` tells the kernels used."""
    if not isinstance(scene, Scene):
        raise TypeError(f"image() takes an aerial.Scene, not {type(scene).__name__}")
    if kernels < 0:
        raise ValueError(f"kernels {kernels} is negative")
    directory = "" if cache is False else None if cache is None or cache is True else os.fspath(
        cache)
    handle = _aerial.compute_image(
        scene._handle, int(threads), method, int(kernels),
        None if energy is None else float(energy), directory, kernel_source,
    )
    return Image(handle, scene)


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
    d = _aerial.read_result_table(path)
    return Table(path, d["kind"], d["values"], d["axis"])


class MetricsWarning(UserWarning):
    """Exact edges were asked for but the image's band does not fit its grid: the edges were
    placed by the linear method instead (``aerial metrics`` prints the same warning)."""


def _pupil_radius(image: Any) -> Optional[float]:
    """The pupil radius in frequency samples, where the run is known: a :class:`Result` from its
    table, a :class:`Table` from the ``IN_FM.txt`` beside it (as ``aerial metrics`` reads it).
    Otherwise the band is read from the profile's own spectrum."""
    if isinstance(image, Result):
        return _aerial.pupil_radius(image.table)
    if isinstance(image, Table):
        return _aerial.pupil_radius_beside(image.path)
    return None


def metrics(
    image: Any,
    *,
    cut: Union[str, tuple, None] = None,
    threshold: Optional[float] = None,
    feature: str = "auto",
    interp: str = "exact",
    at: Optional[float] = None,
    contact: Optional[Sequence[float]] = None,
    rounded: bool = False,
    height: Optional[float] = None,
) -> dict:
    """Imax, Imin, contrast, threshold crossings, the CD of the feature at the centre (or
    nearest it), the image log-slope and NILS at its edges, along one cut: the numbers of
    ``aerial metrics --json``, by the same code, as a dict of the same structure.

    ``image`` is a :class:`Result`, an :class:`Image`, a :class:`Table` read from
    ``OUT_M.xls`` or anything with ``intensity`` ([iy, ix]), ``x`` and ``y``, of any shape
    (ascending, evenly spaced positions; a contact too). Keys are lower case
    with underscores; a contact's ``equivalentDiameter``, ``widthX`` and ``widthY`` are kept as
    aliases of ``equivalent_diameter``, ``width_x`` and ``width_y``. ``cut`` is
    ``"y=VALUE"`` (the line nearest y = VALUE, a profile along x), ``"x=VALUE"``, or a pair
    ``("y", VALUE)``. ``feature`` is "auto", "line" (dark) or "space" (bright). ``interp``:
    "exact" places the edges on the trigonometric interpolant of the samples (the band-limited
    image itself; when the band does not fit the grid the linear method is used, with a
    :class:`MetricsWarning`), "linear" on straight lines between samples. ``at``: the feature
    containing this position along the cut (else the one nearest it) instead of the centre.

    ``contact=(x, y)`` measures the contact hole (or island) at that point in two dimensions
    instead of a cut (``aerial metrics --contact X,Y``): area, equivalent diameter, centroid,
    widths through the centroid.

    ``height`` (instead of ``threshold``): for an :class:`Image` of a chemically amplified
    resist, the CD of its developed profile (``resist``: developed depth / thickness) where the
    resist is cleared down to that fraction of its thickness from the bottom (0 .. 1; 0.9 top,
    0.5 middle, 0.1 bottom): the level 1 − height, edges on straight lines between samples, as
    ``aerial metrics resist.npy --height``.

    Measured on the image's own values (the unrounded doubles of a :class:`Result` or
    :class:`Image`); ``rounded=True`` measures them as a table holds them (six decimals), which
    gives exactly the numbers of ``aerial metrics`` on that table. Raises :class:`MetricsError`
    with the command's message when the threshold bounds no feature.
    """
    if (cut is None) == (contact is None):
        raise ValueError("metrics: give cut (a profile) or contact=(x, y) (a contact hole)")
    if (threshold is None) == (height is None):
        raise ValueError("metrics: give threshold (or height for a developed resist profile)")
    if height is not None:
        image, threshold, interp = _developed_profile(image, float(height))
    if contact is not None:
        return _measure_contact(image, contact, threshold, feature, interp, rounded)
    measured, _ = _measure(image, cut, threshold, feature, interp, rounded, at, False, True,
                           _pupil_radius(image))
    return measured


class _Profile(NamedTuple):
    intensity: np.ndarray
    x: np.ndarray
    y: np.ndarray


def _developed_profile(image: Any, height: float) -> tuple:
    """The developed profile of a chemically amplified resist's Image, its level at `height`
    and the edge method it takes (it steps, so not the trigonometric interpolant)."""
    if not 0.0 <= height < 1.0:
        raise ValueError(f"metrics: height {height!r} is not in 0 .. 1 (1 excluded): a fraction "
                         "of the resist's thickness from the bottom")
    model = image.info.get("resist", {}).get("model") if isinstance(image, Image) else None
    if model != "car":
        raise ValueError("metrics: height measures the developed profile of an Image whose scene "
                         "has a [resist] of model \"car\"; give threshold for this image")
    return _Profile(image.resist, image.x, image.y), 1.0 - height, "linear"


def _six_decimals(values: np.ndarray) -> np.ndarray:
    """Each value as the tables' "%f" cell reads back."""
    flat = [float("%f" % v) for v in values.reshape(-1).tolist()]
    return np.array(flat, dtype=np.float64).reshape(values.shape)


def _image_grid(image: Any, intensity: np.ndarray, x: np.ndarray, y: np.ndarray) -> tuple:
    """(x0, y0, pixel x, pixel y) of an image whose axes differ: an :class:`Image`'s own, else
    read from evenly spaced positions."""
    if isinstance(image, Image):
        info = image.info
        return (float(info["x0"]), float(info["y0"]), float(info["pixel"]),
                float(info["pixel_y"]))
    if intensity.ndim != 2 or intensity.shape != (y.shape[0], x.shape[0]):
        raise ValueError(f"metrics: an image of shape {intensity.shape} with {x.shape[0]} x and "
                         f"{y.shape[0]} y positions: intensity is (ny, nx)")
    grid = []
    for axis in (x, y):
        step = float(axis[-1] - axis[0]) / (axis.shape[0] - 1) if axis.shape[0] > 1 else 1.0
        even = axis[0] + step * np.arange(axis.shape[0])
        if not step > 0 or np.max(np.abs(axis - even)) > 1e-9 * abs(step):
            raise ValueError("metrics need ascending, evenly spaced x and y positions")
        grid.append((float(axis[0]), step))
    return (grid[0][0], grid[1][0], grid[0][1], grid[1][1])


def _measured_arrays(image: Any, feature: str, interp: str, rounded: bool,
                     both_axes: bool = False) -> tuple:
    """The values to measure, the x axis and the grid (or None: an N x N image with one axis;
    with ``both_axes``, the y positions instead of the grid), the path and the label."""
    if feature not in ("auto", "line", "space"):
        raise ValueError(f"feature must be auto, line or space, not {feature!r}")
    if interp not in ("exact", "linear"):
        raise ValueError(f"interp must be exact or linear, not {interp!r}")
    intensity = np.asarray(image.intensity, dtype=np.float64)
    x = np.asarray(image.x, dtype=np.float64)
    y = np.asarray(image.y, dtype=np.float64)
    grid = None
    if not np.array_equal(x, y):
        grid = _image_grid(image, intensity, x, y)
    if rounded:
        intensity, x, y = _six_decimals(intensity), _six_decimals(x), _six_decimals(y)
    path = getattr(image, "path", None)
    if both_axes:
        return intensity, x, None if grid is None else y, path, path or type(image).__name__
    return intensity, x, grid, path, path or type(image).__name__


def _measure(image: Any, cut: Any, threshold: float, feature: str, interp: str, rounded: bool,
             near: Optional[float], must_contain: bool, require_feature: bool,
             pupil_radius: Optional[float], warn: bool = True) -> tuple:
    """The measurement as a dict, and the note on the edge method ("" when none)."""
    if isinstance(cut, tuple):
        axis_name, value = cut
        cut = f"{axis_name}={float(value)!r}"
    intensity, x, grid, path, label = _measured_arrays(image, feature, interp, rounded)
    try:
        text, note = _aerial.measure_profile(
            intensity, x, cut, float(threshold), feature, interp,
            None if near is None else float(near), must_contain, pupil_radius, label,
            require_feature, grid,
        )
    except MetricsError as e:
        if path is None:
            raise
        raise MetricsError(f"{path}: {e}") from None
    if note and warn:
        warnings.warn(f"{label}: {note}", MetricsWarning, stacklevel=3)
    try:
        return json.loads(text), note
    except ValueError as e:  # pragma: no cover - the C++ side writes JSON
        raise RuntimeError(f"metrics: {e}") from None


def _measure_contact(image: Any, at: Sequence[float], threshold: float, feature: str,
                     interp: str, rounded: bool) -> dict:
    x_at, y_at = (float(v) for v in at)
    intensity, x, y, path, label = _measured_arrays(image, feature, interp, rounded,
                                                    both_axes=True)
    try:
        d = _aerial.measure_contact(intensity, x, x_at, y_at, float(threshold), feature, interp,
                                    _pupil_radius(image), y)
    except MetricsError as e:
        if path is None:
            raise
        raise MetricsError(f"{path}: {e}") from None
    note = d.pop("note")
    if note:
        warnings.warn(f"{label}: {note}", MetricsWarning, stacklevel=3)
    return {"table": label, **d}


# ---------------------------------------------------------------------------------------------
# Sweeps

#: The summary's columns after the swept parameters, as in ``summary.csv`` of ``aerial sweep``:
#: status (ok, no-feature, failed), the measurement of ``aerial metrics --csv``, message.
SWEEP_COLUMNS = (
    "status", "cut", "threshold", "imax", "imin", "contrast", "crossings", "feature",
    "left_edge", "right_edge", "cd", "ils_left", "ils_right", "nils_left", "nils_right", "edges",
    "message",
)
#: The engine's parameters a sweep can change, as ``aerial sweep --param`` names them.
SWEEP_PARAMETERS: tuple = tuple(_aerial.sweep_parameters())

#: The most runs a sweep makes unless ``max_runs`` allows more (``aerial sweep --max-runs``).
SWEEP_MAX_RUNS: int = _aerial.SWEEP_MAX_RUNS

_TEXT_COLUMNS = ("status", "cut", "feature", "edges", "message")


def _sweep_value_text(name: str, value: Any) -> str:
    """A value as ``--values`` takes it: whole numbers as integers, others as the shortest text
    that reads back as the same double."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(
            value, (int, float, np.integer, np.floating)):
        raise TypeError(f"sweep: parameter '{name}': values are numbers, not {value!r}")
    if isinstance(value, (int, np.integer)):
        return str(int(value))
    return repr(float(value))


def _sweep_field(column: str, text: str) -> Any:
    if column in _TEXT_COLUMNS:
        return text
    if column == "crossings":
        return int(text) if text else 0
    return float(text) if text else float("nan")


def sweep(
    model: Union[InputTable, Scene],
    params: Mapping[str, Sequence[Any]],
    *,
    cut: Union[str, tuple],
    threshold: Optional[float] = None,
    feature: str = "auto",
    interp: str = "exact",
    at: Optional[float] = None,
    threads: int = 0,
    rounded: bool = False,
    frame: Optional[bool] = None,
    output: Optional[PathLike] = None,
    max_runs: int = SWEEP_MAX_RUNS,
) -> Any:
    """Runs ``model`` over every combination of ``params`` (one or two parameters) and measures
    each image along ``cut`` at ``threshold``, on a pool of ``threads`` runs at a time (0: the
    machine's cores): the sweep of ``aerial sweep``, by the same code (its plan, checks, pool,
    tracking and summary).

    ``model`` is an :class:`InputTable` (the engine's model; parameters by the table's names,
    ``aberrX1`` .. ``aberrY6`` for single coefficients) or a :class:`Scene` (the physical
    model; dotted keys such as "optics.defocus", "source.sigma"). Values are numbers.
    ``threshold`` and ``dose`` may be swept too; they change only the measurement (threshold /
    dose), as in ``aerial sweep``. The first parameter varies slowest; within one run the
    measurement-only values vary. A scene with a ``[resist]`` is measured on its resist image
    at ``resist.threshold`` / ``resist.dose`` (which may be swept; ``threshold`` is then not
    given), as ``aerial sweep SCENE`` measures it; without one, on the aerial image. A
    chemically amplified resist (``model = "car"``) is not linear in dose: each dose is developed
    from the run's aerial image on its own, and the CD is taken on the developed profile at
    ``resist.height`` (a fraction of the thickness from the bottom; it may be swept, not
    ``resist.threshold``), with linear edges.

    One feature is tracked through the sweep, as ``aerial sweep`` tracks it: the one containing
    ``at`` along the cut, else the one the auto rule finds in the run nearest best focus (the
    smallest ``|defocus|``, else the first run); a run where it does not print has no feature
    (status "no-feature") rather than another one measured. ``interp`` is that of
    :func:`metrics`.

    Returns a numpy structured array with one field per parameter (a swept ``threshold`` is
    ``base_threshold``) and then :data:`SWEEP_COLUMNS` (NaN, "" where no feature is bounded),
    or a pandas DataFrame of the same columns when pandas is installed and ``frame`` is not
    False. ``rounded=True`` measures the engine's images as their tables hold them, giving the
    numbers of ``aerial sweep``'s summary.csv (a scene's images are doubles either way). The
    rows do not depend on ``threads``. ``output``: the sweep directory, left as ``aerial sweep
    -o`` leaves it (each run's directory and summary.csv); it must be empty or new. Without it
    the runs go to a temporary directory, removed. A plan of more than ``max_runs`` runs is
    refused (``ValueError``) before any run.
    """
    import tempfile

    if isinstance(model, InputTable):
        engine, name, text, scene = True, "input table", model.text(), None
    elif isinstance(model, Scene):
        engine, name, text, scene = False, model._handle.name, "", model._handle
    else:
        raise TypeError(f"sweep() takes an aerial.InputTable or aerial.Scene, not "
                        f"{type(model).__name__}")
    axes = [(str(key), list(values)) for key, values in params.items()]
    texts = [",".join(_sweep_value_text(key, v) for v in values) for key, values in axes]
    for key, values in axes:
        if not values:
            raise ValueError(f"sweep: parameter '{key}' has no values")
    if isinstance(cut, tuple):
        axis_name, value = cut
        cut = f"{axis_name}={float(value)!r}"
    work = None
    if output is None:
        work = tempfile.TemporaryDirectory(prefix="aerial-sweep-")
        directory = os.path.join(work.name, "sweep")
    else:
        directory = os.fspath(output)
    try:
        outcome = _aerial.run_sweep(
            name, text, scene, [k for k, _ in axes], texts, int(threads),
            directory, str(cut), None if threshold is None else float(threshold), feature,
            interp, None if at is None else float(at), int(max_runs), output is not None,
            engine and not rounded,
        )
    finally:
        if work is not None:
            work.cleanup()
    if outcome["method_note"]:
        warnings.warn(f"sweep: {outcome['method_note']}", MetricsWarning, stacklevel=2)
    return _sweep_rows(axes, outcome, frame)


def _sweep_rows(axes: list, outcome: dict, frame: Optional[bool]) -> Any:
    """The core's summary rows as a structured array (or a DataFrame)."""
    header = outcome["header"]
    at = {column: header.index(column) for column in SWEEP_COLUMNS}

    def column_dtype(values: list) -> Any:
        if all(isinstance(v, (int, float, np.integer, np.floating)) and not isinstance(v, bool)
               for v in values):
            return np.float64
        return object

    # A swept threshold is the base threshold (before the dose), as in summary.csv.
    columns = ["base_threshold" if n == "threshold" else n for n, _ in axes]
    dtype = np.dtype(
        [(n, column_dtype(v)) for n, (_, v) in zip(columns, axes)]
        + [(c, np.int64 if c == "crossings" else object if c in _TEXT_COLUMNS else np.float64)
           for c in SWEEP_COLUMNS]
    )
    records = [
        tuple(values[k] for (_, values), k in zip(axes, choice))
        + tuple(_sweep_field(c, fields[at[c]]) for c in SWEEP_COLUMNS)
        for fields, choice in outcome["rows"]
    ]
    summary = np.array(records, dtype=dtype)
    if frame is False:
        return summary
    try:
        import pandas  # type: ignore[import-not-found]
    except ImportError:
        if frame:
            raise
        return summary
    return pandas.DataFrame.from_records(summary)


def window(
    summary: PathLike,
    *,
    target: Optional[float] = None,
    tolerance: Union[float, str] = 10.0,
    el: Union[None, float, str] = None,
    dof: Optional[float] = None,
    focus_column: Optional[str] = None,
    dose_column: Optional[str] = None,
    cd_column: str = "cd",
    fit_degree: int = 0,
    meef: Optional[str] = None,
    output: Optional[PathLike] = None,
) -> dict:
    """The process window of a focus × dose sweep: the numbers of ``aerial window --json``, by
    the same code, as a dict of the same keys.

    ``summary`` is a sweep's ``summary.csv`` (of ``aerial sweep``, or of :func:`sweep` with
    ``output``) or the sweep directory holding it. ``target`` is the CD to print, ``tolerance``
    the allowed CD error and ``el`` the exposure latitude for the DOF, both in percent (5 unless
    only ``dof`` is given), ``dof`` the depth of focus for the EL; the focus and dose columns
    are the summary's swept focus and dose unless named; ``fit_degree`` 0 joins the sampled foci
    by straight lines, 1..6 fits a polynomial through focus. ``meef`` names the mask feature
    size column: the dict is then the MEEF of ``aerial window --meef``. ``output``: a directory
    that receives window.png and bossung.png, their paths under "plots". Raises
    :class:`FileError` for a summary that cannot be read, ``ValueError`` (the command's message)
    for one that is not a focus × dose summary.
    """
    path = os.fspath(summary)
    if os.path.isdir(path):
        path = os.path.join(path, "summary.csv")
    return json.loads(_aerial.window_study(
        path, None if target is None else float(target), str(tolerance),
        None if el is None else str(el), None if dof is None else float(dof),
        focus_column or "", dose_column or "", cd_column, int(fit_degree), meef or "",
        "" if output is None else os.fspath(output),
    ))


def image_and_gradient(
    mask: Any,
    kernels: Any,
    weights: Any,
    dloss_dimage: Any = None,
    *,
    dose: float = 1.0,
    threads: int = 0,
) -> tuple:
    """The image of a pixel mask by coherent kernels, and the mask gradient of a loss.

    ``mask`` is a real (ny, nx) array over one period; ``kernels`` a complex (K, 2N+1, 2M+1)
    array of frequency kernels with zero frequency at the centre (order (m, n) at
    ``[:, n + N, m + M]``, frequency (m/nx, n/ny) per pixel) and ``weights`` their K weights.
    The image is ``I = sum_k w_k |IFFT(K_k * FFT(dose * mask) / (nx ny))|^2`` (the ICCAD-2013
    convention). With ``dloss_dimage`` (dL/dI, the mask's shape) the second value is dL/dmask,
    exact (the adjoint, not a difference); otherwise None. Returns ``(intensity, gradient)``.

    To use it as an autograd function of a deep-learning framework, call it in the forward pass
    with ``dloss_dimage=None`` and again in the backward pass with the incoming gradient
    (docs/optimisation.md shows the pattern).
    """
    return _aerial.image_and_gradient(
        np.asarray(mask, dtype=np.float64),
        np.asarray(kernels, dtype=np.complex128),
        np.asarray(weights, dtype=np.float64),
        None if dloss_dimage is None else np.asarray(dloss_dimage, dtype=np.float64),
        float(dose),
        int(threads),
    )


def ilt(
    target: Any,
    kernels: Any,
    weights: Any,
    *,
    defocus_kernels: Any = None,
    defocus_weights: Any = None,
    iterations: int = 15,
    coarsen: int = 4,
    coarse_iterations: int = 200,
    step: float = 0.2,
    pv_weight: float = 1.0,
    tv_weight: float = 0.0,
    binary_weight: float = 0.0,
    band_weight: float = 3.5,
    epe_weight: float = 3.0,
    probe_weight: float = 1e4,
    probe_margin: float = 0.02,
    probe_growth: float = 1.5,
    probe_growth_limit: float = 30.0,
    feature_weight: float = 0.0,
    feature_radius: int = 8,
    steepness: float = 50.0,
    threshold: float = 0.225,
    threads: int = 0,
) -> dict:
    """Pixel inverse lithography: the mask that prints ``target`` over three corners.

    Corners: nominal (``kernels``, dose 1), max (``kernels``, dose 1.02) and min
    (``defocus_kernels``, or ``kernels`` when not given, dose 0.98); kernels as in
    :func:`image_and_gradient`. ``coarse_iterations`` steps on pixels ``coarsen`` times larger
    come first, then ``iterations`` at the target's own. The loss and every default are those of
    ``aerial ilt``
    (docs/optimisation.md). Returns a dict: ``mask`` (binary, as scored), ``mask_continuous``,
    ``print_nominal``, ``print_max``, ``print_min``, ``l2``, ``pvb``, ``epe``, ``history`` (the loss
    terms per step) and ``seconds``.
    """
    if (defocus_kernels is None) != (defocus_weights is None):
        raise ValueError("defocus_kernels and defocus_weights go together")
    return _aerial.ilt(
        np.asarray(target, dtype=np.float64),
        np.asarray(kernels, dtype=np.complex128),
        np.asarray(weights, dtype=np.float64),
        None if defocus_kernels is None else np.asarray(defocus_kernels, dtype=np.complex128),
        None if defocus_weights is None else np.asarray(defocus_weights, dtype=np.float64),
        int(iterations),
        int(coarsen),
        int(coarse_iterations),
        float(step),
        float(pv_weight),
        float(tv_weight),
        float(binary_weight),
        float(band_weight),
        float(epe_weight),
        float(probe_weight),
        float(probe_margin),
        float(probe_growth),
        float(probe_growth_limit),
        float(feature_weight),
        int(feature_radius),
        float(steepness),
        float(threshold),
        int(threads),
    )


def opc(
    polygons: Any,
    kernels: Any,
    weights: Any,
    shape: tuple,
    *,
    pixel: float = 1.0,
    origin: tuple = (0.0, 0.0),
    defocus_kernels: Any = None,
    defocus_weights: Any = None,
    process_window: float = 0.0,
    threshold: float = 0.225,
    dose: float = 1.0,
    iterations: int = 12,
    fragment: float = 60.0,
    corner: float = 30.0,
    line_end: float = 120.0,
    damping: float = 0.5,
    max_step: float = 5.0,
    max_bias: float = 40.0,
    min_width: float = 20.0,
    min_space: float = 20.0,
    search: float = 60.0,
    threads: int = 0,
) -> dict:
    """Model-based OPC of rectilinear polygons, as ``aerial opc`` does.

    ``polygons``: (N, 2) arrays of vertices (x, y) in nm. ``kernels`` and ``weights`` as in
    :func:`image_and_gradient`, for a window of ``shape`` = (ny, nx) pixels of ``pixel`` nm whose
    pixel (0, 0) is at ``origin`` (nm); the window is one period. Each fragment moves along its
    normal by −``damping``·EPE (at most ``max_step`` a step, ``max_bias`` in all), the width and
    space rules kept. With ``process_window`` W > 0 the move is by (1 − W)·EPE_nominal + W·the
    mean EPE of the max corner (dose 1.02) and the min corner (``defocus_kernels``, or
    ``kernels``, dose 0.98). Returns a dict: ``corrected`` (the outlines, (N, 2) arrays),
    ``fragments`` (dicts: polygon, kind, x, y, normal, bias, epe_before, epe), ``history`` (max
    and rms EPE, moved, held per step) and ``seconds``. Every default and rule is in
    docs/optimisation.md.
    """
    if (defocus_kernels is None) != (defocus_weights is None):
        raise ValueError("defocus_kernels and defocus_weights go together")
    ny, nx = (int(v) for v in shape)
    settings = {
        "fragment": float(fragment), "corner": float(corner), "line_end": float(line_end),
        "damping": float(damping), "max_step": float(max_step), "max_bias": float(max_bias),
        "min_width": float(min_width), "min_space": float(min_space), "search": float(search),
        "threshold": float(threshold), "dose": float(dose), "iterations": int(iterations),
        "process_window": float(process_window),
    }
    return _aerial.opc(
        [np.asarray(p, dtype=np.float64) for p in polygons],
        np.asarray(kernels, dtype=np.complex128),
        np.asarray(weights, dtype=np.float64),
        nx,
        ny,
        float(pixel),
        float(origin[0]),
        float(origin[1]),
        None if defocus_kernels is None else np.asarray(defocus_kernels, dtype=np.complex128),
        None if defocus_weights is None else np.asarray(defocus_weights, dtype=np.float64),
        settings,
        int(threads),
    )
