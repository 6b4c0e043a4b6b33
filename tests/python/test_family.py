"""A family added by one row and one reader file (tests/family/dummy_family.cpp)
is read by every function of the package built with it, unchanged otherwise.
That build sits beside the package, in <build>/python/family."""

import json
import os
import struct
import subprocess
import sys

import pytest

import quorbin

FAMILY_PACKAGE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(quorbin.__file__))), "family")

# What the package built with the family says of a dummy file and a folder
# holding it, as JSON.
PROBE = r"""
import json, os, sys
import quorbin
path, folder = sys.argv[1:]
image = quorbin.read(path, frame=1)
try:
    quorbin.read_header(path, frame=2)
    out_of_range = None
except quorbin.QuorbinValueError as e:
    out_of_range = str(e)
table = quorbin.catalog([folder], header_only=False)
print(json.dumps({
    "guess": quorbin.guess_format(path),
    "format": image.header.format,
    "frame_count": image.frame_count,
    "osc": [image.header.osc_start, image.header.osc_end],
    "cells": image.data.ravel().tolist(),
    "out_of_range": out_of_range,
    "catalog": [[os.path.basename(p), f, int(n)] for p, f, n in zip(table["path"], table["format"], table["frames"])],
    "row": quorbin.formats()[-1],
}))
"""


def dummy_bytes(width, height, frames):
    header = b"QXDUMMY 1\n%d %d %d 1.5 200 10 0.5\n" % (width, height, frames)
    cells = [(40000 * f + 7 * i + 1) & 0xFFFF for f in range(frames) for i in range(width * height)]
    return header.ljust(64, b" ") + struct.pack("<%dH" % len(cells), *cells)


@pytest.mark.skipif(not os.path.isdir(FAMILY_PACKAGE), reason="package with the test family not built")
def test_every_function_reads_the_new_family(write, tmp_path):
    path = write("run/a.dummy", dummy_bytes(4, 3, 2))
    write("run/notes.txt", b"not an image\n")
    env = dict(os.environ, PYTHONPATH=FAMILY_PACKAGE)
    done = subprocess.run([sys.executable, "-c", PROBE, path, str(tmp_path / "run")], env=env,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout)
    assert seen["guess"] == "unknown"  # the first-bytes detection keeps its answers
    assert seen["format"] == "DUMMY" and seen["frame_count"] == 2 and seen["osc"] == [10.5, 11.0]
    assert seen["cells"] == [(40000 + 7 * i + 1) & 0xFFFF for i in range(12)]
    assert seen["out_of_range"] == "frame 2 out of range (2 frames): " + path
    assert seen["catalog"] == [["a.dummy", "DUMMY", 2]]
    assert seen["row"]["keyword"] == "dummy" and seen["row"]["series"]
    assert seen["row"]["negative_cells"] == "counts" and not seen["row"]["signature"]

    # The package without the family knows nothing of it.
    assert "dummy" not in [row["keyword"] for row in quorbin.formats()]
    with pytest.raises(quorbin.QuorbinValueError, match="unknown image format"):
        quorbin.read(path)
