#!/usr/bin/python3
"""A 1:1 grating of 80 nm lines (160 nm pitch) at 193 nm, NA 0.93, imaged by both models:
the engine's fixed model (13 source points snapped to the field's frequency grid, paraxial
defocus) and the physical model (the source sampled where it is, exact defocus).

Draws four panels into one picture: the two images' profiles across the lines, contrast
against sigma for both models, and the Bossung curves (CD against defocus at five doses) of
each model.

    PYTHONPATH=build/python/python /usr/bin/python3 examples/python/grating.py -o grating.png
"""

import argparse
import sys

import matplotlib

matplotlib.use("Agg")  # files only, no display
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import aerial  # noqa: E402

PITCH = 160.0  # nm
WIDTH = 80.0  # nm, the dark line
SAMPLE = 10.0  # nm, the engine's sample spacing
THRESHOLD = 0.3


def engine_grating(sigma=0.7):
    """The grating for the engine: N = 128 samples of 10 nm, eight periods; the clear spaces
    are the rectangles (t = 1), so the dark lines sit at x = 0 and every 160 nm."""
    n = 128
    period = int(PITCH / SAMPLE)
    space = int((PITCH - WIDTH) / SAMPLE)
    # Spaces from 40 to 120 nm (4 to 12 samples) and their repetitions across the field.
    starts = [int(WIDTH / 2 / SAMPLE) + k * period - n // 2 for k in range(n // period)]
    rects = [(1.0, 0.0, s, s + space, -n // 2, n // 2) for s in starts]
    return aerial.InputTable(gridSize=n, pitch=SAMPLE, wavelength=193.0, na=0.93, sigma=sigma,
                             rects=rects)


def physical_grating(sigma=0.7):
    """The same grating as a scene: one period, a dark line of width 80 nm on a clear
    background, sampled at 4 nm."""
    return aerial.Scene(
        optics={"wavelength": 193.0, "na": 0.93},
        source={"shape": "conventional", "sigma": sigma},
        mask={"period": [PITCH, PITCH], "background": 1.0,
              "lines": [{"pitch": PITCH, "width": WIDTH, "t": 0.0}]},
        image={"pixel": 4.0},
    )


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-o", "--output", default="grating.png", help="the picture (PNG)")
    args = parser.parse_args(argv)

    table, scene = engine_grating(), physical_grating()
    engine, physical = aerial.run(table), aerial.image(scene)

    sigmas = [round(0.05 * k, 2) for k in range(1, 21)]
    by_sigma = {
        "engine (13 snapped points)": aerial.sweep(
            table, {"sigma": sigmas}, cut="y=0", threshold=THRESHOLD, frame=False),
        "physical (Abbe, exact)": aerial.sweep(
            scene, {"source.sigma": sigmas}, cut="y=0", threshold=THRESHOLD, frame=False),
    }
    defocus = [float(d) for d in range(-200, 201, 25)]
    doses = [0.8, 0.9, 1.0, 1.1, 1.25]
    bossung = {
        "engine": aerial.sweep(table, {"defocus": defocus, "dose": doses}, cut="y=0",
                               threshold=THRESHOLD, frame=False),
        "physical": aerial.sweep(scene, {"optics.defocus": defocus, "dose": doses},
                                 cut="y=0", threshold=THRESHOLD, frame=False),
    }

    fig, axes = plt.subplots(2, 2, figsize=(11, 8.5))
    ax = axes[0, 0]
    row = engine.intensity[list(engine.y).index(0.0)]
    ax.plot(engine.x, row, label="engine", drawstyle="steps-mid")
    prow = physical.intensity[list(physical.y).index(0.0)]
    xs = np.concatenate([physical.x + k * PITCH for k in (-1, 0, 1)])
    ax.plot(xs, np.tile(prow, 3), label="physical")
    ax.axhline(THRESHOLD, color="grey", lw=0.8, ls=":")
    ax.set_xlim(-240, 240)
    ax.set_xlabel("x (nm)")
    ax.set_ylabel("intensity")
    ax.set_title("profile across the lines, sigma 0.7")
    ax.legend()

    ax = axes[0, 1]
    for label, s in by_sigma.items():
        column = "sigma" if "sigma" in s.dtype.names else "source.sigma"
        ax.plot(s[column], s["contrast"], marker="o", ms=3, label=label)
    ax.set_xlabel("sigma")
    ax.set_ylabel("contrast")
    ax.set_title("contrast against sigma")
    ax.legend()

    for ax, (label, s) in zip(axes[1], bossung.items()):
        column = "defocus" if label == "engine" else "optics.defocus"
        for dose in doses:
            pick = s[s["dose"] == dose]
            ax.plot(pick[column], pick["cd"], marker=".", label=f"dose {dose:g}")
        ax.set_xlabel("defocus (nm)")
        ax.set_ylabel(f"CD at threshold {THRESHOLD:g} / dose (nm)")
        ax.set_title(f"Bossung, {label} model")
        ax.legend(fontsize=8)
    fig.suptitle("80 nm lines, 160 nm pitch, 193 nm, NA 0.93")
    fig.tight_layout()
    fig.savefig(args.output, dpi=90)

    s = by_sigma["engine (13 snapped points)"]
    p = by_sigma["physical (Abbe, exact)"]
    k = sigmas.index(0.7)
    print(f"{args.output}: contrast at sigma 0.7: engine {s['contrast'][k]:.3f}, "
          f"physical {p['contrast'][k]:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
