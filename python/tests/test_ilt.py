"""Inverse lithography from Python: the image against numpy's FFTs, the gradient against central
differences, and an optimisation that improves on the drawn mask."""
import numpy as np
import pytest

import aerial


def random_kernels(count, half_m, half_n, seed):
    rng = np.random.default_rng(seed)
    shape = (count, 2 * half_n + 1, 2 * half_m + 1)
    k = rng.uniform(-1, 1, shape) + 1j * rng.uniform(-1, 1, shape)
    return k * 0.05, 1.0 / (1.0 + np.arange(count))


def numpy_image(mask, kernels, weights, dose=1.0):
    """The contest's literal sum: full-size FFTs with the kernels placed at FFT indices."""
    ny, nx = mask.shape
    spectrum = np.fft.fft2(dose * mask) / (nx * ny)
    half_n, half_m = kernels.shape[1] // 2, kernels.shape[2] // 2
    rows = np.arange(-half_n, half_n + 1) % ny
    cols = np.arange(-half_m, half_m + 1) % nx
    image = np.zeros(mask.shape)
    for k, w in zip(kernels, weights):
        field = np.zeros(mask.shape, dtype=complex)
        field[np.ix_(rows, cols)] = k * spectrum[np.ix_(rows, cols)]
        e = np.fft.ifft2(field) * (nx * ny)
        image += w * np.abs(e) ** 2
    return image


def test_image_equals_the_literal_fft_sum():
    kernels, weights = random_kernels(4, 5, 3, 1)
    mask = np.random.default_rng(2).uniform(0, 1, (40, 56))
    intensity, gradient = aerial.image_and_gradient(mask, kernels, weights, dose=0.98)
    want = numpy_image(mask, kernels, weights, 0.98)
    assert gradient is None
    assert np.max(np.abs(intensity - want)) <= 1e-12 * np.max(want)


def test_gradient_equals_central_differences():
    kernels, weights = random_kernels(3, 2, 2, 3)
    rng = np.random.default_rng(4)
    mask = rng.uniform(0, 1, (9, 11))
    w = rng.uniform(0, 1, mask.shape)

    def loss(m):
        i, _ = aerial.image_and_gradient(m, kernels, weights)
        return float(np.sum(w * i * i))

    i, _ = aerial.image_and_gradient(mask, kernels, weights)
    _, grad = aerial.image_and_gradient(mask, kernels, weights, 2 * w * i)
    h = 1e-6
    fd = np.zeros_like(mask)
    for index in np.ndindex(mask.shape):
        up, down = mask.copy(), mask.copy()
        up[index] += h
        down[index] -= h
        fd[index] = (loss(up) - loss(down)) / (2 * h)
    assert np.max(np.abs(fd - grad)) <= 1e-6 * np.max(np.abs(grad))


def test_ilt_improves_on_the_drawn_mask():
    # A band-limited kernel set: the centre orders of a smooth pupil, clear field about 1.
    n = 32
    half = 3
    m, k = np.meshgrid(np.arange(-half, half + 1), np.arange(-half, half + 1))
    pupil = (m**2 + k**2 <= half**2).astype(complex)
    kernels = pupil[None, :, :]
    weights = np.array([1.0])
    target = np.zeros((n, n))
    target[10:16, 8:14] = 1  # a square that prints round and small
    target[:, 22:25] = 1
    drawn = aerial.ilt(target, kernels, weights, iterations=0, coarsen=1)
    result = aerial.ilt(target, kernels, weights, iterations=60, coarsen=1)
    assert result["l2"] < drawn["l2"]
    assert result["mask"].shape == (n, n)
    assert set(np.unique(result["mask"])) <= {0.0, 1.0}
    assert len(result["history"]) == 61
    assert result["history"][-1]["total"] < result["history"][0]["total"]


@pytest.mark.parametrize(
    "call, says",
    [
        (lambda k, w: aerial.image_and_gradient(np.zeros((4, 4)), k, w), "cannot hold"),
        (lambda k, w: aerial.image_and_gradient(np.zeros(16), k, w), "2-D"),
        (lambda k, w: aerial.image_and_gradient(np.zeros((16, 16)), k, w[:1]), "one number"),
        (lambda k, w: aerial.ilt(np.ones((16, 16)), k, w, pv_weight=float("nan")), "weight"),
        (lambda k, w: aerial.ilt(np.ones((16, 16)), k, w, defocus_kernels=k), "together"),
    ],
)
def test_bad_input_is_refused_with_a_reason(call, says):
    kernels, weights = random_kernels(2, 3, 3, 5)
    with pytest.raises(ValueError, match=says):
        call(kernels, weights)


def pupil_kernels(half):
    m, k = np.meshgrid(np.arange(-half, half + 1), np.arange(-half, half + 1))
    return ((m**2 + k**2 <= half**2).astype(complex))[None, :, :], np.array([1.0])


def test_opc_pulls_a_short_line_end_out():
    # A 12 px wide line prints 1.7 px short at both ends at this threshold; OPC grows them back.
    kernels, weights = pupil_kernels(4)
    line = np.array([[26.0, 10.0], [38.0, 10.0], [38.0, 40.0], [26.0, 40.0]])
    opts = dict(threshold=0.6, line_end=20.0)
    result = aerial.opc([line], kernels, weights, (64, 64), threads=2, **opts)
    ends = [f for f in result["fragments"] if f["kind"] == "line-end"]
    assert len(ends) == 2
    for f in ends:
        assert f["epe_before"] < -1.0  # short
        assert abs(f["epe"]) < 0.05 * abs(f["epe_before"])
        assert f["bias"] > 0.0
    assert result["history"][-1]["rms_epe"] < result["history"][0]["rms_epe"]
    assert result["corrected"][0].shape[1] == 2
    # The same on one thread; the process window moves the fragments differently.
    again = aerial.opc([line], kernels, weights, (64, 64), threads=1, **opts)
    assert [f["bias"] for f in again["fragments"]] == [f["bias"] for f in result["fragments"]]
    window = aerial.opc([line], kernels, weights, (64, 64), process_window=1.0, **opts)
    assert [f["bias"] for f in window["fragments"]] != [f["bias"] for f in result["fragments"]]


def test_opc_refuses_bad_polygons_and_weights():
    kernels, weights = pupil_kernels(4)
    with pytest.raises(ValueError, match="finite"):
        aerial.opc([np.array([[0, 0], [5, 0], [5, np.nan], [0, 5]])], kernels, weights, (32, 32))
    with pytest.raises(ValueError, match="N ≥ 4"):
        aerial.opc([np.array([[0, 0], [5, 0], [5, 5]])], kernels, weights, (32, 32))
    square = np.array([[8.0, 8.0], [20.0, 8.0], [20.0, 20.0], [8.0, 20.0]])
    with pytest.raises(ValueError, match="process-window"):
        aerial.opc([square], kernels, weights, (32, 32), process_window=2.0)
