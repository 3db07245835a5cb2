"""Full-chip tiles as tasks on a Dask cluster (Debian's ``python3-distributed``).

Each tile is one task that runs ``aerial fullchip ... --only-tile I`` (an argument list, never a
shell): the command computes the tile and keeps it in ``DIR/tiles/`` by replacing the file in one
step, or does nothing when the tile is already kept. Once every task is done the client stitches
(``--stitch-only``). So:

- a rerun submits only the tiles that are missing;
- a worker that dies mid-tile loses nothing: the scheduler gives its tasks to another worker, and
  since a tile's bits do not depend on where or how often it is computed, the stitched result is
  that of an undisturbed run (a tile process orphaned by a killed worker finishes or not; its
  file appears whole or not at all).

The workers must see ``DIR`` and the inputs at the same paths as the client (a shared file
system) and have the ``aerial`` command at the path given; each tile runs in the client's working
directory. This file needs only the standard library and ``distributed``: the ``aerial`` command
runs it as a script for ``aerial fullchip --scheduler tcp://HOST:PORT``::

    /usr/bin/python3 aerial-fullchip-dask.py --command /path/to/aerial --scheduler ADDR -- ARGS...

where ARGS are the fullchip command's own (layout, --layer, --scene/--kernels, -o DIR, ...).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
from typing import Any, Callable, Dict, List, Optional, Sequence


class FullchipError(RuntimeError):
    """A step of a full-chip run that failed; the message is the command's."""

    def __init__(self, message: str, status: int = 1) -> None:
        super().__init__(message)
        self.status = status


def _command_error(done: subprocess.CompletedProcess, what: str) -> FullchipError:
    text = (done.stderr or "").strip()
    lines = [line for line in text.splitlines() if line.strip()]
    reason = lines[-1] if lines else f"exit status {done.returncode}"
    if reason.startswith("aerial: "):
        reason = reason[len("aerial: "):]
    return FullchipError(f"{what}: {reason}", done.returncode if done.returncode > 0 else 1)


def _run(argv: Sequence[str], cwd: Optional[str]) -> subprocess.CompletedProcess:
    try:
        return subprocess.run(list(argv), capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, cwd=cwd)
    except OSError as e:
        raise FullchipError(f"cannot start {argv[0]}: {e.strerror}", 2) from None


def tile_plan(command: str, args: Sequence[str], cwd: Optional[str] = None) -> Dict[str, Any]:
    """The plan of the run (``aerial fullchip ARGS --plan``): tile count, core, halo, digest..."""
    done = _run([command, "fullchip", *args, "--plan", "-q"], cwd)
    if done.returncode != 0:
        raise _command_error(done, "aerial fullchip --plan")
    return json.loads(done.stdout)


def kept_tiles(out: str, plan: Dict[str, Any]) -> List[int]:
    """The tiles already kept in ``out`` for this plan (by their files; the command checks each
    file's digest again before trusting it)."""
    digest = str(plan.get("digest", ""))
    if not digest:
        return []
    folder = os.path.join(out, "tiles", digest[:16])
    return [i for i in range(int(plan["tiles"]))
            if os.path.isfile(os.path.join(folder, f"tile-{i}.bin"))]


def compute_tile(command: str, args: Sequence[str], index: int, threads: int,
                 cwd: Optional[str]) -> Dict[str, Any]:
    """One task: tile ``index`` computed and kept by the command; its time and where it ran."""
    import socket

    start = time.monotonic()
    argv = [command, "fullchip", *args, "--only-tile", str(index), "--threads", str(threads),
            "-q"]
    try:
        done = subprocess.run(argv, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                              cwd=cwd)
    except OSError as e:
        raise FullchipError(f"tile {index}: cannot start {command} on {socket.gethostname()}: "
                            f"{e.strerror}") from None
    if done.returncode != 0:
        raise _command_error(done, f"tile {index}")
    return {"tile": index, "seconds": time.monotonic() - start, "host": socket.gethostname(),
            "pid": os.getpid()}


def stitch(command: str, args: Sequence[str], cwd: Optional[str] = None) -> str:
    """``aerial fullchip ARGS --stitch-only``: its line on stdout."""
    done = _run([command, "fullchip", *args, "--stitch-only", "-q"], cwd)
    if done.returncode != 0:
        raise _command_error(done, "aerial fullchip --stitch-only")
    return done.stdout.strip()


def _by_value() -> None:
    """Tasks travel by value: the workers need not import this module (nor aerial)."""
    try:
        import cloudpickle
    except ImportError:
        return
    module = sys.modules.get(__name__)
    if module is not None and __name__ != "__main__":
        try:
            cloudpickle.register_pickle_by_value(module)
        except (ValueError, AttributeError):
            pass


def run_on_cluster(client: Any, command: str, args: Sequence[str], out: str, *,
                   threads: int = 1, cwd: Optional[str] = None, retries: int = 2,
                   progress: Optional[Callable[[int, int, float], None]] = None) -> Dict[str, Any]:
    """Runs the plan's missing tiles as tasks on ``client`` (a ``distributed.Client``), then
    stitches. ``threads`` is each tile's thread count. Returns the figures of the run: tiles,
    computed, kept, workers, tile_seconds, tiles_per_second, stitch_seconds, the stitch's line,
    and the tasks' times and hosts."""
    from distributed import as_completed

    _by_value()
    cwd = os.path.abspath(cwd or os.getcwd())
    out_abs = os.path.join(cwd, out)
    plan = tile_plan(command, args, cwd)
    count = int(plan["tiles"])
    kept = set(kept_tiles(out_abs, plan))
    todo = [i for i in range(count) if i not in kept]
    workers = len(client.scheduler_info().get("workers", {}))
    start = time.monotonic()
    tasks: List[Dict[str, Any]] = []
    if todo:
        run = os.urandom(6).hex()  # keys of this run's tasks: "aerial-tile-I-RUN"
        futures = [client.submit(compute_tile, command, list(args), i, int(threads), cwd,
                                 retries=retries, key=f"aerial-tile-{i}-{run}")
                   for i in todo]
        try:
            for future in as_completed(futures):
                tasks.append(future.result())
                if progress is not None:
                    progress(len(tasks), len(todo), time.monotonic() - start)
        finally:
            client.cancel(futures)
    tile_seconds = time.monotonic() - start
    stitched = time.monotonic()
    line = stitch(command, args, cwd)
    stitch_seconds = time.monotonic() - stitched
    tasks.sort(key=lambda t: t["tile"])
    return {
        "tiles": count,
        "computed": len(todo),
        "kept": len(kept),
        "workers": workers,
        "threads_per_tile": int(threads),
        "tile_seconds": tile_seconds,
        "tiles_per_second": len(todo) / tile_seconds if todo and tile_seconds > 0 else 0.0,
        "stitch_seconds": stitch_seconds,
        "stitch": line,
        "tasks": tasks,
        "plan": plan,
    }


def _output_of(args: Sequence[str]) -> str:
    for k, a in enumerate(args):
        if a in ("-o", "--output") and k + 1 < len(args):
            return args[k + 1]
        for prefix in ("--output=", "-o="):
            if a.startswith(prefix):
                return a[len(prefix):]
    raise FullchipError("no -o DIR among the fullchip arguments", 2)


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="aerial fullchip --scheduler",
        description="Runs aerial fullchip's tiles as tasks on a Dask scheduler, then stitches.")
    parser.add_argument("--command", required=True, help="the aerial command (its path on every "
                        "worker)")
    parser.add_argument("--scheduler", required=True, help="the scheduler, tcp://HOST:PORT")
    parser.add_argument("--threads-per-tile", type=int, default=1, help="threads of each tile")
    parser.add_argument("--timeout", type=float, default=None, help="seconds to reach the "
                        "scheduler (default: Dask's distributed.comm.timeouts.connect, 30 s)")
    parser.add_argument("-q", "--quiet", action="store_true", help="no progress on stderr")
    parser.add_argument("args", nargs=argparse.REMAINDER, help="-- and the fullchip arguments")
    o = parser.parse_args(argv)
    args = o.args[1:] if o.args[:1] == ["--"] else o.args
    try:
        from distributed import Client
    except ImportError:
        print("aerial: --scheduler needs Dask distributed (the Debian package python3-distributed)",
              file=sys.stderr)
        return 2
    try:
        out = _output_of(args)
        try:
            client = Client(o.scheduler, **({} if o.timeout is None else {"timeout": o.timeout}))
        except (OSError, TimeoutError) as e:
            raise FullchipError(f"--scheduler {o.scheduler}: cannot reach it ({e})", 2) from None

        def show(done: int, total: int, seconds: float) -> None:
            # About ten lines for a run, as the command's own progress.
            if not o.quiet and (done % max(1, total // 10) == 0 or done == total):
                print(f"aerial fullchip: tile {done}/{total}  {seconds:.1f} s", file=sys.stderr)

        with client:
            figures = run_on_cluster(client, o.command, args, out,
                                     threads=o.threads_per_tile, progress=show)
    except FullchipError as e:
        print(f"aerial: {e}", file=sys.stderr)
        return e.status
    print(f"{figures['tiles']} tiles ({figures['computed']} computed, {figures['kept']} kept) on "
          f"{figures['workers']} workers in {figures['tile_seconds']:.2f} s, "
          f"{figures['tiles_per_second']:.3g} tiles/s; stitched in "
          f"{figures['stitch_seconds']:.2f} s: {figures['stitch']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
