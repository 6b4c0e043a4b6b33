"""Watching a dataset while it is collected."""

import os

from . import _quorbin
from ._catalog import _row, _dtypes

# How long one wait in the compiled watcher lasts: Python handles an
# interrupt (Ctrl-C) between two waits.
_WAIT = 0.2


def follow(paths, idle=None, settle=2.0, poll=None):
    """Yields one header record (a dict of the catalogue's columns: path, the
    header fields, frames, error) for each image file found under paths: first
    the files present, then each new file once it is whole, in the order the
    files arrived.

    A file is whole when it holds the bytes its header announces; where the
    format announces none, once it has not changed for settle seconds. Files
    named as temporary (a leading ".", ".tmp", ".part") are left alone until
    renamed. New files are seen through inotify, or, with poll (seconds), by
    scanning the folders that often (network file systems, where inotify does
    not see another host's writes). The generator ends after idle seconds
    without a new file (never with idle=None); a file shorter than its header
    announces is yielded with "incomplete file: N of M bytes" as its error.
    """
    if isinstance(paths, (str, bytes, os.PathLike)):
        paths = [paths]
    roots = [os.fsencode(os.fspath(p)) for p in paths]
    if settle is None or settle < 0:
        raise ValueError("settle must be 0 or more seconds")
    if idle is not None and idle <= 0:
        raise ValueError("idle must be above 0 seconds (or None)")
    if poll is not None and poll <= 0:
        raise ValueError("poll must be above 0 seconds (or None)")
    watcher = _quorbin.Follower(roots, -1.0 if idle is None else float(idle), float(settle),
                                0.0 if poll is None else float(poll))
    names = [name for name, _ in _dtypes(False)]
    width = len(_quorbin.field_info())
    while True:
        found = watcher.next(_WAIT)
        if found is None:
            return
        if not found:
            continue
        row = _row(os.fsdecode(found), True, True, False, width)
        if row is not None:
            yield dict(zip(names, row))
