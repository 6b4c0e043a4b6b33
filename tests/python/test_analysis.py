"""The analysis operations as numpy values, and reads from several threads."""

import os
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import quorbin
from conftest import adsc_bytes, sample_files


def histogram_of(cells):
    """Magnitude classes of the low 16 bits read as signed."""
    signed = (cells & 0xFFFF).astype(np.uint16).view(np.int16).astype(np.int64)
    expected = np.zeros(17, dtype=np.int64)
    expected[0] = np.count_nonzero(signed == 0)
    expected[16] = np.count_nonzero(signed < 0)
    positive = signed[signed > 0]
    bits = np.floor(np.log2(positive)).astype(int)
    for b in range(15):
        expected[b + 1] = np.count_nonzero(bits == b)
    return expected


def test_histogram_counts_every_magnitude_class(write):
    # One pixel per class boundary, both sides, plus the sign bit.
    values = [0, 1, 2, 3, 4, 255, 256, 16383, 16384, 32767, 32768, 65535]
    width, height = 4, 3
    image = quorbin.read(write("h.img", adsc_bytes(values, width=width, height=height)))
    bins = image.histogram()
    assert bins.shape == (17,)
    np.testing.assert_array_equal(bins, histogram_of(np.array(values)))
    assert bins.sum() == width * height


def test_radial_profile_is_the_ring_means(write):
    width, height, n = 40, 30, 5
    rng = np.random.default_rng(7)
    values = rng.integers(0, 60000, size=width * height)
    image = quorbin.read(write("r.img", adsc_bytes(values.tolist(), width=width, height=height)))
    profile = image.radial(n)
    assert profile.dtype == np.float32 and profile.shape == (n + 1,)
    y, x = np.mgrid[0:height, 0:width]
    distance = np.sqrt((y - height * 0.5) ** 2 + (x - width * 0.5) ** 2).astype(np.float32)
    bins = np.minimum((distance / np.float32(width * 0.5 / n)).astype(int), n).reshape(-1)
    expected = [values[bins == k].mean() if np.any(bins == k) else 0.0 for k in range(n + 1)]
    np.testing.assert_allclose(profile, expected, rtol=1e-5)
    with pytest.raises(quorbin.QuorbinValueError, match="radial: bad number of bins"):
        image.radial(0)


def test_gain_of_a_photon_noise_image(write):
    # Counts = gain x Poisson photons on a flat field: variance / mean = gain.
    rng = np.random.default_rng(3)
    width, height, true_gain = 200, 160, 2.0
    counts = (true_gain * rng.poisson(400.0, size=width * height)).astype(int)
    image = quorbin.read(write("g.img", adsc_bytes(counts.tolist(), width=width, height=height)))
    gain = image.gain()
    assert isinstance(gain, float)
    # The estimate is the smallest ratio over many areas: somewhat below the gain.
    assert 1.0 < gain < 2.2


def test_auto_mask_reports_a_missing_beam_stop(write):
    values = [500] * (64 * 64)
    image = quorbin.read(write("flat.img", adsc_bytes(values, width=64, height=64)))
    with pytest.raises(quorbin.QuorbinValueError) as failure:
        image.auto_mask(200, 200)
    assert str(failure.value) == "autoMask: no good beam centre coordinates"


def test_auto_mask_finds_a_beam_stop_shadow(write):
    # A bright frame with a dark disc of radius 8 around (40, 30).
    width, height = 96, 80
    y, x = np.mgrid[0:height, 0:width]
    rng = np.random.default_rng(5)
    frame = 1000 + rng.integers(0, 20, size=(height, width))
    frame[(x - 40) ** 2 + (y - 30) ** 2 <= 64] = 5
    image = quorbin.read(write("stop.img", adsc_bytes(frame.reshape(-1).tolist(), width=width, height=height)))
    mask = image.auto_mask(40, 30)
    assert isinstance(mask, str)
    assert mask.startswith("-circlemask ")
    cx, cy, r = mask.split()[1:4]
    assert abs(int(cx) - 40) <= 2 and abs(int(cy) - 30) <= 2 and 5 < float(r) < 12


SAMPLES = sample_files()


@pytest.mark.skipif(not SAMPLES, reason="sample folder absent")
def test_reads_from_several_threads_match_one_thread():
    def outcome(path):
        try:
            image = quorbin.read(path)
        except quorbin.QuorbinError as error:
            return type(error).__name__, str(error)
        data = image.data
        return image.header, data.shape, int(data.sum(dtype=np.uint64)), int(data[::7, ::5].sum(dtype=np.uint64))

    expected = [outcome(p) for p in SAMPLES]
    work = SAMPLES * 3
    with ThreadPoolExecutor(max_workers=4) as pool:
        seen = list(pool.map(outcome, work))
    assert seen == expected * 3
