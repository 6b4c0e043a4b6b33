"""The catalogue as a dask.dataframe, for datasets beyond one machine.

    import dask.distributed, quorbin.dask
    client = dask.distributed.Client("scheduler:8786")
    table = quorbin.dask.catalog(["/archive/2026"]).compute()

The folders are walked here; each partition reads its chunk of files where the
scheduler runs it (threads, processes or a cluster's workers), which need
quorbin installed and the files at the same paths.
"""

import dask
import dask.dataframe as dd

from . import _catalog

# Files per partition: a partition is one task, so it should last long enough
# (a few hundred milliseconds of header reads) for the scheduler's cost per
# task to vanish, and its table stay small.
FILES_PER_PARTITION = 2000


def _partition(files, workers, gain, header_only):
    return _catalog.frame(
        _catalog.rows(files, workers=workers, gain=gain, header_only=header_only), gain)


def catalog(paths, *, workers=None, gain=False, header_only=True, progress=False,
            files_per_partition=FILES_PER_PARTITION):
    """The table of quorbin.catalog as a dask.dataframe.DataFrame with one
    partition per chunk of files_per_partition files; compute() it on any
    scheduler. workers: threads per partition (default: one per processor
    of the machine running it). progress is accepted for symmetry with
    quorbin.catalog; a computation's progress is shown by the scheduler
    (dask.diagnostics.ProgressBar, distributed.progress or the dashboard).
    Each partition keeps its own index from 0; reset_index(drop=True) after
    compute() numbers the rows like quorbin.catalog.
    """
    del progress
    if files_per_partition < 1:
        raise ValueError("files_per_partition must be at least 1")
    files = _catalog.expand(paths)
    meta = _catalog.frame([], gain)
    chunks = [files[i:i + files_per_partition] for i in range(0, len(files), files_per_partition)]
    if not chunks:
        return dd.from_pandas(meta, npartitions=1)
    parts = [dask.delayed(_partition)(chunk, workers, gain, header_only) for chunk in chunks]
    return dd.from_delayed(parts, meta=meta, verify_meta=False)
