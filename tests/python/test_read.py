"""quorbin.read: headers and pixels equal to the C++ library's, arrays without
copies, errors as exceptions and nothing on standard output."""

import errno
import gc
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import quorbin
from conftest import adsc_bytes, sample_files

SAMPLES = sample_files()
needs_samples = pytest.mark.skipif(not SAMPLES, reason="sample folder absent")


def summary_lines(h):
    """The command's eleven summary lines, built from a Python header. The
    command prints the record's single-precision values in full: the widened
    values round back to exactly those floats."""
    f = np.float32
    return [
        "Image type : %s" % h.format,
        "Collection date : %s" % h.date,
        "Exposure time : %f s" % f(h.exposure_time),
        "Detector S/N : %s" % h.serial_number,
        "Wavelength : %f Ang" % f(h.wavelength),
        "Beam center : (%f mm,%f mm)" % tuple(map(f, h.beam_center)),
        "Distance to detector : %f mm" % f(h.distance),
        "Image Size : (%d px, %d px)" % h.size,
        "Pixel Size : (%f mm, %f mm)" % tuple(map(f, h.pixel_size)),
        "Oscillation (%s) : %f -> %f deg" % (h.osc_axis, f(h.osc_start), f(h.osc_end)),
        "Two Theta value: %f deg" % f(h.two_theta),
    ]


def digest(data):
    """The C++ helper's figures for an array: sum and weighted sum mod 2**64."""
    cells = data.reshape(-1).astype(np.uint64)
    weights = np.arange(1, cells.size + 1, dtype=np.uint64)
    with np.errstate(over="ignore"):
        return int(cells.sum(dtype=np.uint64)), int((cells * weights).sum(dtype=np.uint64))


def small_adsc(write, name="small.img", width=6, height=4, **options):
    pixels = [(7 * i * i + 3) % 65536 for i in range(width * height)]
    return write(name, adsc_bytes(pixels, width=width, height=height, **options)), pixels


@needs_samples
@pytest.mark.parametrize("path", SAMPLES, ids=[os.path.relpath(p, os.path.dirname(p) + "/..") for p in SAMPLES])
def test_every_sample_reads_as_the_library_reads_it(path, command, pixel_digest):
    expected = pixel_digest(path)
    if isinstance(expected, str):
        with pytest.raises(quorbin.QuorbinError) as failure:
            quorbin.read(path)
        assert str(failure.value) == expected
        return
    image = quorbin.read(path)
    status, out = command(path)
    assert status == 0
    assert summary_lines(image.header) == out.splitlines()
    width, height, total, weighted = expected
    assert image.data.shape == (height, width)
    assert image.data.dtype == np.uint32
    assert digest(image.data) == (total, weighted)
    assert quorbin.read_header(path).header == image.header


def test_written_image_pixels_and_header(write):
    path, pixels = small_adsc(write, width=6, height=4, big_endian=True)
    image = quorbin.read(path)
    np.testing.assert_array_equal(image.data, np.array(pixels, dtype=np.uint32).reshape(4, 6))
    h = image.header
    assert h.as_dict() == {
        "format": "ADSC", "date": "Tue Jun 13 21:04:27 2006", "exposure_time": 1.5,
        "serial_number": "445", "wavelength": 0.9795, "beam_center": (105.5, 102.25),
        "distance": 150.25, "size": (6, 4), "pixel_size": (0.1024, 0.1024), "osc_axis": "unknown",
        "osc_start": 10.0, "osc_end": 11.0, "two_theta": 0.0, "warning": "",
    }
    # The field mapping's names and units, without re-deciding them here.
    columns = h.columns()
    assert list(columns)[:3] == ["format", "date", "exposure_time_s"]
    assert columns["width_px"] == 6 and columns["beam_center_y_mm"] == 102.25
    units = {f["key"]: f["unit"] for f in quorbin.fields()}
    assert units["wavelength_A"] == "A" and units["beam_center_x_mm"] == "mm"


def test_data_shares_the_record_buffer_and_outlives_the_image(write):
    path, pixels = small_adsc(write)
    image = quorbin.read(path)
    first, second = image.data, image.data
    assert np.shares_memory(first, second)
    assert not first.flags.owndata
    view = first[1:, 2:]
    del image, first, second
    gc.collect()
    # Allocations that would reuse freed memory, then the view is still the file.
    junk = [np.full(24, 0xDEAD, dtype=np.uint32) for _ in range(1000)]
    expected = np.array(pixels, dtype=np.uint32).reshape(4, 6)[1:, 2:]
    np.testing.assert_array_equal(view, expected)
    del junk


def test_header_only_read_has_no_data_and_no_analysis(write):
    path, _ = small_adsc(write)
    image = quorbin.read_header(path)
    assert image.data is None
    assert image.header == quorbin.read(path).header
    with pytest.raises(quorbin.QuorbinError):
        image.histogram()


def test_paths_may_be_str_bytes_or_pathlib(write):
    path, _ = small_adsc(write, name="naïve frame.img")
    for p in (path, os.fsencode(path), pathlib.Path(path)):
        assert quorbin.read_header(p).header.size == (6, 4)


@pytest.mark.parametrize("case, make, kind, message, header_reads", [
    ("missing file", lambda w, d: os.path.join(d, "nowhere.img"), OSError,
     "guessFormat had an error opening file: {path}", False),
    ("folder", lambda w, d: d, OSError, "guessFormat had an error reading file: {path}", False),
    ("text file", lambda w, d: w("notes.txt", b"just some words, nothing else\n" * 40), ValueError,
     "unknown image format", False),
    ("shorter than a signature", lambda w, d: w("tiny", b"{\n"), ValueError,
     "guessFormat had an error reading file: {path}", False),
    ("pixels cut short", lambda w, d: w("cut.img", adsc_bytes([1] * 20, width=6, height=4)), ValueError,
     "incomplete file: 552 of 560 bytes", True),
    ("size beyond the file", lambda w, d: w("big.img", adsc_bytes([], width=0, height=4)), ValueError,
     "bad size", True),
])
def test_errors_carry_the_library_message(write, tmp_path, case, make, kind, message, header_reads):
    path = make(write, str(tmp_path))
    with pytest.raises(quorbin.QuorbinError) as failure:
        quorbin.read(path)
    error = failure.value
    assert isinstance(error, kind), case
    assert not isinstance(error, ValueError if kind is OSError else OSError), case
    assert str(error) == message.format(path=path), case
    if kind is OSError:
        assert error.errno in (errno.ENOENT, errno.EISDIR)
    if header_reads:
        assert quorbin.read_header(path).header.size[1] == 4
    else:
        with pytest.raises(kind):
            quorbin.read_header(path)


def test_nothing_is_printed_on_stdout(write, tmp_path):
    # In a fresh interpreter, so that the check sees the first import too.
    dark = write("dark.img", adsc_bytes([50] * (64 * 64), width=64, height=64))
    script = (
        "import quorbin, sys\n"
        "for p in sys.argv[1:]:\n"
        "    try:\n"
        "        im = quorbin.read(p)\n"
        "        print('gain', im.gain(), file=sys.stderr)\n"
        "    except quorbin.QuorbinError as e:\n"
        "        print('error', e, file=sys.stderr)\n")
    missing = str(tmp_path / "missing.img")
    done = subprocess.run([sys.executable, "-c", script, dark, missing, write("x.txt", b"hello world")],
                          capture_output=True, text=True, env=os.environ)
    assert done.stdout == ""
    assert "impossible to find a proper area to estimate gain!" in done.stderr
    assert "gain -1.0" in done.stderr
    assert "error unknown image format" in done.stderr
    assert "Exception:" not in done.stderr


SERIES = [p for p in SAMPLES if p.endswith(".h5") and "_data_" in p][:1]


@pytest.mark.skipif(not SERIES, reason="no multi-frame sample")
def test_every_frame_of_a_series_reads_as_the_library_reads_it(pixel_digest):
    path = SERIES[0]
    count = quorbin.read_header(path).frame_count
    assert count > 1
    sums = set()
    for frame in range(count):
        image = quorbin.read(path, frame=frame)
        assert (image.frame, image.frame_count) == (frame, count)
        width, height, total, weighted = pixel_digest(path, frame)
        assert image.data.shape == (height, width)
        assert digest(image.data) == (total, weighted)
        assert quorbin.read_header(path, frame=frame).header == image.header
        sums.add(weighted)
    assert len(sums) == count  # each frame its own pixels
    with pytest.raises(quorbin.QuorbinValueError) as failure:
        quorbin.read(path, frame=count)
    assert str(failure.value) == pixel_digest(path, count)


def test_a_single_image_has_frame_zero_only(write):
    path, _ = small_adsc(write)
    assert (quorbin.read(path).frame, quorbin.read(path).frame_count) == (0, 1)
    with pytest.raises(quorbin.QuorbinValueError) as failure:
        quorbin.read_header(path, frame=1)
    assert str(failure.value) == "frame 1 out of range (1 frames): " + path
    with pytest.raises(ValueError):
        quorbin.read(path, frame=-1)
