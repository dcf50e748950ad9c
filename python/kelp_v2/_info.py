"""info: what a KEL2 container holds, read from its header and tile index alone."""
from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING

import kelp_v2_cpp as _native

from ._arrays import Layout
from ._codec import as_byte_view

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
    #: Header, metadata and tile index bytes.
    overhead_bytes: int
    #: Length of the whole container.
    container_bytes: int

    @property
    def shape(self) -> tuple[int, ...]:
        """Shape of the array that `decode` returns for the whole image."""
        return Layout(self.width, self.height, self.channels, self.bit_depth).shape

    @property
    def bits_per_pixel(self) -> float:
        return 8.0 * self.container_bytes / (self.width * self.height)


def info(data: EncodedData) -> ContainerInfo:
    """Reads a container's header and tile index without decoding any tile.

    Payload checksums are not verified here (`decode` does that). A container whose header
    or index is malformed raises ValueError.
    """
    view = as_byte_view(data)
    try:
        parsed = _native.inspect_container(view)
    except RuntimeError as error:
        # Same exception family as decode, which reports these faults as ValueError.
        raise ValueError(str(error)) from None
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
    return ContainerInfo(
        width=parsed["width"],
        height=parsed["height"],
        channels=parsed["channels"],
        bit_depth=parsed["bit_depth"],
        tile_size=parsed["tile_size"],
        lossless=bool(flags & _FLAG_LOSSLESS),
        color_decorrelated=bool(flags & _FLAG_COLOR_DECORRELATED),
        metadata=parsed["metadata"],
        tiles=entries,
        tile_modes=counts,
        stored_bytes=stored,
        payload_bytes=payload,
        overhead_bytes=_HEADER_SIZE + len(parsed["metadata"]) + _INDEX_ENTRY_SIZE * entries,
        container_bytes=view.nbytes,
    )
