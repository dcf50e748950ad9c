"""The integrity seal the package appends to every container it writes, and the pixel limit
that guards decodes against containers claiming huge images.

Seal (12 bytes after the last tile payload, little-endian):
    0 magic b"K2SL"    4 CRC-32 of every byte before the seal    8 seal length (12)

Readers that know nothing of the seal skip it: a container may carry bytes after its last
payload. A container is sealed exactly when its last 12 bytes hold the seal's magic and
length; nothing in the index is consulted, so no edit of it can turn the check off. A sealed
container's CRC-32 must match (an unsealed container that happens to end like a seal is a
2^-64 event and is refused as damaged). A damaged magic or length makes the seal
unrecognisable; `seal_state` then still tells a seal cut short (bytes after the last payload
that begin like a seal but end early) from a container that never had one.
"""
from __future__ import annotations

import enum
import struct
import sys
import zlib
from collections.abc import Sequence
from typing import Literal, TypeAlias

import kelp_v2_cpp as _native
import numpy as np

from ._errors import DamagedDataError, ImageTooLargeError

SEAL_MAGIC = b"K2SL"
SEAL_SIZE = 12
_SEAL = struct.Struct("<4sII")

HEADER_SIZE = 26
_MAGIC = b"KEL2"
_HEADER_SIZE_FIELDS = struct.Struct("<II")  # width, height
_WIDTH_OFFSET = 8
_CHANNELS_OFFSET, _BIT_DEPTH_OFFSET = 7, 6
_FLAG_LOSSLESS = 1
# Positions in the entry tuples of inspect_container.
_OFFSET, _SIZE, _CHECKSUM = 8, 9, 11

#: Default of ``kelp_v2.MAX_IMAGE_PIXELS``: 2^28 pixels (a 16384 x 16384 image).
DEFAULT_MAX_IMAGE_PIXELS = 1 << 28

DAMAGED = "header or index damaged"


class _Setting(enum.Enum):
    MODULE = "kelp_v2.MAX_IMAGE_PIXELS"


#: Default of every ``max_pixels=`` argument: the value of ``kelp_v2.MAX_IMAGE_PIXELS`` at the
#: time of the call.
FROM_SETTING = _Setting.MODULE
MaxPixels: TypeAlias = "int | None | Literal[_Setting.MODULE]"


def _crc32(data: memoryview, start: int = 0) -> int:
    # The codec's CRC-32 (kelp_v2_cpp.crc32, carry-less folding where the processor has it)
    # is zlib's and about three times as fast as zlib's kernel on large buffers (4.6 against
    # 15 ms on 32 MiB); zlib's takes a running value.
    return _native.crc32(data) if start == 0 else zlib.crc32(data, start)


def seal(container: bytes | bytearray | memoryview) -> bytes:
    """`container` followed by its seal."""
    body = memoryview(container).cast("B")
    trailer = _SEAL.pack(SEAL_MAGIC, _crc32(body), SEAL_SIZE)
    return b"".join((body, trailer))


def is_sealed(data: memoryview) -> bool:
    """Whether the bytes end in a seal (its magic and length); says nothing of its checksum."""
    if len(data) < HEADER_SIZE + SEAL_SIZE:
        return False
    magic, _crc, length = _SEAL.unpack(data[-SEAL_SIZE:])
    return bool(magic == SEAL_MAGIC and length == SEAL_SIZE)


def check_seal(data: memoryview) -> bool:
    """Raises DamagedDataError "header or index damaged" when `data` is sealed and its
    checksum does not match; returns whether it was sealed. Unsealed containers pass."""
    if not is_sealed(data):
        return False
    _magic, crc, _length = _SEAL.unpack(data[-SEAL_SIZE:])
    body = data[:-SEAL_SIZE]
    if _crc32(body) != crc:
        # The seal cannot tell where the damage is; a tile whose own checksum fails is named,
        # as the header may be intact then. Either way nothing in the container is trusted.
        tile = bad_tile(body)
        if tile is not None:
            raise DamagedDataError(
                f"KELP v2 tile checksum mismatch: tile at x {tile[0]}, y {tile[1]} (and the "
                "container's seal does not match its bytes)"
            )
        raise DamagedDataError(f"KELP v2 {DAMAGED}: the container's seal does not match its bytes")
    return True


#: What `seal_state` finds.
SEALED = "sealed and intact"
UNSEALED = "unsealed"
SEAL_CUT = "seal missing or cut"


def payload_end(entries: Sequence[Sequence[int]], data_start: int) -> int:
    """Where the last stored payload of an index ends (`data_start` when none stores bytes)."""
    return max((e[_OFFSET] + e[_SIZE] for e in entries), default=data_start)


def seal_state(length: int, tail: bytes, end: int) -> str:
    """SEALED, UNSEALED or SEAL_CUT for a container of `length` bytes whose last payload ends
    at `end` and whose last bytes (up to SEAL_SIZE of them) are `tail`.

    SEALED only says that the seal is recognised; its checksum is `check_seal`'s business.
    A seal cut short leaves 1 to 11 bytes after the last payload that begin as a seal does
    (its magic, or the start of it); those bytes could be no part of the image.
    """
    if len(tail) >= SEAL_SIZE and length >= HEADER_SIZE + SEAL_SIZE:
        magic, _crc, size = _SEAL.unpack(tail[-SEAL_SIZE:])
        if magic == SEAL_MAGIC and size == SEAL_SIZE:
            return SEALED
    trailing = length - end
    if 0 < trailing < SEAL_SIZE:
        cut = tail[len(tail) - trailing:]
        if cut[: len(SEAL_MAGIC)] == SEAL_MAGIC[: len(cut)]:
            return SEAL_CUT
    return UNSEALED


def bad_tile(body: memoryview, entries: Sequence[Sequence[int]] | None = None
             ) -> tuple[int, int] | None:
    """(x, y) of the first tile whose stored payload fails its checksum, or None when every
    payload matches or the index cannot be read. `entries` are those of inspect_container,
    read from `body` when not given."""
    if entries is None:
        try:
            entries = list(_native.inspect_container(body)["entries"])
        except (ValueError, RuntimeError, MemoryError):
            return None
    crcs = range_checksums(body, [(e[_OFFSET], e[_SIZE]) for e in entries])
    for entry in entries:
        if crcs[entry[_OFFSET], entry[_SIZE]] != entry[_CHECKSUM]:
            return entry[0], entry[1]
    return None


def range_checksums(data: memoryview, ranges: list[tuple[int, int]]
                    ) -> dict[tuple[int, int], int]:
    """The CRC-32 of each distinct (offset, size) range of `data`, each computed once.

    Entries may share one identical range (a writer may store identical tiles once); ranges
    that overlap without being identical are refused as a damaged index, as the decoder
    does, so the work stays in proportion to the length of `data`.
    """
    distinct = sorted(set(ranges))
    end = 0
    for offset, size in distinct:
        if offset < end:
            raise DamagedDataError("overlapping KEL2 tile payloads")
        end = offset + size
    return {(o, n): _crc32(data[o : o + n]) for o, n in distinct}


def unsealed(data: memoryview) -> memoryview:
    """The container without its seal (the same view when there is none); checks the seal."""
    return data[:-SEAL_SIZE] if check_seal(data) else data


def pixel_limit(max_pixels: MaxPixels) -> int | None:
    """The limit in force: `max_pixels`, or the package setting when it is FROM_SETTING."""
    if max_pixels is FROM_SETTING:
        package = sys.modules.get(__package__ or "kelp_v2")
        limit = getattr(package, "MAX_IMAGE_PIXELS", DEFAULT_MAX_IMAGE_PIXELS)
    else:
        limit = max_pixels
    if limit is not None and (isinstance(limit, bool) or not isinstance(limit, int)):
        raise TypeError(f"max_pixels must be an integer or None, got {type(limit).__name__}")
    return limit


def header_size(data: memoryview) -> tuple[int, int] | None:
    """(width, height) from a container's header, or None when the bytes do not start with
    one (the native parser then names the fault)."""
    if len(data) < HEADER_SIZE or bytes(data[:4]) != _MAGIC:
        return None
    width, height = _HEADER_SIZE_FIELDS.unpack_from(data, _WIDTH_OFFSET)
    return width, height


def output_bytes(data: memoryview, pixels: int) -> int | None:
    """Bytes that `pixels` pixels of the container's layout take, from its header."""
    if len(data) < HEADER_SIZE:
        return None
    channels, bit_depth = data[_CHANNELS_OFFSET], data[_BIT_DEPTH_OFFSET]
    return pixels * channels * (1 if bit_depth == 8 else 2)


#: Output bytes the limit allows per pixel it allows: at the default limit 2 GiB, enough for
#: 2^28 pixels of four 16-bit channels; images of more channels or deeper samples are held to
#: fewer pixels, so that no file within the defaults makes a decode allocate more.
BYTES_PER_LIMIT_PIXEL = 8


def check_pixels(width: int, height: int, max_pixels: MaxPixels, pixel_bytes: int = 1) -> None:
    """Refuses an output of more than the limit's pixels, or of more than
    BYTES_PER_LIMIT_PIXEL bytes per pixel of the limit (`pixel_bytes` is the bytes of one
    output pixel); a limit of None lifts both."""
    limit = pixel_limit(max_pixels)
    if limit is None:
        return
    pixels = width * height
    hint = ("a guard against decompression bombs; pass max_pixels=None (or a larger number), "
            "or set kelp_v2.MAX_IMAGE_PIXELS, to decode it")
    if pixels > limit:
        raise ImageTooLargeError(
            f"image of {width} x {height} = {pixels:,} pixels exceeds the limit of "
            f"{limit:,} pixels, {hint}",
            width=width, height=height, limit=limit,
        )
    if pixels * pixel_bytes > limit * BYTES_PER_LIMIT_PIXEL:
        raise ImageTooLargeError(
            f"image of {width} x {height} pixels of {pixel_bytes} bytes each = "
            f"{pixels * pixel_bytes:,} bytes exceeds the limit of "
            f"{limit * BYTES_PER_LIMIT_PIXEL:,} bytes ({BYTES_PER_LIMIT_PIXEL} per pixel of "
            f"the {limit:,}-pixel limit), {hint}",
            width=width, height=height, limit=limit,
        )


def pixel_bytes(data: memoryview) -> int:
    """Bytes of one output pixel of the container in `data`, from its header (1 when the
    header is not readable, leaving the refusal to the parser)."""
    if len(data) < HEADER_SIZE:
        return 1
    channels, bit_depth = data[_CHANNELS_OFFSET], data[_BIT_DEPTH_OFFSET]
    return max(1, channels) * (1 if bit_depth == 8 else 2)


def clamp_ten_bits(samples: np.ndarray, bit_depth: int, flags: int) -> None:
    """Holds the samples of a lossy 10-bit decode to 0..1023 in place.

    The wavelet inverse may overshoot the original range a little on lossy tiles (the codec
    clamps to the sample type only); the package clamps so that its own files always read
    back as valid 10-bit images. Lossless tiles are exact and checked by the codec itself.
    """
    if bit_depth == 10 and not flags & _FLAG_LOSSLESS:
        np.minimum(samples, 1023, out=samples)
