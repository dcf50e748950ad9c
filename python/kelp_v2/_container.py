"""The KEL2 byte layout as the package's streaming writer sees it: the header, the index entries
as a NumPy record array, and CRC-32 arithmetic for the seal of a file whose bytes are not
written in order."""
from __future__ import annotations

import struct
from dataclasses import dataclass
import numpy as np

MAGIC = b"KEL2"
VERSION = 2
HEADER = struct.Struct("<4sBBBBIIHII")
HEADER_SIZE = HEADER.size  # 26
MAX_METADATA = MAX_TILES = 1 << 24
FLAG_LOSSLESS = 1
FLAG_COLOR_DECORRELATED = 2

#: One 32-byte index entry.
ENTRY = np.dtype([
    ("x", "<u2"), ("y", "<u2"), ("width", "<u2"), ("height", "<u2"),
    ("mode", "u1"), ("entropy", "u1"), ("layers", "u1"), ("reserved", "u1"),
    ("offset", "<u8"), ("size", "<u4"), ("raw_size", "<u4"), ("checksum", "<u4"),
])
ENTRY_SIZE = ENTRY.itemsize  # 32

NOT_KEL2 = "not a supported KEL2 container"
BAD_PROPERTIES = "invalid KEL2 properties"


@dataclass(frozen=True)
class Header:
    flags: int
    bit_depth: int
    channels: int
    width: int
    height: int
    tile_size: int
    metadata_size: int
    tile_count: int

    @property
    def columns(self) -> int:
        return -(-self.width // self.tile_size)

    @property
    def rows(self) -> int:
        return -(-self.height // self.tile_size)

    @property
    def index_start(self) -> int:
        return HEADER_SIZE + self.metadata_size

    @property
    def data_start(self) -> int:
        return self.index_start + ENTRY_SIZE * self.tile_count

    @property
    def bytes_per_sample(self) -> int:
        return 1 if self.bit_depth == 8 else 2

    def pack(self) -> bytes:
        return HEADER.pack(MAGIC, VERSION, self.flags, self.bit_depth, self.channels, self.width,
                           self.height, self.tile_size, self.metadata_size, self.tile_count)


def read_header(data: memoryview) -> Header:
    """The header of the container in `data`, with its values checked (ValueError if not)."""
    if len(data) < HEADER_SIZE:
        raise ValueError(NOT_KEL2)
    magic, version, *values = HEADER.unpack(data[:HEADER_SIZE])
    if magic != MAGIC or version != VERSION:
        raise ValueError(NOT_KEL2)
    header = Header(*values)
    if (header.width == 0 or header.height == 0 or not 1 <= header.channels <= 16
            or header.bit_depth not in (8, 10, 16) or not 16 <= header.tile_size <= 256
            or header.metadata_size > MAX_METADATA or header.tile_count > MAX_TILES):
        raise ValueError(BAD_PROPERTIES)
    return header


# CRC-32 of A followed by B from the CRC-32s of A and B and the length of B, without the bytes:
# the writer learns the header and index bytes only after it has streamed the payloads that
# follow them. Zero bits are appended to A's register by squaring a 32 x 32 matrix over GF(2).
_CRC_POLYNOMIAL = 0xEDB88320


def _gf2_times(matrix: list[int], vector: int) -> int:
    total = 0
    row = 0
    while vector:
        if vector & 1:
            total ^= matrix[row]
        vector >>= 1
        row += 1
    return total


def _gf2_square(matrix: list[int]) -> list[int]:
    return [_gf2_times(matrix, matrix[n]) for n in range(32)]


def crc32_combine(crc_a: int, crc_b: int, length_b: int) -> int:
    """The CRC-32 of the concatenation A + B, where B is `length_b` bytes long."""
    if length_b <= 0:
        return crc_a
    odd = [_CRC_POLYNOMIAL] + [1 << n for n in range(31)]  # one zero bit
    even = _gf2_square(odd)  # two zero bits
    odd = _gf2_square(even)  # four zero bits
    while True:
        even = _gf2_square(odd)
        if length_b & 1:
            crc_a = _gf2_times(even, crc_a)
        length_b >>= 1
        if not length_b:
            break
        odd = _gf2_square(even)
        if length_b & 1:
            crc_a = _gf2_times(odd, crc_a)
        length_b >>= 1
        if not length_b:
            break
    return crc_a ^ crc_b
