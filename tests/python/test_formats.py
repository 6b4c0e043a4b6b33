"""quorbin.formats: the library's table of formats, and what reads say of it."""

import quorbin
from conftest import adsc_bytes, sample_files

FIELDS = {
    "keyword", "display_names", "extensions", "description", "signature", "fallback", "series",
    "negative_cells", "beam_y_origin", "saturation", "runtime_library",
}
# Families read today; each keeps its keyword.
KNOWN = {"adsc", "saturn", "raxisd", "raxis", "cbf", "bruker", "oxford", "mar", "nexus"}


def test_one_dict_per_family_with_the_table_fields():
    rows = quorbin.formats()
    assert all(set(row) == FIELDS for row in rows)
    keywords = [row["keyword"] for row in rows]
    assert len(keywords) == len(set(keywords)) and KNOWN <= set(keywords)
    names = [name for row in rows for name in row["display_names"]]
    assert len(names) == len(set(names))
    for row in rows:
        assert row["negative_cells"] in ("no-data", "counts")
        assert row["beam_y_origin"] in ("near-edge", "far-edge")
        assert row["saturation"] is None or row["saturation"] > 0
        assert row["runtime_library"] is None or row["runtime_library"]
        assert all(e.startswith(".") for e in row["extensions"]) and row["description"]
    assert sum(row["fallback"] for row in rows) == 1
    # A fresh list each time: changing one leaves the table as it was.
    rows[0]["display_names"].append("changed")
    assert "changed" not in quorbin.formats()[0]["display_names"]


def test_family_constants_come_through_as_the_library_keeps_them():
    # Each field's two values, seen on a family that has the rarer one.
    rows = {row["keyword"]: row for row in quorbin.formats()}
    assert rows["adsc"]["beam_y_origin"] == "far-edge"
    assert rows["oxford"]["negative_cells"] == "counts"
    assert rows["nexus"]["series"] and not rows["adsc"]["series"]
    assert rows["cbf"]["display_names"] == ["MINI-CBF", "CBF"]
    assert rows["mar"]["fallback"] and rows["mar"]["signature"] and not rows["saturn"]["signature"]
    assert rows["adsc"]["saturation"] == 65535 and rows["bruker"]["saturation"] is None
    assert rows["cbf"]["runtime_library"] and rows["adsc"]["runtime_library"] is None


def test_every_read_names_a_listed_family(write):
    rows = quorbin.formats()
    by_name = {name: row for row in rows for name in row["display_names"]}
    signatures = {row["keyword"] for row in rows if row["signature"]}
    paths = [write("a.img", adsc_bytes([1] * 12, width=4, height=3))] + sample_files()
    for path in paths:
        try:
            name = quorbin.read_header(path).header.format
        except quorbin.QuorbinError:
            continue  # samples the library refuses (data files of a series, say)
        assert name in by_name, path
        guessed = quorbin.guess_format(path)
        assert guessed == "unknown" or guessed in signatures, path
