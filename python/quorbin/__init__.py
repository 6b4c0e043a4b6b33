"""Readers of X-ray area-detector images.

    >>> import quorbin
    >>> image = quorbin.read("frame_0001.img")
    >>> image.header.wavelength, image.header.size
    (1.0, (4096, 4096))
    >>> image.data.shape, image.data.dtype        # shares the reader's buffer
    ((4096, 4096), dtype('uint32'))
    >>> table = quorbin.catalog(["/data/run1"], progress=True)

Header values are those of the C++ library's summary, in mm, Angstrom,
degrees and seconds. Failures raise QuorbinError, which is an OSError when the
file cannot be opened and a ValueError otherwise.
"""

import os

from . import _quorbin
from ._quorbin import QuorbinError, QuorbinOSError, QuorbinValueError, __version__
from ._catalog import catalog
from .follow import follow

__all__ = [
    "read", "read_header", "guess_format", "catalog", "follow", "fields", "formats",
    "Image", "Header", "QuorbinError", "QuorbinOSError", "QuorbinValueError",
]


_FIELDS = tuple(_quorbin.field_info())
# The Header's attributes: one per field, a pair's halves sharing one.
_ATTRIBUTES = tuple(dict.fromkeys(f[1] for f in _FIELDS))


def fields():
    """The header fields in summary order, as dicts with key (the column
    name of quorbin.catalog and of the dataset command's records), attribute
    (of Image.header), unit, kind ("text", "real" or "integer") and component
    (-1 for a single value, 0/1 for x/y of a pair)."""
    names = ("key", "attribute", "unit", "kind", "component")
    return [dict(zip(names, f)) for f in _FIELDS]


def _fspath(path):
    """Any path-like as the bytes the operating system sees."""
    return os.fsencode(os.fspath(path))


class Header:
    """The header summary of an image: format, date, exposure_time (s),
    serial_number, wavelength (A), beam_center ((x, y) mm), distance (mm),
    size ((width, height) px), pixel_size ((x, y) mm), osc_axis, osc_start,
    osc_end and two_theta (deg)."""

    __slots__ = _ATTRIBUTES + ("_values",)

    def __init__(self, values):
        # values: one per field, in summary order (the pairs' halves adjacent).
        object.__setattr__(self, "_values", values)
        pending = {}
        for (key, attribute, unit, kind, component), value in zip(_FIELDS, values):
            if component < 0:
                object.__setattr__(self, attribute, value)
            else:
                pending.setdefault(attribute, [None, None])[component] = value
        for attribute, pair in pending.items():
            object.__setattr__(self, attribute, tuple(pair))

    def __setattr__(self, name, value):
        raise AttributeError("a Header is read-only")

    def as_dict(self):
        """The attributes as a dict, in summary order (pairs as tuples)."""
        return {name: getattr(self, name) for name in _ATTRIBUTES}

    def columns(self):
        """The fields under their column names, those of quorbin.catalog
        (units in the names, pairs split: beam_center_x_mm, width_px ...)."""
        return {f[0]: v for f, v in zip(_FIELDS, self._values)}

    def __eq__(self, other):
        return isinstance(other, Header) and self._values == other._values

    def __hash__(self):
        return hash(self._values)

    def __repr__(self):
        inner = ", ".join("%s=%r" % item for item in self.as_dict().items())
        return "Header(%s)" % inner


class Image:
    """One detector image: its header and, unless read header-only, its
    pixels. Obtain it from quorbin.read()."""

    __slots__ = ("_record", "_header", "path")

    def __init__(self, record, path):
        self._record = record
        self._header = None
        self.path = path

    @property
    def header(self):
        """The header summary (a Header)."""
        # Built on first use: a read for the pixels alone should not pay for it.
        if self._header is None:
            self._header = Header(self._record.fields())
        return self._header

    @property
    def data(self):
        """Pixels as a (height, width) uint32 array sharing the record's
        buffer, or None for a header-only read."""
        return self._record.pixels()

    @property
    def frame(self):
        """Index of the frame read (0 for a single image)."""
        return self._record.frame

    @property
    def frame_count(self):
        """Number of frames of the file's series (1 for a single image)."""
        return self._record.frame_count

    @property
    def shape(self):
        """(height, width) in pixels."""
        return (self._record.height, self._record.width)

    def gain(self):
        """Estimate of the detector gain from flat areas of the image; -1.0
        when no flat, well-exposed 30 x 30 area is found. Random sampling:
        the value varies slightly between calls."""
        return self._record.gain()

    def histogram(self):
        """17 counts of pixel magnitudes (low 16 bits read as signed):
        [0] zero, [k] values in [2**(k-1), 2**k) for k = 1..15, [16] negative."""
        return self._record.histogram()

    def radial(self, n=16):
        """Mean pixel value (low 16 bits) in n rings of equal width around the
        image centre out to half the width, plus one last bin for the rest:
        n + 1 float32 values."""
        return self._record.radial(int(n))

    def auto_mask(self, x=0, y=0):
        """The beam-stop mask found from the beam position (x, y) in pixels
        (the header's beam centre when they are below 1), as the mask options
        text ("-circlemask cx cy r [-polymask x1 y1 ... x4 y4]...")."""
        return self._record.auto_mask(int(x), int(y))

    def __repr__(self):
        h = self.header
        pixels = "" if self._record.has_pixels else ", header only"
        return "<quorbin.Image %s %dx%d %r%s>" % (h.format, h.size[0], h.size[1], self.path, pixels)


def read(path, *, header_only=False, frame=0):
    """Reads one image file; raises QuorbinError when it cannot. frame picks
    an image of a series (HDF5 / NeXus), from 0; the header's oscillation
    range is then that frame's."""
    return Image(_quorbin.load(_fspath(path), bool(header_only), int(frame)), os.fspath(path))


def read_header(path, *, frame=0):
    """The same as read(path, header_only=True, frame=frame)."""
    return read(path, header_only=True, frame=frame)


def guess_format(path):
    """The format keyword the library detects from the first bytes of the
    file ("adsc", "cbf", "bruker", "oxford", "raxis", "mar" for MAR CCD) or
    "unknown", under which the load driver still tries the image plates."""
    return _quorbin.guess_format(_fspath(path))


def formats():
    """The families the library reads, one dict per row of its table of
    formats, in the order detection tries them: keyword (as guess_format
    gives it when signature is True), display_names (what header.format
    holds), extensions (usual ones; they never decide a format),
    description, signature (recognised from the first bytes), fallback (the
    reader of files no signature claims), series (a file may hold several
    frames), negative_cells ("no-data" for gap and dead-pixel markers,
    "counts" where cells are real signed counts), beam_y_origin
    ("near-edge", or "far-edge" where y is measured from the last row),
    saturation (the counter ceiling the family fixes, or None) and
    runtime_library (opened on first use, or None)."""
    return _quorbin.formats()
