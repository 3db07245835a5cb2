#!/usr/bin/python3
"""Draws docs/images/stack-standing-wave.png: the intensity inside 100 nm of resist (1.70 + 0.02i)
at normal incidence, on bare silicon and on the example's 80 nm BARC, as `aerial image` computes
it (200 depth slices of a clear mask lit by one source point), beside the closed form of a resist
on a substrate. Prints the largest difference from the closed form.

    scripts/standing_wave_figure.py [build/release/tools/aerial]
"""

import json
import pathlib
import subprocess
import sys
import tempfile

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

REPO = pathlib.Path(__file__).resolve().parents[1]
AERIAL = sys.argv[1] if len(sys.argv) > 1 else str(REPO / "build" / "release" / "tools" / "aerial")

SCENE = """[optics]
wavelength = 193.0
na = 1.35
immersion_index = 1.44
polarization = "x"
[source]
shape = "pixels"
file = "centre.csv"
[mask]
period = [200.0, 200.0]
background = 1.0
[image]
size = [4, 4]
[stack]
slices = 200
[[stack.layer]]
material = "resist"
thickness = 100.0
{barc}[stack.substrate]
material = "silicon"
"""
BARC = '[[stack.layer]]\nmaterial = "barc"\nthickness = 80.0\n'


def closed_form(z, n0=1.44, resist=1.70 + 0.02j, substrate=0.883 + 2.778j, d=100.0, lam=193.0):
    """|E(z)|^2 of a unit plane wave at normal incidence in a resist of thickness d."""
    k = 2 * np.pi / lam * resist
    r01 = (n0 - resist) / (n0 + resist)
    t01 = 2 * n0 / (n0 + resist)
    r12 = (resist - substrate) / (resist + substrate)
    e = t01 * (np.exp(1j * k * z) + r12 * np.exp(1j * k * (2 * d - z))) / (
        1 + r01 * r12 * np.exp(2j * k * d))
    return np.abs(e) ** 2


def profile(directory, name, barc):
    """The depths and the intensity at one pixel of `aerial image` on the scene."""
    (directory / f"{name}.toml").write_text(SCENE.format(barc=barc))
    out = directory / name
    subprocess.run([AERIAL, "image", str(directory / f"{name}.toml"), "-o", str(out), "-q"],
                   check=True)
    depths = np.array(json.loads((out / "image.json").read_text())["stack"]["depths"])
    return depths, np.load(out / "intensity.npy")[:, 0, 0]


def main():
    with tempfile.TemporaryDirectory() as tmp:
        directory = pathlib.Path(tmp)
        # One cell at the centre of a fine map: one source point at normal incidence.
        centre = np.zeros((201, 201))
        centre[100, 100] = 1.0
        np.savetxt(directory / "centre.csv", centre, fmt="%g", delimiter=",")
        z, bare = profile(directory, "bare", "")
        zb, barc = profile(directory, "barc", BARC)
    fine = np.linspace(0.0, 100.0, 1001)
    worst = np.abs(bare - closed_form(z)).max()
    print(f"largest difference from the closed form: {worst:.2e} (of a peak {bare.max():.3f})")
    fig, ax = plt.subplots(figsize=(7.5, 4.5), dpi=110)
    ax.plot(fine, closed_form(fine), color="0.6", lw=4, label="closed form, resist on silicon")
    ax.plot(z, bare, color="C0", lw=1.2, label="aerial image, resist on silicon (200 slices)")
    ax.plot(zb, barc, color="C1", lw=1.2, ls="--", label="aerial image, over the 80 nm BARC")
    ax.set_xlabel("depth below the resist's top (nm)")
    ax.set_ylabel("intensity / incident clear field")
    ax.set_title("Standing wave in 100 nm of resist (1.70 + 0.02i), 193 nm, normal incidence\n"
                 f"period λ/(2 n) = {193.0 / (2 * 1.70):.2f} nm; aerial vs closed form: "
                 f"{worst:.1e}", fontsize=10)
    ax.set_xlim(0, 100)
    ax.set_ylim(0, 1.35 * bare.max())
    ax.grid(alpha=0.3)
    ax.legend(loc="upper center", fontsize=8, ncol=2)
    fig.tight_layout()
    target = REPO / "docs" / "images" / "stack-standing-wave.png"
    fig.savefig(target)
    print(target)


if __name__ == "__main__":
    main()
