#!/usr/bin/python3
"""Writes the MRC fixtures of test_mrc.cpp with Debian's python3-mrcfile, an
independent writer: every mode read, both byte orders, FEI1 and FEI2 extended
headers. Run from this folder; the outputs are committed (about 20 KB).

Each file holds two 4 x 3 frames: the mode's row of VALUES, then the same row
reversed. test_mrc.cpp holds the same table."""
import mrcfile
import numpy as np

VALUES = {
    "int8": [-128, -1, 0, 1, 2, 3, 4, 5, 6, 7, 100, 127],
    "int16": [-32768, -1, 0, 1, 2, 3, 4, 5, 6, 7, 1000, 32767],
    "uint16": [0, 1, 2, 3, 4, 5, 6, 7, 1000, 40000, 65534, 65535],
    "float32": [-2147483648, -7, 0, 1, 2, 3, 4, 5, 6, 1000, 16777216, 2147483520],
    "float16": [-2048, -1, 0, 1, 2, 3, 4, 5, 6, 7, 2048, 65504],
}


def frames(kind, order):
    row = np.array(VALUES[kind], dtype=np.float64)
    data = np.stack([row, row[::-1]]).reshape(2, 3, 4)
    return data.astype(np.dtype(kind).newbyteorder(order))


def write(name, kind, order, voxel=1.0, fei=None):
    with mrcfile.new(name, overwrite=True) as m:
        m.set_data(frames(kind, order))
        m.voxel_size = voxel  # Angstrom
        if fei:
            exttyp, blocks = fei
            dtype = mrcfile.dtypes.get_ext_header_dtype(exttyp, order)
            eh = np.zeros(len(blocks), dtype=dtype)
            eh["Metadata size"] = dtype.itemsize
            for i, block in enumerate(blocks):
                for key, value in block.items():
                    eh[i][key] = value
            m.set_extended_header(eh)
            m.header.exttyp = exttyp


write("int8_le.mrc", "int8", "<")
write("int16_be.mrc", "int16", ">")
# A cell of 550000 Angstrom per sample: a 0.055 mm detector pixel.
write("uint16_le.mrc", "uint16", "<", voxel=550000.0)
write("uint16_be.mrc", "uint16", ">")
write("float32_le.mrc", "float32", "<")
write("float32_be.mrc", "float32", ">")
write("float16_le.mrc", "float16", "<")
# 300 kV, 14 um pixels, 0.95 m camera length; frame 1 exposed for less.
write("fei1_le.mrc", "uint16", "<", fei=(b"FEI1", [
    {"HT": 300000.0, "Pixel size X": 14e-6, "Pixel size Y": 14e-6, "Camera length": 0.95, "Integration time": 0.5},
    {"HT": 300000.0, "Pixel size X": 14e-6, "Pixel size Y": 14e-6, "Camera length": 0.95, "Integration time": 0.25},
]))
# One block for both frames; the pixel size is the specimen's (1.2 A), not
# the detector's.
write("fei2_be.mrc", "int16", ">", fei=(b"FEI2", [
    {"HT": 200000.0, "Pixel size X": 1.2e-10, "Pixel size Y": 1.2e-10, "Camera length": 1.5, "Integration time": 2.0},
]))
