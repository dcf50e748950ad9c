"""KELP v2 on Dask: read a KEL2 file as a lazy dask array, write a dask array into one KEL2
file with its bands encoded on the workers, and transcode many files across a cluster.

    >>> import kelp_v2.dask
    >>> scan = kelp_v2.dask.imread("slide.kel2")            # chunks of whole tiles
    >>> kelp_v2.dask.imwrite(scan[:, :, :3], "rgb.kel2", lossless=False, quality=8)

Works with any Dask scheduler; with a ``dask.distributed`` client the encodes of `imwrite`
stream back as they finish and `transcode` shows a progress bar over files. Needs the ``dask``
extra (``pip install 'kelp_v2_cpp[dask]'``).
"""
from __future__ import annotations

import importlib
import math
import os
import sys
import time
from collections import deque
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from ._codec import DEFAULT_TILE_SIZE
from ._lazy import LazyImage
from ._output import Output, source_files
from ._targets import band_metadata
from ._writer import (
    BAND_BYTES,
    ContainerStream,
    PathLike,
    band_height,
    check_source,
    encode_band,
    write_output,
)

# Dask and dask.distributed have partial type information: their names are Any here.
dask: Any = importlib.import_module("dask")
da: Any = importlib.import_module("dask.array")
_tokenize: Any = importlib.import_module("dask.base").tokenize

#: Samples per chunk that `imread` aims for when no chunks are given (whole tiles, square).
CHUNK_BYTES = 16 << 20


def _client(scheduler: Any = None) -> Any:
    """The dask.distributed client to use: `scheduler` itself when it is one, a new one for
    an address, the current one, or None (then Dask's default scheduler runs the work)."""
    try:
        distributed: Any = importlib.import_module("distributed")
        Client, get_client = distributed.Client, distributed.get_client
    except ImportError:  # dask without distributed: the local schedulers remain
        if scheduler is not None:
            raise ValueError("a scheduler address needs dask.distributed installed") from None
        return None
    if isinstance(scheduler, Client):
        return scheduler
    if isinstance(scheduler, str):
        return Client(scheduler)
    try:
        return get_client()
    except ValueError:
        return None


def default_chunks(shape: tuple[int, ...], itemsize: int, tile_size: int) -> tuple[int, ...]:
    """Square chunks of whole tiles holding about CHUNK_BYTES of samples, all channels."""
    pixel = int(np.prod(shape[2:])) * itemsize
    side = max(1, math.isqrt(CHUNK_BYTES // pixel) // tile_size) * tile_size
    return (min(side, shape[0]), min(side, shape[1]), *shape[2:])


def imread(path: PathLike, *, chunks: Any = None, verify: bool = True,
           threads: int = 1) -> Any:
    """A dask array over the KEL2 file `path`; each chunk is decoded from the file, touching
    only its tiles, when it is computed.

    `chunks` defaults to square regions of whole tiles of about 16 MiB. The file is opened
    (and, with `verify`, its seal checked) once here; the workers open it again by path, so
    they must see the same file. `threads` is the decode worker count per chunk (1: Dask
    spreads the chunks instead). `path` may be a URL (``https://``, ``s3://``, ...): each
    chunk then fetches only its tiles' bytes with range requests.
    """
    from . import _remote

    if _remote.is_url(path):
        # Read with range requests; the workers open the URL again.
        image: LazyImage = _remote.RemoteImage(str(path), verify=False, threads=threads)
        size, seal = _remote.stat(str(path))
        version: tuple[Any, ...] = (seal, size)
    else:
        image = LazyImage(path, verify=verify, threads=threads)
        stat = os.stat(path)
        version = (stat.st_mtime_ns, stat.st_size)
    if chunks is None:
        chunks = default_chunks(image.shape, image.dtype.itemsize, image.tile_size)
    name = "kelp2-imread-" + _tokenize(image.path, *version, chunks)
    return da.from_array(image, chunks=chunks, name=name, lock=False,
                         meta=np.empty((0,) * image.ndim, dtype=image.dtype))


def imwrite(
    array: Any,
    path: PathLike,
    *,
    scheduler: Any = None,
    band_rows: int | None = None,
    progress: Callable[[str, int, int], object] | None = None,
    **options: Any,
) -> int:
    """Encodes the dask array `array` into the KEL2 file `path`; returns the file's length.

    The image is cut into bands of whole tile rows (its own row chunks when they are such
    bands, else about 16 MiB or `band_rows` tile rows), each band is encoded as a task on the
    workers, and the band containers stream back in order into one file, which holds exactly
    the bytes of ``kelp_v2.encode(array.compute(), **options)``. `options` are those of
    `kelp_v2.encode` (``metadata`` included). A few bands per worker thread are in flight at a
    time, so neither the client nor the cluster holds the whole encoded image. `scheduler`:
    a distributed Client or scheduler address (default: the current client, else Dask's
    default scheduler). The file appears whole or not at all.
    """
    sources = source_files(array)
    if not isinstance(array, da.Array):  # a NumPy, Zarr or other array
        array = da.from_array(array)
    bit_depth = options.get("bit_depth")
    shape, dtype = check_source(array, bit_depth, "array")
    tile_size = int(options.get("tile_size", DEFAULT_TILE_SIZE))
    metadata = options.pop("metadata", b"")
    if not isinstance(metadata, bytes):
        raise TypeError(f"metadata must be bytes, got {type(metadata).__name__}")
    rows = band_height(shape, dtype, tile_size, band_rows)
    if band_rows is None:
        # Row chunks that are already bands of whole tile rows are kept, so that no samples
        # move between workers to make bands.
        given = array.chunks[0]
        if (given[0] % tile_size == 0 and all(c == given[0] for c in given[:-1])
                and given[0] * int(np.prod(shape[1:])) * dtype.itemsize <= 4 * BAND_BYTES):
            rows = given[0]
    bands = array.rechunk({0: rows, **{axis: -1 for axis in range(1, array.ndim)}})
    blocks = list(bands.to_delayed().ravel())
    encodes = [dask.delayed(encode_band, pure=True)(block, options) for block in blocks]
    tops = list(range(0, shape[0], rows))
    client = _client(scheduler)
    with ContainerStream(path, shape, tile_size, metadata, band_metadata(options),
                         inputs=sources) as stream:
        done = 0
        for top, data in zip(tops, _in_order(encodes, client)):
            done += stream.add_band(top, data)
            if progress is not None:
                progress("encode", done, stream.tiles)
        return stream.finish()


def _in_order(tasks: Sequence[Any], client: Any) -> Iterable[bytes]:
    """The tasks' results in task order, with a bounded number in flight."""
    if client is None:
        window = max(2, 2 * (os.cpu_count() or 1))
        for start in range(0, len(tasks), window):
            yield from dask.compute(*tasks[start:start + window])
        return
    threads = sum(client.nthreads().values()) or 1
    window = max(2, 2 * threads)
    pending: deque[Any] = deque()
    waiting = iter(tasks)
    try:
        for task in waiting:
            pending.append(client.compute(task))
            if len(pending) >= window:
                break
        while pending:
            future = pending.popleft()
            result = future.result()
            future.release()
            for task in waiting:
                pending.append(client.compute(task))
                break
            yield result
    finally:
        for future in pending:
            future.cancel()


@dataclass(frozen=True)
class Transcoded:
    """What became of one input of `transcode`."""

    input: str
    output: str | None
    #: Length of the KEL2 file written, 0 on failure.
    bytes: int = 0
    #: The reason it failed ("ExceptionType: message"), None on success.
    error: str | None = None
    seconds: float = 0.0

    @property
    def ok(self) -> bool:
        return self.error is None


def transcode_one(source: str, output: str, options: dict[str, Any],
                  overwrite: bool = False) -> Transcoded:
    """Encodes one image file (or re-encodes a KEL2 file) into `output`, never over `source`
    and over an existing file only with `overwrite`; never raises."""
    from ._files import is_container, read_image

    started = time.perf_counter()
    try:
        path = Path(source)
        opts = dict(options)
        data = path.read_bytes()
        if is_container(data):
            with LazyImage(path) as image:
                if image.bit_depth == 10:
                    opts.setdefault("bit_depth", 10)
                length = write_output(output, image, inputs=[source], overwrite=overwrite,
                                      **opts)
        else:
            loaded = read_image(data, source)
            if loaded.bit_depth is not None:
                opts.setdefault("bit_depth", loaded.bit_depth)
            length = write_output(output, loaded.array, inputs=[source],
                                  overwrite=overwrite, **opts)
        return Transcoded(source, output, length, None, time.perf_counter() - started)
    except Exception as error:  # reported per file; the other files go on
        return Transcoded(source, None, 0, f"{type(error).__name__}: {error}",
                          time.perf_counter() - started)


def _outputs(inputs: Sequence[PathLike], folder: Path, suffix: str) -> list[str | None]:
    """The output path of every input; None for an input whose name another input already
    took."""
    taken: dict[Path, int] = {}
    outputs: list[str | None] = []
    for i, source in enumerate(inputs):
        target = folder / (Path(source).stem + suffix)
        if target in taken:
            outputs.append(None)
        else:
            taken[target] = i
            outputs.append(str(target))
    return outputs


def transcode(
    inputs: Iterable[PathLike],
    output_folder: PathLike,
    *,
    scheduler: Any = None,
    suffix: str = ".kel2",
    progress: bool | None = None,
    overwrite: bool = False,
    **options: Any,
) -> list[Transcoded]:
    """Encodes every input image (any file `kelp2 encode` reads, or a KEL2 file to re-encode)
    into `output_folder` as NAME.kel2, one task per file spread over the cluster.

    A file that fails is reported in its `Transcoded` record (``error``) and the others go on;
    nothing is written for it. `options` are those of `kelp_v2.encode`. `scheduler` works as in
    `imwrite`. `progress` shows a bar over files on stderr (default: when stderr is a
    terminal). Returns one record per input, in input order.

    An output that already exists is refused (reported in its record, the others go on)
    unless `overwrite`; an output that is one of the inputs (transcoding a folder of KEL2 files
    into itself) is always refused, so no input is ever lost.
    """
    if not isinstance(overwrite, bool):
        raise TypeError(f"overwrite must be True or False, got {type(overwrite).__name__}")
    sources = [os.fspath(p) for p in inputs]
    folder = Path(output_folder)
    folder.mkdir(parents=True, exist_ok=True)
    outputs = _outputs(sources, folder, suffix)
    results: list[Transcoded | None] = [None] * len(sources)
    for i, output in enumerate(outputs):
        if output is None:
            results[i] = Transcoded(sources[i], None, 0, "ValueError: another input has the "
                                    f"same name, {Path(sources[i]).stem + suffix}")
            continue
        try:  # checked here, before any task runs
            Output(output, inputs=sources, overwrite=overwrite,
                   force_hint="overwrite=True (kelp2 batch: -f)")
        except (OSError, ValueError) as error:
            outputs[i] = None
            results[i] = Transcoded(sources[i], None, 0,
                                    f"{type(error).__name__}: {_output_message(error)}")
    todo = [i for i, output in enumerate(outputs) if output is not None]
    show = sys.stderr.isatty() if progress is None else progress
    bar = _bar(len(sources), show)
    bar(len(sources) - len(todo))
    client = _client(scheduler)
    if client is not None:
        as_completed = importlib.import_module("distributed").as_completed
        futures = {client.submit(transcode_one, sources[i], outputs[i], options, overwrite,
                                 pure=False): i
                   for i in todo}
        for future in as_completed(futures):
            results[futures[future]] = future.result()
            bar(1)
    else:
        tasks = [dask.delayed(transcode_one, pure=False)(sources[i], outputs[i], options,
                                                          overwrite)
                 for i in todo]
        for i, result in zip(todo, dask.compute(*tasks)):
            results[i] = result
        bar(len(todo))
    bar(None)
    return [r for r in results if r is not None]


def _output_message(error: BaseException) -> str:
    if isinstance(error, OSError) and error.filename is not None and error.strerror:
        return f"{error.filename}: {error.strerror}"
    return str(error)


def _bar(total: int, show: bool) -> Callable[[int | None], None]:
    """A callable that advances a progress bar over files by n, or closes it for None."""
    if not show:
        return lambda n: None
    try:
        tqdm: Any = importlib.import_module("tqdm").tqdm
    except ImportError:
        done = [0]

        def plain(n: int | None) -> None:
            if n is None:
                sys.stderr.write("\n")
                return
            done[0] += n
            sys.stderr.write(f"\rtranscode: {done[0]}/{total} files")
            sys.stderr.flush()

        return plain
    bar = tqdm(total=total, desc="transcode", unit="file", file=sys.stderr, leave=False)

    def advance(n: int | None) -> None:
        if n is None:
            bar.close()
        else:
            bar.update(n)

    return advance


def build_overviews(path: PathLike, *, scheduler: Any = None, force: bool = False) -> list[str]:
    """Writes the overview levels of the KEL2 file `path` that are missing or stale (all with
    `force`) as tasks on a Dask cluster: each level is read in chunks from the one above,
    halved chunk by chunk and written with `imwrite`. The files are those
    `kelp_v2.write(..., overviews=True)` makes, byte for byte. Returns the paths written."""
    from . import _overviews

    path = os.fspath(path)
    state = _overviews.source_state(path)
    with LazyImage(path, verify=False) as image:
        count = _overviews.level_count(image.width, image.height, image.tile_size)
        options: dict[str, Any] = dict(lossless=image.lossless, preset="Fast",
                                       tile_size=image.tile_size, bit_depth=image.bit_depth)
    written: list[str] = []
    source = path
    rebuild = force
    for level in range(1, count + 1):
        target = _overviews.level_path(path, level)
        if not rebuild and _overviews._is_fresh(target, state):
            source = target
            continue
        rebuild = True
        above = imread(source, verify=False)  # chunks of whole tiles: even sides
        chunks = tuple(tuple(-(-c // 2) for c in axis) for axis in above.chunks[:2])
        half = above.map_blocks(_overviews.halve, chunks=chunks + above.chunks[2:],
                                dtype=above.dtype)
        imwrite(half, target, scheduler=scheduler,
                metadata=_overviews._metadata(state, level, os.path.basename(path)), **options)
        written.append(target)
        source = target
    extra = count + 1
    while os.path.exists(_overviews.level_path(path, extra)):
        os.unlink(_overviews.level_path(path, extra))
        extra += 1
    return written
