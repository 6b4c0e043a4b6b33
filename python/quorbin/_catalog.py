"""Tables of many images: one row per file, read in a thread pool."""

import os
from concurrent.futures import ThreadPoolExecutor

from . import _quorbin

# Files handed to a worker at a time: large enough that the pool's own cost
# stays small against a header read, small enough to balance the threads.
_CHUNK = 32


def _dtypes(gain):
    """Column names and pandas dtypes of a catalogue, in order."""
    kinds = {"text": "object", "real": "float64", "integer": "Int64"}
    columns = [("path", "object")]
    columns += [(key, kinds[kind]) for key, _, _, kind, _ in _quorbin.field_info()]
    columns.append(("frames", "Int64"))
    if gain:
        columns.append(("gain", "float64"))
    columns.append(("error", "object"))
    return columns


def frame(rows, gain):
    """A DataFrame of catalogue rows (tuples in column order)."""
    import pandas

    columns = _dtypes(gain)
    names = [name for name, _ in columns]
    table = pandas.DataFrame.from_records(rows, columns=names) if rows else pandas.DataFrame(
        {name: [] for name in names})
    return table.astype(dict(columns))


def expand(paths):
    """Files to catalogue, in a stable order, each with whether it was found
    by walking a folder (such files must look like images to be kept). The
    order and the files are those of the dataset command: devices, pipes and
    sockets are left out, a file that cannot be examined is kept so that its
    row says why."""
    if isinstance(paths, (str, bytes, os.PathLike)):
        paths = [paths]
    roots = [os.fsencode(os.fspath(path)) for path in paths]
    return [(os.fsdecode(path), not named) for path, named in _quorbin.walk_paths(roots)]


def _row(path, walked, header_only, gain, width):
    """One row, or None for a file of a walked folder that is not an image."""
    encoded = os.fsencode(path)
    message = ""
    if walked:
        kind, message = _quorbin.classify_file(encoded)
        if kind == "other":
            return None
    if not message:  # an image, or a file named directly: its reader decides
        pixels = not header_only or gain
        try:
            record = _quorbin.load(encoded, not pixels)
            short = None if pixels else record.incomplete()
            if short is None:
                values = record.fields()
                extra = (record.gain(),) if gain else ()
                return (path,) + values + (record.frame_count,) + extra + (None,)
            return _short_row(path, record, short, gain)
        except _quorbin.QuorbinError as error:
            message = str(error)
            if pixels:
                # A file cut inside its pixels keeps its header's fields.
                try:
                    record = _quorbin.load(encoded, True)
                    short = record.incomplete()
                    if short is not None:
                        return _short_row(path, record, short, gain)
                except _quorbin.QuorbinError:
                    pass
    return (path,) + (None,) * (width + 1) + ((None,) if gain else ()) + (message,)


def _short_row(path, record, message, gain):
    """The row of a file shorter than its header announces: the header's
    fields, and the shortness as the error."""
    return (path,) + record.fields() + (record.frame_count,) + ((None,) if gain else ()) + (message,)


def rows(files, *, workers=None, gain=False, header_only=True, progress=None):
    """Catalogue rows of (path, walked) pairs, in their order. progress, when
    given, is called with the number of files done after each chunk."""
    width = len(_quorbin.field_info())

    def work(chunk):
        out = [_row(path, walked, header_only, gain, width) for path, walked in chunk]
        return out

    chunks = [files[i:i + _CHUNK] for i in range(0, len(files), _CHUNK)]
    result = []
    if workers == 1 or len(chunks) <= 1:
        results = map(work, chunks)
        for chunk, done in zip(chunks, results):
            result.extend(done)
            if progress:
                progress(len(chunk))
    else:
        with ThreadPoolExecutor(max_workers=workers or os.cpu_count() or 1) as pool:
            for chunk, done in zip(chunks, pool.map(work, chunks)):
                result.extend(done)
                if progress:
                    progress(len(chunk))
    return [r for r in result if r is not None]


def catalog(paths, *, workers=None, gain=False, header_only=True, progress=False):
    """One row per image file as a pandas.DataFrame.

    paths: a path or a list of paths; folders are walked recursively and the
    files in them kept when their first bytes show an image format. A file
    named directly is always listed.
    Columns, the names and values of the dataset command's records
    (quorbin-scan --format jsonl): path, the header fields with their units
    in the names (format, date, exposure_time_s, ..., beam_center_x_mm,
    width_px, ...; see quorbin.fields()), frames (images in the file's
    series; the row describes the first), gain when gain=True (a full read),
    and error: None, or the message for a file that could not be read (its
    fields are then empty, except for a file shorter than its header
    announces: "incomplete file: N of M bytes" beside the header's fields).
    header_only=False also decodes every image's pixels, which checks them.
    workers: threads reading in parallel (default: one per processor).
    progress=True draws a progress bar (tqdm) on stderr.
    """
    files = expand(paths)
    bar = None
    if progress:
        from tqdm import tqdm

        bar = tqdm(total=len(files), unit="file")
    try:
        found = rows(files, workers=workers, gain=gain, header_only=header_only,
                     progress=bar.update if bar is not None else None)
    finally:
        if bar is not None:
            bar.close()
    return frame(found, gain)
