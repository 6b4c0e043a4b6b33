"""Data in motion from Python: cut files in catalogues and reads, and
quorbin.follow on a folder that a writer fills while it is watched."""

import os
import threading
import time

import pytest

import quorbin


@pytest.mark.parametrize("header_only", [True, False])
def test_cut_files_keep_their_header_beside_the_shortness(family_files, header_only):
    paths = [f["whole"] for f in family_files] + [f["cut"] for f in family_files]
    table = quorbin.catalog(paths, header_only=header_only, workers=2).set_index("path")
    for f in family_files:
        whole, cut = table.loc[f["whole"]], table.loc[f["cut"]]
        assert whole["error"] is None, f["family"]
        assert cut["format"] == whole["format"] and cut["width_px"] == whole["width_px"], f["family"]
        if f["states"]:
            assert cut["error"] == "incomplete file: %d of %d bytes" % (f["cut_bytes"], f["announced"])
        else:
            assert cut["error"] is None, f["family"]  # the packed plates state no length


def test_reading_a_cut_file_raises_its_shortness(family_files):
    for f in family_files:
        assert quorbin.read(f["whole"]).data is not None
        # The header alone reads as before.
        assert quorbin.read_header(f["cut"]).header.format == quorbin.read_header(f["whole"]).header.format
        if not f["states"]:
            continue
        with pytest.raises(quorbin.QuorbinValueError) as failure:
            quorbin.read(f["cut"])
        assert str(failure.value) == "incomplete file: %d of %d bytes" % (f["cut_bytes"], f["announced"])


def _write_collection(folder, frames):
    """Writes (name, bytes) frames one after the other in chunks with pauses;
    the last through a temporary name renamed when whole."""
    time.sleep(0.3)
    for i, (name, content) in enumerate(frames):
        last = i == len(frames) - 1
        target = os.path.join(folder, name)
        writing = os.path.join(folder, "." + name + ".part") if last else target
        with open(writing, "wb") as out:
            step = len(content) // 4 + 1
            for at in range(0, len(content), step):
                out.write(content[at:at + step])
                out.flush()
                time.sleep(0.02)
        if last:
            os.rename(writing, target)


@pytest.mark.parametrize("poll", [None, 0.1])
def test_follow_yields_each_file_once_whole_in_order(family_files, tmp_path, poll):
    chosen = {f["family"]: f for f in family_files}
    def content(family):
        with open(chosen[family]["whole"], "rb") as source:
            return source.read()
    folder = tmp_path / "collection"
    folder.mkdir()
    (folder / "frame_0.img").write_bytes(content("adsc"))
    frames = [("frame_1.img", content("adsc")), ("frame_2.sfrm", content("bruker")),
              ("frame_3.mar2300", content("mar345")), ("frame_4.img", content("adsc"))]
    writer = threading.Thread(target=_write_collection, args=(str(folder), frames))
    writer.start()
    try:
        seen = list(quorbin.follow(str(folder), idle=1.5, settle=0.5, poll=poll))
    finally:
        writer.join()
    assert [os.path.basename(r["path"]) for r in seen] == ["frame_0.img"] + [name for name, _ in frames]
    assert all(r["error"] is None for r in seen)
    assert seen[2]["format"] == "BRUKER" and seen[1]["width_px"] == seen[0]["width_px"]


def test_follow_checks_its_arguments(tmp_path):
    with pytest.raises(ValueError):
        next(quorbin.follow(str(tmp_path), idle=0))
    with pytest.raises(ValueError):
        next(quorbin.follow(str(tmp_path), poll=-1))
    assert list(quorbin.follow(str(tmp_path), idle=0.2, settle=0)) == []
