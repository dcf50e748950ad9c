"""info, verify and rewrite_metadata: what a KEL2 container holds, read from its header and
tile index; whether all of it is intact; new metadata without re-encoding a tile."""
from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import kelp_v2_cpp as _native

from . import _integrity
from ._arrays import Layout
from ._codec import MAX_THREADS, _check_int, as_byte_view, decode_raw
from ._errors import DamagedDataError, native_errors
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
    #: Whether the container ends with an integrity seal (whose checksum matched).
    sealed: bool = False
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
        + (whole.nbytes - view.nbytes),
        container_bytes=whole.nbytes,
        sealed=whole.nbytes != view.nbytes,
        max_error=max_error,
    )


def verify(data: EncodedData, *, decode: bool = False, threads: int = 0) -> ContainerInfo:
    """Checks that a container is intact: its header and index, its seal when it has one and
    the checksum of every stored tile payload; with `decode`, also decodes every tile.

    Returns what `info` returns; raises DamagedDataError (a ValueError) naming the first fault
    found. `decode` needs memory for the whole image and ignores the pixel limit.
    """
    threads = _check_int("threads", threads, 0, MAX_THREADS)
    whole = as_byte_view(data)
    summary = info(whole)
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
