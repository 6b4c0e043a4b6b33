"""Shared fixtures: the real samples, the C++ helpers and small written images."""

import os
import shutil
import struct
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLES = os.path.normpath(os.path.join(HERE, "..", "..", "..", "shared", "samples"))


def sample_files():
    """Every file of the sample folder (empty when the folder is absent)."""
    found = []
    if os.path.isdir(SAMPLES):
        for folder, subfolders, files in os.walk(SAMPLES):
            subfolders.sort()
            found += [os.path.join(folder, n) for n in sorted(files) if not n.endswith(".md")]
    return found


def adsc_bytes(pixels, *, width, height, header_bytes=512, big_endian=False, extra=(), omit=()):
    """A small ADSC image: keyword header padded to header_bytes, 16-bit pixels."""
    keys = [("HEADER_BYTES", str(header_bytes)), ("DIM", "2"),
            ("BYTE_ORDER", "big_endian" if big_endian else "little_endian"),
            ("TYPE", "unsigned_short"), ("SIZE1", str(width)), ("SIZE2", str(height)),
            ("PIXEL_SIZE", "0.1024"), ("TIME", "1.5"), ("DISTANCE", "150.25"), ("OSC_RANGE", "1.0"),
            ("OSC_START", "10"), ("TWOTHETA", "0.0"), ("WAVELENGTH", "0.9795"),
            ("BEAM_CENTER_X", "105.5"), ("BEAM_CENTER_Y", "102.25"), ("DETECTOR_SN", "445"),
            ("DATE", "Tue Jun 13 21:04:27 2006")]
    text = "{\n" + "".join("%s=%s;\n" % kv for kv in keys if kv[0] not in omit)
    text += "".join(line + "\n" for line in extra) + "}\n"
    header = text.encode().ljust(header_bytes, b" ")
    order = ">" if big_endian else "<"
    return header + struct.pack("%s%dH" % (order, len(pixels)), *pixels)


@pytest.fixture
def write(tmp_path):
    """write(name, bytes) -> path of a new file in the test's folder."""
    def _write(name, content):
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
        return str(path)
    return _write


def _tool(variable, name):
    path = os.environ.get(variable) or shutil.which(name)
    if not path or not os.path.exists(path):
        pytest.skip("%s not built (set %s)" % (name, variable))
    return path


@pytest.fixture(scope="session")
def command():
    """Runs the quorbin command: (status, stdout)."""
    exe = _tool("QUORBIN_EXE", "quorbin")

    def run(*args):
        done = subprocess.run([exe, *args], capture_output=True, text=True, errors="replace")
        return done.returncode, done.stdout
    return run


@pytest.fixture(scope="session")
def scan_command():
    """Runs the dataset command: (status, stdout bytes)."""
    exe = _tool("QUORBIN_SCAN_EXE", "quorbin-scan")

    def run(*args):
        done = subprocess.run([exe, *args], capture_output=True)
        return done.returncode, done.stdout
    return run


@pytest.fixture(scope="session")
def pixel_digest():
    """What the C++ library loads from a file: (width, height, sum, weighted) or the error."""
    exe = _tool("QUORBIN_PIXEL_DIGEST", "quorbin_pixel_digest")

    def digest(path, frame=0):
        line = subprocess.run([exe, "--frame", str(frame), path], capture_output=True, text=True,
                              check=True).stdout.strip()
        if line.startswith("error "):
            return line[len("error "):]
        return tuple(int(v) for v in line.split())
    return digest
