# Type stubs of the compiled module; the public names are those of the package `aerial`.
from typing import Any

import numpy as np

RECT_DTYPE: np.dtype
LARGEST_GRID_SIZE: int
LARGEST_RECT_COUNT: int
RECTANGLES_IN_FILE: int

class FileError(OSError): ...

class EngineResult:
    @property
    def grid_size(self) -> int: ...
    @property
    def edges_clamped(self) -> int: ...
    @property
    def table(self) -> dict[str, Any]: ...
    @property
    def spectrum(self) -> np.ndarray: ...
    @property
    def intensity(self) -> np.ndarray: ...
    @property
    def amplitude(self) -> np.ndarray: ...
    @property
    def phase(self) -> np.ndarray: ...
    @property
    def nan_counts(self) -> tuple[int, int, int]: ...
    def write_tables(self, directory: str) -> None: ...

def read_engine_table(path: str) -> dict[str, Any]: ...
def engine_table_text(table: Any, title: str = "") -> bytes: ...
def run_engine(table: Any, reference: bool = False, threads: int = 0) -> EngineResult: ...
def pupil_radius(table: Any) -> float: ...

class MetricsError(ValueError): ...
class SceneError(ValueError): ...
class SceneFileError(FileError, SceneError): ...

def read_result_table(path: str) -> dict[str, Any]: ...
def _fft_planner_overlaps() -> int: ...
def read_scene_text(path: str) -> bytes: ...
def sweep_parameters() -> list[str]: ...

SWEEP_MAX_RUNS: int

def run_sweep(
    input: str,
    text: str | bytes,
    scene: SceneHandle | None,
    params: list[str],
    values: list[str],
    jobs: int,
    output: str,
    cut: str,
    threshold: float | None,
    feature: str,
    interp: str,
    at: float | None,
    max_runs: int,
    keep_tables: bool,
    measure_doubles: bool,
) -> dict[str, Any]: ...
def window_study(
    path: str,
    target: float | None,
    tolerance: str,
    el: str | None,
    dof: float | None,
    focus_column: str,
    dose_column: str,
    cd_column: str,
    fit_degree: int,
    meef: str,
    output: str,
) -> str: ...
def measure_profile(
    values: np.ndarray,
    axis: np.ndarray,
    cut: str,
    threshold: float,
    feature: str,
    interp: str,
    near: float | None,
    must_contain: bool,
    pupil_radius: float | None,
    label: str,
    require_feature: bool = True,
    grid: tuple[float, float, float, float] | None = None,
) -> tuple[str, str]: ...
def measure_contact(
    values: np.ndarray,
    axis: np.ndarray,
    x: float,
    y: float,
    threshold: float,
    feature: str,
    interp: str,
    pupil_radius: float | None,
    y_axis: np.ndarray | None = None,
) -> dict[str, Any]: ...
def exact_number(value: float) -> str: ...
def pupil_radius_beside(table_path: str) -> float | None: ...

class SceneHandle:
    @property
    def warnings(self) -> list[str]: ...
    @property
    def name(self) -> str: ...
    @property
    def set_count(self) -> int: ...
    @property
    def text(self) -> str: ...
    def description(self) -> str: ...
    def with_values(self, values: Any) -> SceneHandle: ...
    def to_dict(self) -> dict[str, Any]: ...
    @property
    def source_points(self) -> tuple[np.ndarray, np.ndarray]: ...

def scene_of_text(text: str, name: str, base_directory: str, values: Any) -> SceneHandle: ...
def scene_of_dict(data: dict[str, Any], base_directory: str) -> SceneHandle: ...
def engine_scene_text(path: str) -> tuple[str, list[str]]: ...

class ImageHandle:
    @property
    def intensity(self) -> np.ndarray: ...
    @property
    def x(self) -> np.ndarray: ...
    @property
    def y(self) -> np.ndarray: ...
    @property
    def resist(self) -> np.ndarray | None: ...
    @property
    def contour(self) -> list[tuple[np.ndarray, bool]]: ...
    @property
    def resist_parameters(self) -> dict[str, float] | None: ...
    @property
    def method_note(self) -> str: ...
    def description(self) -> str: ...
    def write(self, directory: str) -> None: ...

def compute_image(
    scene: SceneHandle,
    threads: int = 0,
    method: str = "abbe",
    kernels: int = 0,
    energy: float | None = None,
    cache: str | None = None,
    kernel_source: str = "mask",
) -> ImageHandle: ...

def image_and_gradient(
    mask: np.ndarray,
    kernels: np.ndarray,
    weights: np.ndarray,
    dloss_dimage: np.ndarray | None,
    dose: float,
    threads: int,
) -> tuple[np.ndarray, np.ndarray | None]: ...
def ilt(
    target: np.ndarray,
    kernels: np.ndarray,
    weights: np.ndarray,
    defocus_kernels: np.ndarray | None,
    defocus_weights: np.ndarray | None,
    iterations: int,
    coarsen: int,
    coarse_iterations: int,
    step: float,
    pv_weight: float,
    tv_weight: float,
    binary_weight: float,
    band_weight: float,
    epe_weight: float,
    probe_weight: float,
    probe_margin: float,
    probe_growth: float,
    probe_growth_limit: float,
    feature_weight: float,
    feature_radius: int,
    steepness: float,
    threshold: float,
    threads: int,
) -> dict: ...

def opc(
    polygons: object,
    kernels: np.ndarray,
    weights: np.ndarray,
    nx: int,
    ny: int,
    pixel: float,
    x0: float,
    y0: float,
    defocus_kernels: np.ndarray | None,
    defocus_weights: np.ndarray | None,
    settings: dict,
    threads: int,
) -> dict: ...
