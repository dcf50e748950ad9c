"""The integrity seal the package appends to every container it writes, and the pixel limit
that guards decodes against containers claiming huge images.

Seal (12 bytes after the last tile payload, little-endian):
    0 magic b"K2SL"    4 CRC-32 of every byte before the seal    8 seal length (12)

Readers that know nothing of the seal skip it: a container may carry bytes after its last
payload. A container ending in the seal's magic and length is sealed; its CRC-32 must match.
"""
from __future__ import annotations

import struct

import kelp_v2_cpp as _native

SEAL_MAGIC = b"K2SL"
SEAL_SIZE = 12
_SEAL = struct.Struct("<4sII")

#: Largest number of pixels `decode` allocates for without being told otherwise, in the manner
#: of Pillow's ``Image.MAX_IMAGE_PIXELS``: 2^28 (a 16384 x 16384 image). Set it to None to lift
#: the limit, or pass ``max_pixels=`` to one call.
MAX_IMAGE_PIXELS: int | None = 1 << 28

DAMAGED = "header or index damaged"


def seal(container: bytes | bytearray | memoryview) -> bytes:
    """`container` followed by its seal."""
    body = bytes(container)
    return body + _SEAL.pack(SEAL_MAGIC, _native.crc32(body), SEAL_SIZE)


def is_sealed(data: memoryview) -> bool:
    """Whether the bytes end in a seal (its magic and length); says nothing of its checksum."""
    if len(data) < SEAL_SIZE:
        return False
    magic, _crc, length = _SEAL.unpack(data[-SEAL_SIZE:])
    return bool(magic == SEAL_MAGIC and length == SEAL_SIZE)


def check_seal(data: memoryview) -> bool:
    """Raises ValueError "header or index damaged" when `data` is sealed and its checksum does
    not match; returns whether it was sealed. Unsealed containers pass."""
    if not is_sealed(data):
        return False
    _magic, crc, _length = _SEAL.unpack(data[-SEAL_SIZE:])
    if _native.crc32(data[:-SEAL_SIZE]) != crc:
        raise ValueError(f"KELP v2 {DAMAGED}: the container's seal does not match its bytes")
    return True


def unsealed(data: memoryview) -> memoryview:
    """The container without its seal (the same view when there is none); checks the seal."""
    return data[:-SEAL_SIZE] if check_seal(data) else data


def check_pixels(width: int, height: int, max_pixels: int | None) -> None:
    """Refuses an output of more than `max_pixels` pixels (the module setting when None is
    not given explicitly: pass the setting's value); None lifts the limit."""
    if max_pixels is not None and width * height > max_pixels:
        raise ValueError(
            f"image of {width} x {height} = {width * height} pixels exceeds the limit of "
            f"{max_pixels} pixels, a guard against decompression bombs; pass "
            f"max_pixels=None (or a larger number), or set kelp_v2.MAX_IMAGE_PIXELS, to "
            f"decode it"
        )
