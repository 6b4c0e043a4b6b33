#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Small images of every format are cut from the real samples: the header is kept
with its size fields rewritten to a 16 x 16 frame (or a few rows), followed by
that many pixel bytes, so that the full loads succeed on the seeds. Headers cut
short are added as they are.
The packed-coding mini-CBF seeds (minicbf_packed_*) were written with the CIF/CBF
library and are committed as they are.
Run: python3 fuzz/make_seeds.py [--large] [SAMPLE_DIR [OUT_DIR]]
--large adds whole sample files that are too big to commit (the TY1 frame).
"""
import os
import re
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")
LARGE = False  # whole sample files too big to commit


def put(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def read(samples, rel):
    path = os.path.join(samples, rel)
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read()


def adsc(samples):
    raw = read(samples, "adsc/TIMEPIX_SU_512-stdgoni_0001.img")
    if raw is None:
        return []
    text = raw[:512].split(b"\0")[0].decode("latin-1")
    text = re.sub(r"SIZE1=\d+", "SIZE1=16", text)
    text = re.sub(r"SIZE2=\d+", "SIZE2=16", text)
    header = text.encode().ljust(512, b"\0")
    pixels = bytes((i * 7) & 0xFF for i in range(2 * 16 * 16))
    big = text.replace("little_endian", "big_endian").encode().ljust(512, b"\0")
    seeds = [("adsc_16x16", header + pixels), ("adsc_16x16_be", big + pixels),
             ("adsc_header_only", raw[:600])]
    saturn = text.replace("BEAMLINE=TimePix_SU;", "DETECTOR_NAMES=CCD_;\nCCD_DETECTOR_DIMENSIONS=16 16;")
    seeds.append(("keyword_detector_names", saturn.encode().ljust(512, b"\0") + pixels))
    return seeds


def mini_cbf(samples):
    raw = read(samples, "cbf/run2_1_00148.cbf")
    if raw is None:
        return []
    start = raw.index(b"\x0c\x1a\x04\xd5")
    head = raw[:start].decode("latin-1")
    head = re.sub(r"X-Binary-Size: \d+", "X-Binary-Size: 18", head)
    head = re.sub(r"X-Binary-Number-of-Elements: \d+", "X-Binary-Number-of-Elements: 16", head)
    head = re.sub(r"X-Binary-Size-Fastest-Dimension: \d+", "X-Binary-Size-Fastest-Dimension: 4", head)
    head = re.sub(r"X-Binary-Size-Second-Dimension: \d+", "X-Binary-Size-Second-Dimension: 4", head)
    head = re.sub(r"Content-MD5: \S+\r?\n", "", head)
    head = re.sub(r"X-Binary-Size-Padding: \d+", "X-Binary-Size-Padding: 0", head)
    # Byte-offset differences of 16 elements, one of them in two bytes.
    body = bytes([1, 2, 3, 0x80, 0x00, 0x01, 5, 0xFB, 1, 1, 1, 1, 0, 0, 0, 2, 7, 9])
    tail = b"\r\n--CIF-BINARY-FORMAT-SECTION----\r\n;\r\n\r\n"
    small = head.encode() + b"\x0c\x1a\x04\xd5" + body + tail
    return [("minicbf_4x4", small), ("minicbf_header", raw[:start])]


def mar345(samples):
    raw = read(samples, "mar345/testdata.mar1600")
    if raw is None:
        return []
    header = bytearray(raw[:4096])
    struct.pack_into("<i", header, 4, 16)
    struct.pack_into("<i", header, 20, 256)
    text = header.decode("latin-1")
    text = text.replace("FORMAT         1600  PCK 2560000", "FORMAT         16  PCK 256          ")
    # Blocks of 128 zero differences, then blocks of 8-bit differences.
    stream = bytes([0xC7, 0x01]) + bytes((i * 37) & 0xFF for i in range(300))
    packed = b"\nKORB packed image, X: 0016, Y: 0016\n"
    rect = text.encode("latin-1")
    seeds = [("mar345_16x16", rect + packed + stream), ("mar345_cut", raw[:6000])]
    # 32-bit path: a frame that is not square.
    nonsquare = bytearray(rect)
    struct.pack_into("<i", nonsquare, 20, 16 * 8)
    seeds.append(("mar345_16x8", bytes(nonsquare) + b"\nKORB packed image, X: 0016, Y: 0008\n" + stream))
    swapped = bytearray(rect)
    for i in range(0, 64, 4):
        swapped[i:i + 4] = swapped[i:i + 4][::-1]
    seeds.append(("mar345_16x16_swapped", bytes(swapped) + packed + stream))
    # Three overflow pairs (address from 1, value) in one padded 64-byte
    # record, right after the 4096 header bytes.
    high = bytearray(rect.decode("latin-1").replace("HIGH           0", "HIGH           3").encode("latin-1")[:4096])
    struct.pack_into("<i", high, 8, 3)
    pairs = struct.pack("<6i", 1, 70000, 256, 999999, 300, 5)
    seeds.append(("mar345_16x16_high", bytes(high) + pairs + bytes(64 - len(pairs)) + packed + stream))
    return seeds


def zero_blocks(pixels):
    """Packed stream of pixels zero differences: blocks of 128 (e = 7, c = 0)."""
    bits = []
    for _ in range((pixels + 127) // 128):
        bits += [1, 1, 1, 0, 0, 0]
    out = bytearray((len(bits) + 7) // 8)
    for i, b in enumerate(bits):
        out[i // 8] |= b << (i % 8)
    return bytes(out)


def mar300():
    # 10 words and 16 floats in front of the text part; sizes first. The
    # detection wants 100 to 5000 pixels per row.
    words = [100, 100, 2000, 0, 0, 0, 0, 0, 1, 0]
    floats = [0, 0, 0, 0, 0, 0, 150, 150, 8000, 8000, 1.54, 100000, 0, 1, 0, 1]
    h = struct.pack("<10i16f", *words, *floats)
    h = h.ljust(120, b"\0") + b"12-JAN-2000 10:10:10".ljust(24, b" ")
    h = h.ljust(2000, b" ")
    stream = zero_blocks(100 * 100 - 128) + bytes([0x3D]) + bytes((i * 11) & 0xFF for i in range(200))
    return [("mar300_100x100", h + b"\nKORB packed image, X: 0100, Y: 0100\n" + stream)]


def marccd(samples):
    raw = read(samples, "marccd/somedata_0001.mccd")
    if raw is None:
        return []
    header = bytearray(raw[:4096])
    struct.pack_into("<i", header, 1024 + 80, 16)
    struct.pack_into("<i", header, 1024 + 84, 16)
    return [("marccd_16x16", bytes(header) + raw[4096:4096 + 512])]


def bruker(samples):
    seeds = []
    for rel, name in (("bruker/Cr8F8140k103.0026", "bruker86"),
                      ("bruker/mo_LaB6_2_m8_m3_friedel_129f_MP96p95_03_0001.sfrm", "bruker100")):
        raw = read(samples, rel)
        if raw is None:
            continue
        header = raw[:7680].decode("latin-1")
        lines = [header[i:i + 80] for i in range(0, 7680, 80)]
        npixelb = 1
        for i, line in enumerate(lines):
            key = line[:8]
            if key in ("NROWS  :", "NCOLS  :"):
                lines[i] = (key + "%d" % 16).ljust(80)
            elif key == "NOVERFL:":
                lines[i] = (key + ("-1 0 0" if name == "bruker100" else "0")).ljust(80)
            elif key == "NPIXELB:":
                npixelb = int(line[8:].split()[0])
        frame = "".join(lines).encode("latin-1")
        pixels = bytes((i * 13) & 0xFF for i in range(16 * 16 * npixelb))
        seeds.append((name + "_16x16", frame + pixels))
        seeds.append((name + "_cut", raw[:9000]))
    return seeds


def oxford(samples):
    seeds = []
    for rel, name in (("oxford/b191_1_9_1.img", "oxford_ty1"),
                      ("oxford/b191_1_9_1_uncompressed.img", "oxford_plain")):
        raw = read(samples, rel)
        if raw is None:
            continue
        seeds.append((name + "_cut", raw[:5120 + 2048]))
    raw = read(samples, "oxford/b191_1_9_1.img")
    if LARGE and raw is not None:
        seeds.append(("oxford_ty1_full", raw))
    return seeds


def raxis():
    # Header block of 1400 bytes in a 2000-byte record, then 8 records.
    h = bytearray(2000)
    h[0:10] = b"R-AXIS4   "
    h[10:20] = b"0001      "
    struct.pack_into(">f", h, 292, 1.5418)
    struct.pack_into(">f", h, 344, 100.0)
    struct.pack_into(">ii", h, 768, 1000, 8)
    struct.pack_into(">ff", h, 776, 0.1, 0.1)
    struct.pack_into(">ii", h, 784, 2000, 8)
    struct.pack_into(">f", h, 800, 8.0)
    data = bytes((i * 29) & 0xFF for i in range(2000 * 8))
    return [("raxis_1000x8", bytes(h) + data)]


def dtrek():
    """Keyword headers naming a Saturn or an R-AXIS detector, which the ADSC
    reader hands to the d*TREK readers; 16 x 16 pixels."""
    seeds = []
    for prefix, description, name in (("CCD_", "Saturn 92 CCD", "saturn_16x16"),
                                      ("RX_", "RAXIS IV++ image plate", "raxisd_16x16")):
        keys = [("HEADER_BYTES", "512"), ("DIM", "2"), ("BYTE_ORDER", "little_endian"),
                ("TYPE", "unsigned_short"), ("SIZE1", "16"), ("SIZE2", "16"),
                (prefix + "DETECTOR_DESCRIPTION", description), ("SCAN_WAVELENGTH", "1.5418"),
                (prefix + "SPATIAL_BEAM_POSITION", "8.0 8.5"), (prefix + "DETECTOR_SIZE", "1.6 1.6"),
                (prefix + "GONIO_NAMES", "Omega Chi Phi 2Theta Distance"),
                (prefix + "GONIO_VALUES", "0.0 0.0 10.0 20.0 100.0"), ("ROTATION", "10.0 11.0 1.0 60.0"),
                ("ROTATION_AXIS_NAME", "Phi"), (prefix + "SERIAL_NUMBER", "S0042")]
        text = "{\n" + "".join("%s=%s;\n" % kv for kv in keys) + "}\n"
        pixels = bytes((i * 11) & 0xFF for i in range(2 * 16 * 16))
        seeds.append((name, text.encode().ljust(512, b" ") + pixels))
    return seeds


def mrc():
    """The MRC test fixtures (written by an independent writer: every mode,
    both byte orders, FEI extended headers), one cut short, and the real
    movie cut to three frames."""
    seeds = []
    fixtures = os.path.join(HERE, "..", "tests", "image", "mrc_fixtures")
    for name in sorted(os.listdir(fixtures)):
        if name.endswith(".mrc"):
            with open(os.path.join(fixtures, name), "rb") as f:
                seeds.append(("mrc_" + name[:-4], f.read()))
    seeds.append(("mrc_cut", seeds[0][1][:-5]))
    movie = read(os.path.join(HERE, "..", "..", "shared", "new-samples"), "mrc/Custom_movie.mrc")
    if movie is not None:
        seeds.append(("mrc_movie3", movie[:8] + struct.pack("<i", 3) + movie[12:1024 + 3 * 16 * 16 * 2]))
    return seeds


def ser_series(version, data_type, fmt, values, elements=2, width=4, height=3):
    """A SER series as the acquisition program lays it out (see test_ser.cpp)."""
    wide = version == 0x220
    off = "<q" if wide else "<i"
    head = struct.pack("<HHHIIii", 0x4949, 0x197, version, 0x4122, 0x4152, elements, elements)
    table_field = len(head)
    out = bytearray(head + struct.pack(off, 0))
    out += struct.pack("<iiddii", 1, elements, 0.0, 1.0, 0, 6) + b"Number" + struct.pack("<i", 0)
    data, tags = [], []
    for k in range(elements):
        data.append(len(out))
        out += struct.pack("<ddiddihii", -2.0 * 4e7, 4e7, 0, -1.5 * 4e7, 4e7, 0, data_type, width, height)
        out += struct.pack("<%d%s" % (width * height, fmt), *values[:width * height])
        tags.append(len(out))
        out += struct.pack("<hi", 0x4152, 1456161514 + k)
    table = len(out)
    for v in data + tags:
        out += struct.pack(off, v)
    out[table_field:table_field + struct.calcsize(off)] = struct.pack(off, table)
    return bytes(out)


def ser():
    """SER series of both versions and each element type, the real series cut
    to two 16 x 16 elements, and the text of an .emi."""
    ramp = list(range(-6, 6))
    seeds = [
        ("ser_0210_int16", ser_series(0x210, 5, "h", ramp)),
        ("ser_0220_int32", ser_series(0x220, 6, "i", ramp)),
        ("ser_0210_uint8", ser_series(0x210, 1, "B", [v + 6 for v in ramp])),
        ("ser_0220_uint16", ser_series(0x220, 2, "H", [v + 6 for v in ramp])),
        ("ser_0210_uint32", ser_series(0x210, 3, "I", [v + 6 for v in ramp])),
        ("ser_0220_int8", ser_series(0x220, 4, "b", ramp)),
        ("ser_0210_float32", ser_series(0x210, 7, "f", [float(v) for v in ramp])),
        ("ser_0220_float64", ser_series(0x220, 8, "d", [float(v) for v in ramp])),
    ]
    new_samples = os.path.join(HERE, "..", "..", "shared", "new-samples")
    raw = read(new_samples, "ser/128x128x5-diffraction_preview_1.ser")
    if raw is not None:
        first = struct.unpack_from("<q", raw, 0x48)[0]
        values = struct.unpack_from("<%di" % (16 * 16), raw, first + 50)
        seeds.append(("ser_preview16", ser_series(0x220, 6, "i", list(values), width=16, height=16)))
    emi = read(new_samples, "ser/128x128x5-diffraction_preview.emi")
    if emi is not None:
        start = emi.find(b"<ObjectInfo>")
        end = emi.find(b"</ObjectInfo>")
        if start >= 0 and end > start:
            seeds.append(("emi_objectinfo", emi[start:end + len(b"</ObjectInfo>")]))
    return seeds


def main():
    global CORPUS, LARGE
    args = sys.argv[1:]
    if args and args[0] == "--large":
        LARGE = True
        args = args[1:]
    samples = args[0] if args else os.path.join(HERE, "..", "..", "shared", "samples")
    if len(args) > 1:
        CORPUS = args[1]
    every = adsc(samples) + mini_cbf(samples) + mar345(samples) + mar300() + marccd(samples) + \
        bruker(samples) + oxford(samples) + raxis() + dtrek() + mrc() + ser()
    for name, data in every:
        put("fuzz_load", name, data)
    for name, data in adsc(samples):
        put("fuzz_adsc", name, data)
    put("fuzz_adsc", "tokens", b"{\nKEY = value;\n}\n")
    for name, data in dtrek():
        put("fuzz_adsc", name, data)
    for name, data in mini_cbf(samples):
        put("fuzz_minicbf", name, data)
        put("fuzz_cbf_section", name, data)
        boundary = data.find(b"--CIF-BINARY-FORMAT-SECTION--")
        if boundary >= 0:
            put("fuzz_cbf_section", name + "_section", data[boundary:])
    for name, data in mar345(samples):
        put("fuzz_mar345", name, data)
    for name, data in mar300():
        put("fuzz_mar300", name, data)
    for name, data in bruker(samples):
        put("fuzz_bruker", name, data)
    for name, data in oxford(samples):
        put("fuzz_oxford", name, data)
    for name, data in raxis():
        put("fuzz_raxis", name, data)
    for name, data in mrc():
        put("fuzz_mrc", name, data)
    for name, data in ser():
        put("fuzz_ser", name, data)


if __name__ == "__main__":
    main()
