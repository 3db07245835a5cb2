"""``aerial.fullchip``: a whole layout imaged in tiles by the ``aerial fullchip`` command, on this
machine or with the tiles as tasks on a Dask cluster (fullchip_dask.py)."""

from __future__ import annotations

import json
import os
import pathlib
import shutil
import time
from typing import Any, Dict, Optional, Sequence, Union

from .fullchip_dask import (FullchipError, _command_error, _run, kept_tiles, run_on_cluster,
                            tile_plan)

PathLike = Union[str, "os.PathLike[str]"]

__all__ = ["FullchipError", "fullchip", "fullchip_command", "fullchip_arguments"]


def fullchip_command() -> str:
    """The ``aerial`` command the tiles run: ``$AERIAL_COMMAND``, else the build tree's beside
    this package (``BUILD/python/aerial`` → ``BUILD/tools/aerial``), else ``aerial`` in PATH."""
    given = os.environ.get("AERIAL_COMMAND")
    if given:
        return given
    here = pathlib.Path(__file__).resolve().parent
    built = here.parent.parent / "tools" / "aerial"
    if built.is_file() and os.access(built, os.X_OK):
        return str(built)
    found = shutil.which("aerial")
    if found:
        return found
    raise FullchipError("the aerial command is not found: set AERIAL_COMMAND or put it in PATH",
                        2)


def _nm(value: Any) -> str:
    return repr(float(value))


def fullchip_arguments(layout: PathLike, *, layer: str, out: PathLike,
                       scene: Optional[PathLike] = None, kernels: Optional[PathLike] = None,
                       tile: Optional[float] = None, window: Optional[Sequence[float]] = None,
                       pixel: Optional[float] = None, cell: Optional[str] = None,
                       ambit: Optional[float] = None,
                       options: Optional[Sequence[str]] = None) -> list:
    """The fullchip command's arguments for these values (paths made absolute, so a worker in
    another directory reads the same files)."""
    if (scene is None) == (kernels is None):
        raise ValueError("fullchip takes scene= or kernels= (one of them)")
    args = [os.path.abspath(os.fspath(layout)), "--layer", str(layer),
            "-o", os.path.abspath(os.fspath(out))]
    if scene is not None:
        args += ["--scene", os.path.abspath(os.fspath(scene))]
    else:
        args += ["--kernels", os.path.abspath(os.fspath(kernels))]
    if tile is not None:
        args += ["--tile", _nm(tile)]
    if window is not None:
        corners = [float(v) for v in window]
        if len(corners) != 4:
            raise ValueError("window is (x1, y1, x2, y2) in nm")
        args += ["--window", ",".join(_nm(v) for v in corners)]
    if pixel is not None:
        args += ["--pixel", _nm(pixel)]
    if cell is not None:
        args += ["--cell", str(cell)]
    if ambit is not None:
        args += ["--ambit", _nm(ambit)]
    args += [str(a) for a in (options or ())]
    return args


def fullchip(layout: PathLike, *, layer: str, out: PathLike, scene: Optional[PathLike] = None,
             kernels: Optional[PathLike] = None, tile: Optional[float] = None,
             window: Optional[Sequence[float]] = None, pixel: Optional[float] = None,
             cell: Optional[str] = None, ambit: Optional[float] = None,
             options: Optional[Sequence[str]] = None, client: Any = None,
             threads: Optional[int] = None, command: Optional[str] = None) -> Dict[str, Any]:
    """Images ``layout``'s ``layer`` ("L/D") in tiles with a halo and stitches the result into
    ``out`` (intensity.npy, contours.gds, hotspots.csv, hotspots.lyrdb, overview.png,
    summary.json), as ``aerial fullchip`` does (docs/fullchip.md).

    ``tile`` is a tile's core side, ``window`` (x1, y1, x2, y2) the region, ``pixel`` the pixel,
    all in nm; ``options`` more of the command's arguments (e.g. ``["--min-width", "40"]``).
    Tiles already kept in ``out`` are not computed again.

    Without ``client`` the command runs here on ``threads`` threads (default every core). With a
    ``distributed.Client`` (or a scheduler address, "tcp://HOST:PORT"), every missing tile is a
    task on the cluster, each on ``threads`` threads (default 1); a killed worker's tiles are
    redone elsewhere and the result is the same bits. The workers must see the files at the
    same paths.

    Returns the summary (summary.json) with ``"run"``: tiles, computed, kept, workers,
    tile_seconds, tiles_per_second. Raises :class:`FullchipError` with the command's message.
    """
    command = command or fullchip_command()
    args = fullchip_arguments(layout, layer=layer, out=out, scene=scene, kernels=kernels,
                              tile=tile, window=window, pixel=pixel, cell=cell, ambit=ambit,
                              options=options)
    out_dir = args[args.index("-o") + 1]
    if client is None:
        figures = _run_here(command, args, out_dir, threads)
    else:
        own = None
        if isinstance(client, str):
            from distributed import Client

            client = own = Client(client, timeout=30)
        try:
            figures = run_on_cluster(client, command, args, out_dir,
                                     threads=int(threads or 1))
        finally:
            if own is not None:
                own.close()
    with open(os.path.join(out_dir, "summary.json")) as f:
        summary = json.load(f)
    summary["run"] = {k: v for k, v in figures.items() if k not in ("plan",)}
    return summary


def _run_here(command: str, args: list, out: str, threads: Optional[int]) -> Dict[str, Any]:
    plan = tile_plan(command, args)
    kept = len(kept_tiles(out, plan))
    extra = ["--threads", str(int(threads))] if threads else []
    start = time.monotonic()
    done = _run([command, "fullchip", *args, *extra, "-q"], None)
    seconds = time.monotonic() - start
    if done.returncode != 0:
        raise _command_error(done, "aerial fullchip")
    count = int(plan["tiles"])
    return {"tiles": count, "computed": count - kept, "kept": kept, "workers": 1,
            "tile_seconds": seconds,
            "tiles_per_second": (count - kept) / seconds if seconds > 0 else 0.0,
            "stitch": done.stdout.strip()}
