"""info, verify and rewrite_metadata: what a KEL2 container holds, read from its header and
tile index; whether all of it is intact; new metadata without re-encoding a tile."""
from __future__ import annotations

import os
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import kelp_v2_cpp as _native
import numpy as np

from . import _integrity
from ._arrays import Layout
from ._codec import MAX_THREADS, _check_bool, _check_int, as_byte_view, decode_raw
from ._errors import DamagedDataError, native_errors
from ._reader import open_container
from ._source import FileSource, stream_bad_tile
from ._targets import split_metadata

if TYPE_CHECKING:
    from ._codec import EncodedData

#: Tile mode names in the order of their numbers in the tile index.
MODES = ("raw", "predictive", "palette", "wavelet")

_FLAG_LOSSLESS = 1
_FLAG_COLOR_DECORRELATED = 2
_HEADER_SIZE = 26
_INDEX_ENTRY_SIZE = 32
# Positions in the entry tuples of inspect_container.
_ENTRY_MODE, _ENTRY_SIZE, _ENTRY_RAW_SIZE = 4, 9, 10


@dataclass(frozen=True)
class ContainerInfo:
    """Header values, tile counts and stored sizes of a KEL2 container."""

    width: int
    height: int
    channels: int
    bit_depth: int
    tile_size: int
    lossless: bool
    color_decorrelated: bool
    metadata: bytes
    tiles: int
    #: Number of tiles per mode name ("raw", "predictive", "palette", "wavelet").
    tile_modes: dict[str, int]
    #: Stored payload bytes per mode name, after the entropy stage.
    stored_bytes: dict[str, int]
    #: Bytes of all mode payloads before the entropy stage.
    payload_bytes: int
    #: Header, metadata and tile index bytes, and the seal's.
    overhead_bytes: int
    #: Length of the whole container, its seal included.
    container_bytes: int
    #: Whether the container ends with an integrity seal (whose checksum matched, except in
    #: `info_file`, which does not read the payloads).
    sealed: bool = False
    #: "sealed and intact", "unsealed", "seal missing or cut" (the bytes after the last
    #: payload begin like a seal but end early: the file was cut), or, from `info_file`,
    #: "sealed, not checked".
    integrity: str = _integrity.UNSEALED
    #: Largest difference of a decoded sample from the original: 0 when lossless, N for an
    #: encode with ``max_error=N`` (near-lossless), None for other lossy encodes.
    max_error: int | None = None

    @property
    def shape(self) -> tuple[int, ...]:
        """Shape of the array that `decode` returns for the whole image."""
        return Layout(self.width, self.height, self.channels, self.bit_depth).shape

    @property
    def bits_per_pixel(self) -> float:
        return 8.0 * self.container_bytes / (self.width * self.height)


def _inspect(view: memoryview) -> Any:
    with native_errors(reading=True):
        return _native.inspect_container(view)


def info(data: EncodedData) -> ContainerInfo:
    """Reads a container's header and tile index without decoding any tile.

    A sealed container's seal is checked (the seal covers the header, metadata and index);
    payload checksums are not verified here (`decode` and `verify` do that). A container
    whose header or index is malformed or whose seal does not match raises DamagedDataError
    (a ValueError).
    """
    whole = as_byte_view(data)
    view = _integrity.unsealed(whole)
    parsed = _inspect(view)
    if whole.nbytes != view.nbytes:
        state = _integrity.SEALED
    else:
        end = _integrity.payload_end(parsed["entries"], 0)
        state = _integrity.seal_state(whole.nbytes, bytes(whole[-_integrity.SEAL_SIZE:]), end)
    return _summary(parsed, whole.nbytes, whole.nbytes - view.nbytes, state)


def _summary(parsed: Any, length: int, seal_bytes: int, state: str) -> ContainerInfo:
    counts = dict.fromkeys(MODES, 0)
    stored = dict.fromkeys(MODES, 0)
    payload = 0
    for entry in parsed["entries"]:
        mode = MODES[entry[_ENTRY_MODE]]
        counts[mode] += 1
        stored[mode] += entry[_ENTRY_SIZE]
        payload += entry[_ENTRY_RAW_SIZE]
    entries = len(parsed["entries"])
    flags = parsed["flags"]
    metadata, max_error = split_metadata(parsed["metadata"], bool(flags & _FLAG_LOSSLESS))
    return ContainerInfo(
        width=parsed["width"],
        height=parsed["height"],
        channels=parsed["channels"],
        bit_depth=parsed["bit_depth"],
        tile_size=parsed["tile_size"],
        lossless=bool(flags & _FLAG_LOSSLESS),
        color_decorrelated=bool(flags & _FLAG_COLOR_DECORRELATED),
        metadata=metadata,
        tiles=entries,
        tile_modes=counts,
        stored_bytes=stored,
        payload_bytes=payload,
        overhead_bytes=_HEADER_SIZE + len(parsed["metadata"]) + _INDEX_ENTRY_SIZE * entries
        + seal_bytes,
        container_bytes=length,
        sealed=state in (_integrity.SEALED, SEALED_UNCHECKED),
        integrity=state,
        max_error=max_error,
    )


#: The state `info_file` gives a sealed file: its seal is there, its checksum unread.
SEALED_UNCHECKED = "sealed, not checked"


def _cut_seal(summary: ContainerInfo) -> DamagedDataError:
    return DamagedDataError(
        f"KELP v2 {_integrity.SEAL_CUT}: the container ends a few bytes into where its seal "
        "would be (the package seals every file it writes); it was cut short")


def _file_summary(source: FileSource, state: str) -> ContainerInfo:
    """The summary of a file's header and index, checked by the native parser, without a
    Python object per tile (a file may hold 2^24 of them)."""
    with native_errors(reading=True):
        container = open_container(source.view)
    try:
        entries = source.entries
        assert entries is not None  # the parser accepted the header
        modes = entries["mode"].astype(np.intp)
        stored = np.bincount(modes, weights=entries["size"], minlength=len(MODES))
        sealed = state in (_integrity.SEALED, SEALED_UNCHECKED)
        flags = container.flags
        raw_metadata = container.metadata
        metadata, max_error = split_metadata(raw_metadata, bool(flags & _FLAG_LOSSLESS))
        return ContainerInfo(
            width=container.width,
            height=container.height,
            channels=container.channels,
            bit_depth=container.bit_depth,
            tile_size=container.tile_size,
            lossless=bool(flags & _FLAG_LOSSLESS),
            color_decorrelated=bool(flags & _FLAG_COLOR_DECORRELATED),
            metadata=metadata,
            tiles=container.tile_count,
            tile_modes=dict(zip(MODES, container.mode_counts)),
            stored_bytes={mode: int(n) for mode, n in zip(MODES, stored)},
            payload_bytes=int(entries["raw_size"].sum(dtype=np.uint64)),
            overhead_bytes=_HEADER_SIZE + len(raw_metadata) + _INDEX_ENTRY_SIZE * len(entries)
            + (_integrity.SEAL_SIZE if sealed else 0),
            container_bytes=source.length,
            sealed=sealed,
            integrity=state,
            max_error=max_error,
        )
    finally:
        container.release()


def _file_state(source: FileSource) -> str:
    with native_errors(reading=True):
        container = open_container(source.view)
    try:
        end = container.payload_end
    finally:
        container.release()
    return _integrity.seal_state(source.length, source.tail, end)


def info_file(path: str | os.PathLike[str]) -> ContainerInfo:
    """`info` of a KEL2 file, reading only its header, metadata, tile index and last bytes:
    constant time and memory whatever the file's size. The seal's checksum is not read
    (`verify_file` does that); a sealed file reports "sealed, not checked"."""
    name = os.fspath(path)
    with open(name, "rb") as f:
        source = FileSource(name, f)
        try:
            state = _file_state(source)
            return _file_summary(source, SEALED_UNCHECKED if state == _integrity.SEALED
                                 else state)
        finally:
            source.close()


def verify_file(path: str | os.PathLike[str], *, decode: bool = False,
                threads: int = 0) -> ContainerInfo:
    """`verify` of a KEL2 file, streamed: the file is read in pieces of a few MiB (the seal's
    CRC-32, then every stored tile payload's), so memory stays bounded whatever its size;
    with `decode`, every tile is decoded, a band of tile rows at a time."""
    threads = _check_int("threads", threads, 0, MAX_THREADS)
    decode = _check_bool("decode", decode)
    name = os.fspath(path)
    with open(name, "rb") as f:
        source = FileSource(name, f)
        try:
            state = _file_state(source)
            summary = _file_summary(source, state)
            if state == _integrity.SEAL_CUT:
                raise _cut_seal(summary)
            assert source.entries is not None
            try:
                if state == _integrity.SEALED:
                    source.check_seal()
            finally:
                # Named when its own checksum fails, as `verify` does.
                tile = stream_bad_tile(f.fileno(), source.entries, name)
                if tile is not None:
                    raise DamagedDataError(
                        f"KELP v2 tile checksum mismatch: tile at x {tile[0]}, y {tile[1]}")
        finally:
            source.close()
    if decode:
        from ._lazy import LazyImage

        with LazyImage(name, verify=False, threads=threads, max_pixels=None) as image:
            rows = max(image.tile_size,
                       (16 << 20) // max(1, image.width * image.channels * image.dtype.itemsize)
                       // image.tile_size * image.tile_size)
            for top in range(0, image.height, rows):
                image.read((0, top, image.width, min(rows, image.height - top)))
    return summary


def verify(data: EncodedData, *, decode: bool = False, threads: int = 0) -> ContainerInfo:
    """Checks that a container is intact: its header and index, its seal when it has one and
    the checksum of every stored tile payload; with `decode`, also decodes every tile.

    Returns what `info` returns, whose `integrity` is "sealed and intact" or "unsealed";
    raises DamagedDataError (a ValueError) naming the first fault found, also for a seal cut
    short ("seal missing or cut"). `decode` needs memory for the whole image and ignores the pixel limit.
    """
    threads = _check_int("threads", threads, 0, MAX_THREADS)
    decode = _check_bool("decode", decode)
    whole = as_byte_view(data)
    summary = info(whole)
    if summary.integrity == _integrity.SEAL_CUT:
        raise _cut_seal(summary)
    view = _integrity.unsealed(whole) if summary.sealed else whole
    tile = _integrity.bad_tile(view, _inspect(view)["entries"])
    if tile is not None:
        raise DamagedDataError(f"KELP v2 tile checksum mismatch: tile at x {tile[0]}, y {tile[1]}")
    if decode:
        decode_raw(view, threads=threads, max_pixels=None)
    return summary


def rewrite_metadata(data: EncodedData, metadata: bytes) -> bytes:
    """The container with its metadata replaced by `metadata`, no tile re-encoded.

    The result is sealed; a sealed input's seal is checked first.
    """
    if not isinstance(metadata, bytes):
        raise TypeError(f"metadata must be bytes, got {type(metadata).__name__}")
    view = _integrity.unsealed(as_byte_view(data))
    with native_errors(reading=True):
        rewritten = _native.rewrite_metadata(view, metadata)
    return _integrity.seal(rewritten)
