"""write: encodes an image band by band and streams its tiles into a KEL2 file, so an image
larger than memory needs about one band of it in memory at a time.

Every tile is coded from its own samples alone and the colour transform depends only on the
image's channels and bit depth, so a band of whole tile rows encoded on its own holds exactly
the tiles of the whole image's encode, with y counted from the band's top and offsets from the
band container's start. The file gets the header, metadata and index space first, the payloads
in tile order as the bands finish, then the index and the seal: the same bytes as
``encode(numpy.asarray(image))``.
"""
from __future__ import annotations

import io
import os
import struct
import zlib
from collections.abc import Iterable, Iterator
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import IO, Any

import kelp_v2_cpp as _native
import numpy as np

from . import _container as kel2
from . import _integrity, _output
from ._arrays import BIT_DEPTHS, MAX_CHANNELS, MAX_SIDE
from ._codec import (
    CODECS,
    DEFAULT_TILE_SIZE,
    MAX_TILE_SIZE,
    MIN_TILE_SIZE,
    PRESETS,
    Codec,
    Preset,
    _check_int,
    _check_name,
    check_quality,
    encode,
)
from ._running import ProgressCallback
from ._targets import band_metadata

#: Samples per band when the caller names no band height: a band is read, encoded and dropped
#: before the next, and the native encoder holds about three copies of it at once.
BAND_BYTES = 16 << 20

_SEAL = struct.Struct("<4sII")
PathLike = str | os.PathLike[str]


def check_source(image: Any, bit_depth: int | None, name: str = "image") -> tuple[
        tuple[int, ...], np.dtype[Any]]:
    """Shape and dtype of anything with ``shape`` and ``dtype`` (NumPy, memmap, Zarr, Dask),
    checked as `encode` checks an array but without reading a sample."""
    try:
        shape = tuple(int(n) for n in image.shape)
        dtype = np.dtype(image.dtype)
    except (AttributeError, TypeError):
        raise TypeError(
            f"{name} must be an array with shape and dtype (NumPy, np.memmap, Zarr or Dask), "
            f"got {type(image).__name__}"
        ) from None
    described = f"shape {shape} and dtype {dtype}"
    if dtype.kind != "u" or dtype.itemsize not in (1, 2):
        raise TypeError(f"{name} must be a uint8 or uint16 array, got {described}")
    if len(shape) not in (2, 3):
        raise ValueError(
            f"{name} must have shape (height, width) or (height, width, channels), "
            f"got {described}"
        )
    if 0 in shape[:2]:
        raise ValueError(f"{name} is empty: {described}")
    if max(shape[:2]) > MAX_SIDE:
        raise ValueError(f"{name} is too large: at most {MAX_SIDE} x {MAX_SIDE} pixels, "
                         f"got {described}")
    if len(shape) == 3 and not 1 <= shape[2] <= MAX_CHANNELS:
        raise ValueError(f"{name} must have 1 to {MAX_CHANNELS} channels on its last axis, "
                         f"got {described}")
    allowed = (None, 8) if dtype.itemsize == 1 else (None, *BIT_DEPTHS[1:])
    if bit_depth not in allowed:
        raise ValueError(f"bit_depth={bit_depth} does not fit a {dtype} {name}")
    return shape, dtype


def band_height(shape: tuple[int, ...], dtype: np.dtype[Any], tile_size: int,
                band_rows: int | None) -> int:
    """Rows per band: `band_rows` tile rows, or as many as fit in BAND_BYTES (at least one)."""
    if band_rows is None:
        row_bytes = int(np.prod(shape[1:])) * dtype.itemsize
        band_rows = max(1, BAND_BYTES // (row_bytes * tile_size))
    else:
        band_rows = _check_int("band_rows", band_rows, 1)
    return band_rows * tile_size


class ContainerStream:
    """A KEL2 file assembled from band containers handed in top to bottom; nothing appears
    at `path` until `finish` has written the whole file."""

    def __init__(self, path: PathLike | None, shape: tuple[int, ...], tile_size: int,
                 metadata: bytes, band_metadata: bytes = b"", *,
                 inputs: Iterable[PathLike] = (), overwrite: bool = True,
                 sink: IO[bytes] | None = None) -> None:
        # Checked before anything is written: never over an input, and through symlinks,
        # into devices and pipes as every writer of the package does. Without a path the
        # container goes into `sink`, a seekable in-memory file.
        self._output = (_output.Output(path, inputs=inputs, overwrite=overwrite)
                        if path is not None else None)
        self.path = Path(path) if path is not None else Path("memory")
        self._height, self._width = shape[0], shape[1]
        self._tile_size = tile_size
        # Bands carry only the encoder's own entry (an error bound), which the file keeps
        # after the caller's metadata.
        self._band_metadata = len(band_metadata)
        metadata = metadata + band_metadata
        self._metadata = metadata
        columns = -(-self._width // tile_size)
        self._tiles = columns * -(-self._height // tile_size)
        self._index = np.zeros(self._tiles, dtype=kel2.ENTRY)
        self._data_start = kel2.HEADER_SIZE + len(metadata) + kel2.ENTRY_SIZE * self._tiles
        self._header: kel2.Header | None = None
        self._next_tile = 0
        self._next_row = 0
        # A tile row may arrive in pieces of whole tiles, left to right: the next piece's
        # left edge and the row's height.
        self._next_x = 0
        self._row_height = 0
        self._cursor = self._data_start
        self._payload_crc = 0
        self._file: IO[bytes] | None = (self._output.open() if self._output is not None
                                        else sink)
        assert self._file is not None
        self._file.seek(self._data_start)

    @property
    def tiles(self) -> int:
        return self._tiles

    def add_band(self, y: int, band: bytes | bytearray | memoryview, x: int = 0) -> int:
        """Appends the tiles of a band container whose top left corner is image pixel
        (`x`, `y`); returns the number of tiles it held. A band spans the image's width, or
        a tile row comes in pieces of whole tiles from left to right (the last one reaching
        the right edge)."""
        if self._file is None:
            raise ValueError("the KEL2 file is already finished or abandoned")
        # A band container arrives sealed (checked here, which also covers its trip from a
        # worker); its payloads run from the end of its index to its seal.
        view = _integrity.unsealed(memoryview(band).cast("B"))
        header = kel2.read_header(view)
        right = x + header.width
        if (y != self._next_row or x != self._next_x or right > self._width
                or (right < self._width and (header.width % self._tile_size
                                             or header.height != min(self._tile_size,
                                                                     self._height - y)))
                or (x > 0 and header.height != self._row_height)
                or header.metadata_size != self._band_metadata):
            raise ValueError(f"band at row {y}, column {x} does not continue the image")
        if self._header is None:
            self._header = header
        elif (header.flags, header.bit_depth, header.channels, header.tile_size) != (
                self._header.flags, self._header.bit_depth, self._header.channels,
                self._header.tile_size):
            raise ValueError(f"band at row {y} was encoded with other settings")
        entries = np.frombuffer(view, kel2.ENTRY, count=header.tile_count,
                                offset=header.index_start).copy()
        payloads = view[header.data_start:]
        entries["y"] += np.uint16(y)
        entries["x"] += np.uint16(x)
        entries["offset"] += np.uint64(self._cursor - header.data_start)
        first = self._next_tile
        self._index[first:first + header.tile_count] = entries
        try:
            self._file.write(payloads)
        except OSError as error:
            raise OSError(error.errno, error.strerror, os.fspath(self.path)) from None
        self._payload_crc = zlib.crc32(payloads, self._payload_crc)
        self._cursor += len(payloads)
        self._next_tile += header.tile_count
        self._row_height = header.height
        if right == self._width:
            self._next_row += header.height
            self._next_x = 0
        else:
            self._next_x = right
        return header.tile_count

    def finish(self) -> int:
        """Writes the header, metadata, index and seal and moves the file into place; returns
        the file's length."""
        if self._file is None or self._header is None:
            raise ValueError("the KEL2 file is already finished or abandoned")
        if self._next_tile != self._tiles or self._next_row != self._height:
            raise ValueError(f"the bands cover {self._next_row} of {self._height} rows")
        header = kel2.Header(self._header.flags, self._header.bit_depth, self._header.channels,
                             self._width, self._height, self._tile_size, len(self._metadata),
                             self._tiles)
        prefix = header.pack() + self._metadata + self._index.tobytes()
        crc = kel2.crc32_combine(zlib.crc32(prefix), self._payload_crc,
                                 self._cursor - self._data_start)
        f, self._file = self._file, None
        try:
            f.write(_SEAL.pack(_integrity.SEAL_MAGIC, crc, _integrity.SEAL_SIZE))
            f.seek(0)
            f.write(prefix)
        except OSError as error:
            self.abandon()
            raise OSError(error.errno, error.strerror, os.fspath(self.path)) from None
        except BaseException:
            self.abandon()
            raise
        if self._output is not None:
            self._output.commit()
        return self._cursor + _integrity.SEAL_SIZE

    def abandon(self) -> None:
        """Drops the unfinished file; harmless after `finish`."""
        self._file = None
        if self._output is not None:
            self._output.discard()

    def __enter__(self) -> ContainerStream:
        return self

    def __exit__(self, *exc: object) -> None:
        self.abandon()


class _BandProgress:
    """Turns one band's progress into the whole image's."""

    def __init__(self, progress: ProgressCallback, total: int) -> None:
        self.progress = progress
        self.total = total
        self.done = 0

    def __call__(self, stage: str, completed: int, total: int) -> None:
        # The band's own "container" stage ends its tiles; the file's comes after all bands.
        self.progress("encode", self.done + completed, self.total)


def write(
    path: PathLike,
    image: Any,
    *,
    lossless: bool = True,
    quality: int | None = None,
    preset: Preset = "Balanced",
    codec: Codec = "auto",
    tile_size: int = DEFAULT_TILE_SIZE,
    threads: int = 0,
    metadata: bytes = b"",
    bit_depth: int | None = None,
    band_rows: int | None = None,
    progress: ProgressCallback | None = None,
    token: _native.OperationToken | None = None,
    overviews: bool = False,
    max_error: int | None = None,
    target_psnr: float | None = None,
    target_size: int | None = None,
) -> int:
    """Encodes `image` into the KEL2 file `path`, band by band; returns the file's length.

    `image` is anything sliceable into row bands with ``shape`` and ``dtype``: a NumPy array,
    an ``np.memmap``, a Zarr array, a Dask array. Only one band of whole tile rows (about
    16 MiB of samples, or `band_rows` tile rows) is in memory at a time, and the file holds
    exactly the bytes of ``encode(numpy.asarray(image), ...)`` with the same options, which
    mean what they mean there. The file appears whole or not at all: it is written under a
    temporary name in the same folder and renamed when complete. An existing file is
    replaced (a symlink is written through, a device or pipe written in place); a file the
    image is read from (a memmap or an opened KEL2 image) is refused.

    With `overviews`, the file's overview levels (``path.ovr1``, ``path.ovr2``, ...: each
    half the size of the one before, down to one tile) are written after it, for servers and
    viewers that show the image zoomed out; ``kelp_v2.open(path).levels`` opens them.

    `max_error` gives the same file as `encode`; `target_psnr` is met band by band, so the
    whole image lands on it too (its error is the bands' average), by other quantisers.
    `target_size` needs the whole image at once and is refused (ValueError).
    """
    length = write_output(path, image, inputs=_output.source_files(image), overwrite=True,
                          lossless=lossless, quality=quality, preset=preset, codec=codec,
                          tile_size=tile_size, threads=threads, metadata=metadata,
                          bit_depth=bit_depth, band_rows=band_rows, progress=progress,
                          token=token, max_error=max_error, target_psnr=target_psnr,
                          target_size=target_size)
    if overviews:
        from . import _overviews

        _overviews.build(path, threads=threads)
    return length


def write_output(
    path: PathLike,
    image: Any,
    *,
    inputs: Iterable[PathLike],
    overwrite: bool,
    lossless: bool = True,
    quality: int | None = None,
    preset: Preset = "Balanced",
    codec: Codec = "auto",
    tile_size: int = DEFAULT_TILE_SIZE,
    threads: int = 0,
    metadata: bytes = b"",
    bit_depth: int | None = None,
    band_rows: int | None = None,
    progress: ProgressCallback | None = None,
    token: _native.OperationToken | None = None,
    max_error: int | None = None,
    target_psnr: float | None = None,
    target_size: int | None = None,
) -> int:
    """`write`, never over `inputs` and over an existing file only with `overwrite`."""
    shape, dtype = check_source(image, bit_depth)
    tile_size = _check_int("tile_size", tile_size, MIN_TILE_SIZE, MAX_TILE_SIZE)
    preset = _check_name("preset", preset, PRESETS)  # type: ignore[assignment]
    codec = _check_name("codec", codec, CODECS)  # type: ignore[assignment]
    lossless, quality = check_quality(lossless, quality)
    if not isinstance(metadata, bytes):
        raise TypeError(f"metadata must be bytes, got {type(metadata).__name__}")
    rows = band_height(shape, dtype, tile_size, band_rows)
    options: dict[str, Any] = dict(lossless=lossless, quality=None if lossless else quality,
                                   preset=preset, codec=codec, tile_size=tile_size,
                                   threads=threads, bit_depth=bit_depth, token=token,
                                   max_error=max_error, target_psnr=target_psnr,
                                   target_size=target_size)
    entry = band_metadata(options)
    with ContainerStream(path, shape, tile_size, metadata, entry, inputs=inputs,
                         overwrite=overwrite) as stream:
        _encode_bands(stream, image, shape, rows, options, progress)
        return stream.finish()


def _encode_bands(stream: ContainerStream, image: Any, shape: tuple[int, ...], rows: int,
                  options: dict[str, Any], progress: ProgressCallback | None,
                  columns: int | None = None) -> None:
    """Encodes `image` band by band into `stream`, reading each band ahead of its encode;
    with `columns`, each band (one tile row) is encoded in pieces of that many columns."""
    feed = _BandProgress(progress, stream.tiles) if progress is not None else None
    step = columns or shape[1]
    for y, band in _bands(image, shape[0], rows):
        for x in range(0, shape[1], step):
            data = encode(band[:, x:x + step] if columns else band, progress=feed, **options)
            tiles = stream.add_band(y, data, x)
            del data
            if feed is not None:
                feed.done += tiles
        del band
    if progress is not None:
        progress("container", stream.tiles, stream.tiles)


def _read_band(image: Any, top: int, bottom: int, copy: bool) -> np.ndarray:
    band = np.asarray(image[top:bottom])
    # A memmap's rows are read when touched: copied here, so that the reading happens on
    # this thread rather than inside the encode.
    return np.array(band, copy=True) if copy else band


def _bands(image: Any, height: int, rows: int) -> Iterator[tuple[int, np.ndarray]]:
    """(top row, band) from top to bottom. The next band is read on a helper thread while
    the caller encodes the current one, so reading a file-backed or computed image (memmap,
    Zarr, Dask) overlaps the encode instead of leaving the cores idle in between."""
    tops = list(range(0, height, rows))
    copy = isinstance(image, np.memmap)
    if len(tops) == 1:
        yield 0, _read_band(image, 0, height, False)
        return
    with ThreadPoolExecutor(1, thread_name_prefix="kelp-read") as pool:
        ahead = pool.submit(_read_band, image, 0, min(rows, height), copy)
        for i, top in enumerate(tops):
            band = ahead.result()
            if i + 1 < len(tops):
                ahead = pool.submit(_read_band, image, tops[i + 1],
                                    min(tops[i + 1] + rows, height), copy)
            yield top, band
            del band


#: Samples per band when `encode` assembles a large image band by band: small enough that
#: the native encoder's working copies of a band stay within a few MiB (a tile row larger
#: than this is encoded in pieces of at least four tiles per worker thread).
ENCODE_BAND_BYTES = 1 << 20
#: Images above this many bytes of samples are encoded band by band (see `encode_in_bands`).
ENCODE_IN_BANDS_ABOVE = 32 << 20


def _pieces(shape: tuple[int, ...], itemsize: int, tile_size: int,
            threads: int) -> tuple[int, int | None]:
    """(rows, columns) of the pieces `encode` assembles an image from: bands of whole tile
    rows within ENCODE_BAND_BYTES, and a tile row larger than that in pieces of whole tiles
    (each tile is coded on its own, so the bytes stay the same), with enough tiles to keep
    every worker busy; columns is None when bands span the width."""
    row_bytes = int(np.prod(shape[1:])) * itemsize
    rows = max(1, ENCODE_BAND_BYTES // (row_bytes * tile_size)) * tile_size
    if row_bytes * tile_size <= ENCODE_BAND_BYTES:
        return rows, None
    tile_bytes = row_bytes // shape[1] * tile_size * tile_size
    per_piece = max(ENCODE_BAND_BYTES // tile_bytes, 4 * (threads or os.cpu_count() or 1))
    return rows, (per_piece * tile_size if per_piece * tile_size < shape[1] else None)


def encodes_in_pieces(shape: tuple[int, ...], itemsize: int, tile_size: int,
                      threads: int) -> bool:
    """Whether `encode_in_bands` would split an image of this shape at all."""
    rows, columns = _pieces(shape, itemsize, tile_size, threads)
    return rows < shape[0] or columns is not None


def encode_in_bands(array: np.ndarray, layout: Any, options: dict[str, Any],
                    metadata: bytes, progress: ProgressCallback | None) -> bytes:
    """The sealed container of `array`, assembled piece by piece in one growing buffer: the
    same bytes as one native encode of the whole image, which would hold several copies of
    it at once; this holds the image, the container and a few MiB."""
    tile_size = options["tile_size"]
    rows, columns = _pieces(array.shape, array.dtype.itemsize, tile_size, options["threads"])
    sink = io.BytesIO()
    with ContainerStream(None, array.shape, tile_size, metadata, band_metadata(options),
                         sink=sink) as stream:
        _encode_bands(stream, array, array.shape, rows, options, progress, columns)
        stream.finish()
    return sink.getvalue()


def encode_band(band: Any, options: dict[str, Any]) -> bytes:
    """One band's container, for writers that encode bands elsewhere (Dask workers)."""
    return encode(np.asarray(band), **options)

