"""quorbin.catalog and its Dask twin."""

import math
import os

import numpy as np
import pandas as pd
import pytest

import quorbin
from conftest import SAMPLES, adsc_bytes, sample_files

HEADER_COLUMNS = [
    "format", "date", "exposure_time_s", "serial_number", "wavelength_A", "beam_center_x_mm",
    "beam_center_y_mm", "distance_mm", "width_px", "height_px", "pixel_size_x_mm", "pixel_size_y_mm",
    "osc_axis", "osc_start_deg", "osc_end_deg", "two_theta_deg", "warning",
]


@pytest.fixture
def dataset(write, tmp_path):
    """A folder with images in nested folders, files that are no images, and
    one image whose pixels are cut short."""
    good = [write("run/a_%03d.img" % i, adsc_bytes([i] * 12, width=4, height=3,
                                                    extra=["OSC_START=%d;" % i]))
            for i in range(3)]
    good.append(write("run/deeper/b.img", adsc_bytes([9] * 30, width=6, height=5, big_endian=True)))
    cut = write("run/deeper/cut.img", adsc_bytes([1] * 5, width=4, height=3))
    write("run/notes.txt", b"no image here\n" * 10)
    write("run/empty", b"")
    write("run/deeper/tiny", b"{\n")
    return str(tmp_path / "run"), good, cut


def test_catalogue_of_a_folder(dataset):
    folder, good, cut = dataset
    table = quorbin.catalog([folder])
    assert list(table.columns) == ["path"] + HEADER_COLUMNS + ["frames", "error"]
    # Walked in a stable order; files that are not images are left out.
    assert list(table["path"]) == sorted(good[:3]) + [good[3], cut]
    # The cut file keeps its header fields beside its shortness.
    assert table["error"].isna().sum() == 4
    assert table.loc[table["path"] == cut, "error"].iloc[0].startswith("incomplete file: ")
    for _, row in table.iterrows():
        h = quorbin.read_header(row["path"]).header.columns()
        assert {c: row[c] for c in HEADER_COLUMNS} == h
    assert table["width_px"].dtype == "Int64" and table["wavelength_A"].dtype == "float64"
    assert (table["frames"] == 1).all()


def test_full_reads_report_broken_pixels_and_gain(dataset, write):
    folder, good, cut = dataset
    unknown = write("named.txt", b"named directly, so it is listed\n" * 4)
    table = quorbin.catalog([folder, unknown, os.path.join(folder, "gone.img")],
                            header_only=False, workers=3)
    errors = dict(zip(table["path"], table["error"]))
    assert errors[cut].startswith("incomplete file: ")
    assert errors[unknown] == "unknown image format"
    assert errors[os.path.join(folder, "gone.img")].startswith("guessFormat had an error opening file")
    assert all(errors[p] is None for p in good)
    failed = table[table["error"].notna() & (table["path"] != cut)]
    assert failed["format"].isna().all() and failed["width_px"].isna().all()
    assert table.loc[table["path"] == cut, "format"].iloc[0] == "ADSC"

    with_gain = quorbin.catalog(folder, gain=True, workers=1)
    assert list(with_gain.columns)[-2:] == ["gain", "error"]
    # Such tiny frames have no 30 x 30 area: the estimate says so with -1.
    assert (with_gain.loc[with_gain["error"].isna(), "gain"] == -1.0).all()
    assert math.isnan(with_gain.loc[with_gain["path"] == cut, "gain"].iloc[0])


def test_empty_input_and_progress_bar(tmp_path, capsys, dataset):
    empty = quorbin.catalog([])
    assert len(empty) == 0 and list(empty.columns) == ["path"] + HEADER_COLUMNS + ["frames", "error"]
    folder, good, cut = dataset
    table = quorbin.catalog(folder, progress=True)
    assert len(table) == 5
    assert "file" in capsys.readouterr().err


@pytest.mark.skipif(not sample_files(), reason="sample folder absent")
def test_catalogue_of_the_samples_matches_single_reads():
    table = quorbin.catalog(SAMPLES, header_only=False)
    listed = set(table["path"])
    for path in sample_files():
        if path not in listed:
            # Only files with no image signature are left out of a walk.
            assert quorbin.guess_format(path) == "unknown"
            continue
        row = table[table["path"] == path].iloc[0]
        try:
            header = quorbin.read(path).header.columns()
        except quorbin.QuorbinError as error:
            assert row["error"] == str(error)
            continue
        assert row["error"] is None
        assert {c: row[c] for c in HEADER_COLUMNS} == header
        assert row["frames"] == quorbin.read_header(path).frame_count
    assert {"ADSC", "BRUKER", "MINI-CBF", "mar", "OXFORD-DIFFRACTION"} <= set(table["format"].dropna())


def test_dask_catalogue_equals_the_local_one_on_a_cluster(dataset):
    distributed = pytest.importorskip("distributed")
    import quorbin.dask

    folder, good, cut = dataset
    paths = [folder, os.path.join(folder, "missing.img")]
    if sample_files():
        paths.append(SAMPLES)
    expected = quorbin.catalog(paths)
    lazy = quorbin.dask.catalog(paths, files_per_partition=4)
    assert lazy.npartitions > 1
    pd.testing.assert_frame_equal(lazy._meta, expected.iloc[:0])
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster):
        got = lazy.compute()
    pd.testing.assert_frame_equal(got.reset_index(drop=True), expected)
    assert got["error"].notna().sum() >= 1


def test_dask_catalogue_on_the_local_scheduler_with_gain(dataset):
    import dask
    import quorbin.dask

    folder, good, cut = dataset
    with dask.config.set(scheduler="threads"):
        got = quorbin.dask.catalog(folder, gain=True, files_per_partition=2).compute()
    expected = quorbin.catalog(folder, gain=True)
    pd.testing.assert_frame_equal(got.reset_index(drop=True), expected)
    assert np.isnan(got["gain"]).sum() == 1
