"""The interpreter lock is released while either model computes: other Python threads run."""

import threading
import time

import numpy as np
import pytest

import aerial


def engine_call():
    table = aerial.InputTable(gridSize=64, rects=[(1.0, 0.0, -6, 6, -30, 30)])
    return lambda: aerial.run(table, reference=True, threads=1)  # about 0.4 s


def image_call():
    scene = aerial.Scene(
        optics={"wavelength": 193.0, "na": 0.93},
        source={"shape": "conventional", "sigma": 0.9},
        mask={"period": [512, 512], "background": 1.0,
              "lines": [{"pitch": 256, "width": 128, "t": 0.0}]},
        image={"pixel": 2},
    )
    return lambda: aerial.image(scene, threads=1)  # about 0.4 s


@pytest.mark.parametrize("make_call", [engine_call, image_call], ids=["run", "image"])
def test_python_threads_run_while_a_model_computes(make_call):
    """While one thread is inside a call, this thread keeps taking time stamps. Were the lock
    held, there would be a gap as long as the call; released, the gaps are the interpreter's
    switch interval (5 ms) at most, plus whatever the scheduler takes."""
    call = make_call()
    start = time.perf_counter()
    call()
    alone = time.perf_counter() - start

    def longest_pause():
        span = {}
        done = threading.Event()

        def work():
            span["start"] = time.perf_counter()
            call()
            span["end"] = time.perf_counter()
            done.set()

        worker = threading.Thread(target=work)
        stamps = []
        worker.start()
        while not done.is_set():
            stamps.append(time.perf_counter())
        worker.join()
        assert span["end"] - span["start"] > 0.5 * alone
        inside = [s for s in stamps if span["start"] <= s <= span["end"]]
        return np.diff([span["start"], *inside, span["end"]]).max()

    # The best of three, against a scheduler that may hold this thread back once on a loaded
    # machine; with the lock held no attempt could pause for less than the call.
    pauses = []
    for _ in range(3):
        pauses.append(longest_pause())
        if pauses[-1] < alone / 3:
            break
    assert min(pauses) < alone / 3, (pauses, alone)


_PLANNER_RACE = r"""
import threading
import numpy as np
import aerial

scene = aerial.Scene(
    optics={"wavelength": 193.0, "na": 0.85},
    source={"shape": "annular", "sigma_in": 0.5, "sigma_out": 0.8},
    mask={"period": [256, 256], "background": 1.0,
          "lines": [{"pitch": 128, "width": 64, "t": 0.0}]},
    image={"pixel": 4},
)
expected = {m: aerial.image(scene, threads=1, method=m, cache=False).intensity
            for m in ("abbe", "socs")}
failures = []

def work(method):
    try:
        for _ in range(ROUNDS):
            got = aerial.image(scene, threads=1, method=method, cache=False).intensity
            if not np.array_equal(got, expected[method]):
                failures.append(method + ": image changed")
    except Exception as e:  # noqa: BLE001 - reported below
        failures.append(f"{method}: {e}")

threads = [threading.Thread(target=work, args=(m,)) for m in ("abbe", "socs")]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(aerial._aerial._fft_planner_overlaps(), failures)
"""


def test_abbe_and_socs_in_two_threads_never_plan_at_once():
    """FFTW's planner is not re-entrant; Abbe and SOCS imaging plan on different paths while the
    interpreter lock is released. Every holder of the planner lock keeps it 5 ms here
    (AERIAL_TEST_PLANNER_HOLD_MS), so a path with a lock of its own would be caught inside the
    planner beside the other (with the two locks of before: 11 overlaps in these 6 rounds);
    the images must also stay those of a thread alone."""
    import os
    import subprocess
    import sys

    env = dict(os.environ, AERIAL_TEST_PLANNER_HOLD_MS="5")
    out = subprocess.run([sys.executable, "-c", _PLANNER_RACE.replace("ROUNDS", "6")], env=env,
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "0 []"
