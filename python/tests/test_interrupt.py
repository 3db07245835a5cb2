"""Ctrl-C stops a long call: a real SIGINT from a timer thread, delivered while the core works,
raises KeyboardInterrupt within a fraction of a second instead of when the call ends."""

import subprocess
import sys
import textwrap

import pytest

# Each call alone takes 5-15 s on one core (a 2048 x 2048 image of an annular source); the
# signal comes after 0.3 s. Run in a child so that a signal arriving late cannot hit pytest.
CHILD = textwrap.dedent("""
    import os, signal, sys, threading, time
    import numpy as np
    import aerial

    scene = aerial.Scene(
        optics={"wavelength": 193.0, "na": 0.93},
        source={"shape": "annular", "sigma_in": 0.5, "sigma_out": 0.8},
        mask={"period": [4096, 4096], "background": 1.0,
              "holes": [{"pitch": [256, 256], "size": [100, 100], "t": 0.0}]},
        image={"pixel": 2},
    )
    rng = np.random.default_rng(1)
    kernels = (rng.uniform(-1, 1, (24, 69, 69)) + 1j * rng.uniform(-1, 1, (24, 69, 69))) * 0.05
    weights = 1.0 / (1.0 + np.arange(24))
    target = np.zeros((2048, 2048))
    target[700:1300, 900:1100] = 1.0
    # The literal reference of the engine's formulas: about 3 s for 1000 rectangles on 128².
    corners = np.sort(rng.uniform(-60, 60, (1000, 2, 2)).round(2), axis=2)
    table = aerial.InputTable(gridSize=128, rects=[(1.0, 0.0, *x, *y) for x, y in corners])
    calls = {
        "image": lambda: aerial.image(scene, threads=1),
        "image-threads": lambda: aerial.image(scene, threads=4),
        "socs": lambda: aerial.image(scene, method="socs", cache=False, threads=2),
        "sweep": lambda: aerial.sweep(scene, {"optics.defocus": [0, 50, 100]}, cut="y=0",
                                      threshold=0.3, threads=3),
        "ilt": lambda: aerial.ilt(target, kernels, weights, iterations=400,
                                  coarse_iterations=0, threads=2),
        "reference": lambda: aerial.run(table, reference=True),
    }
    call = calls[sys.argv[1]]
    threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
    start = time.monotonic()
    try:
        call()
        print("finished", time.monotonic() - start)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic() - start)
    # The module is still usable after the interruption.
    small = aerial.Scene(mask={"period": [256, 256], "background": 1.0}, image={"pixel": 8})
    print("then", aerial.image(small).intensity.shape)
""")


@pytest.mark.parametrize("call", ["image", "image-threads", "socs", "sweep", "ilt", "reference"])
def test_a_sigint_interrupts_a_long_call(call):
    done = subprocess.run([sys.executable, "-c", CHILD, call], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.split("\n")
    what, seconds = lines[0].split()
    assert what == "interrupted", done.stdout
    # Delivered at the next block, not at the end of the call (seconds to tens of seconds); the
    # margin holds a block of the ILT on a loaded two-core machine (1.84 s measured at load 40).
    # The reference run takes about 3.3 s whole, so its margin stays below that.
    margin = 1.5 if call == "reference" else 2.7
    assert float(seconds) < 0.3 + margin, done.stdout
    assert lines[1] == "then (32, 32)"
