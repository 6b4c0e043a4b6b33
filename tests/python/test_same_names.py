"""The catalogue and the dataset command's records: one set of names and
values, whichever door a table comes through; one version."""

import io
import math
import os
import re

import numpy as np
import pandas as pd
import pytest

import quorbin
from conftest import HERE, SAMPLES, adsc_bytes, sample_files


def records(scan_command, paths, *options, precise=False):
    """The command's JSON Lines read as the documentation says to read them."""
    status, out = scan_command("--format", "jsonl", "--quiet", *options, *paths)
    assert status in (0, 1)
    return pd.read_json(io.BytesIO(out), lines=True, dtype=False, convert_dates=False,
                        precise_float=precise)


def missing(value):
    return value is None or value is pd.NA or (isinstance(value, float) and math.isnan(value))


def assert_same_table(got, expected, exact):
    """Same columns in the same order, same rows, same values. pandas' default
    number parser may miss a decimal by one unit in the last place, so
    without precise_float values are held to that."""
    assert list(got.columns) == list(expected.columns)
    assert len(got) == len(expected)
    for name in expected.columns:
        for row, (value, want) in enumerate(zip(got[name], expected[name])):
            where = "%s of %s" % (name, expected["path"].iloc[row])
            if missing(want):
                assert missing(value), where
            elif isinstance(want, float) and not exact:
                assert abs(value - want) <= np.spacing(abs(want)), (where, value, want)
            else:
                assert value == want, (where, value, want)


@pytest.fixture
def mixed(write, tmp_path):
    """Images in a folder whose subfolder sorts between its files (a walk
    that lists files before subfolders would order the rows differently), a
    broken header, a file of another kind, a dangling link, a series when
    h5py is there, and arguments naming an unknown file and a missing one."""
    write("run/a.img", adsc_bytes([1] * 12, width=4, height=3, extra=["PIXEL_SIZE=0.172;"]))
    write("run/b/x.img", adsc_bytes([2] * 30, width=6, height=5, big_endian=True,
                                    extra=["WAVELENGTH=0.71073;", "TWOTHETA=-0.009;"]))
    write("run/c.img", adsc_bytes([3] * 12, width=4, height=3, omit=("DATE",)))
    write("run/broken.img", b"{\nHEADER_BYTES=512;\nno equals sign here\n}\n" + b" " * 600)
    write("run/notes.txt", b"beamline notes\n" * 20)
    os.symlink("nowhere", str(tmp_path / "run" / "dangling"))
    try:
        import h5py
    except ImportError:
        h5py = None
    if h5py is not None:
        with h5py.File(str(tmp_path / "run" / "series.h5"), "w") as f:
            f.create_dataset("entry/data/data", data=np.arange(60, dtype=np.uint16).reshape(3, 4, 5))
            omega = f.create_dataset("entry/sample/goniometer/omega", data=np.array([10.0]))
            omega.attrs["units"] = np.bytes_("degree")
            step = f.create_dataset("entry/sample/goniometer/omega_increment", data=np.float64(0.25))
            step.attrs["units"] = np.bytes_("degree")
    unknown = write("named.txt", b"named directly, so it is listed\n" * 4)
    return [str(tmp_path / "run"), unknown, str(tmp_path / "gone.img")]


def test_the_catalogue_is_the_table_of_the_command_records(scan_command, mixed):
    table = quorbin.catalog(mixed)
    assert list(table.columns) == ["path"] + [f["key"] for f in quorbin.fields()] + ["frames", "error"]
    paths = [os.path.relpath(p, mixed[0]) for p in table["path"][:5]]
    assert paths[:4] == ["a.img", "b/x.img", "broken.img", "c.img"]
    assert table["error"].notna().sum() == 3
    if len(table) == 7:  # with the series
        assert paths[4] == "series.h5" and table["frames"].iloc[4] == 3
    for precise in (False, True):
        assert_same_table(records(scan_command, mixed, precise=precise), table, exact=precise)
    assert_same_table(records(scan_command, mixed, "--gain", precise=True),
                      quorbin.catalog(mixed, gain=True, workers=1), exact=True)


@pytest.mark.skipif(not sample_files(), reason="sample folder absent")
def test_the_same_table_of_the_real_samples(scan_command):
    table = quorbin.catalog(SAMPLES)
    assert len(table) >= 10 and table["frames"].max() > 1
    for precise in (False, True):
        assert_same_table(records(scan_command, [SAMPLES], precise=precise), table, exact=precise)


def test_one_version(scan_command):
    with open(os.path.join(HERE, "..", "..", "CMakeLists.txt"), encoding="utf-8") as cmake:
        version = re.search(r"project\(\s*quorbin\s+VERSION\s+([0-9][0-9.]*)", cmake.read()).group(1)
    assert quorbin.__version__ == version
    assert scan_command("--version") == (0, ("quorbin-scan %s\n" % version).encode())
