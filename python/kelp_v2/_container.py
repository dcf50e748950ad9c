"""The KEL2 byte layout as the package's streaming writer and lazy reader see it: the header,
the index entries as a NumPy record array, the index checks, and CRC-32 arithmetic for the
seal of a file whose bytes are not written in order."""
from __future__ import annotations

import struct
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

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

Index = npt.NDArray[Any]  # a record array of ENTRY

NOT_KEL2 = "not a supported KEL2 container"
BAD_PROPERTIES = "invalid KEL2 properties"
TRUNCATED_INDEX = "truncated KEL2 index"
COUNT_MISMATCH = "KEL2 tile count mismatch"
BAD_ENTRY = "invalid KEL2 tile entry"
# Largest raw_size a tile may claim, per pixel and channel, and the floor for tiny tiles.
_RAW_PER_SAMPLE = 64
_RAW_FLOOR = 1 << 20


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


def read_index(data: memoryview, header: Header) -> Index:
    """A private copy of the index, every entry checked as the native parser checks it: the
    entries cover the tile grid exactly once and every payload lies inside `data`."""
    if len(data) < header.data_start:
        raise ValueError(TRUNCATED_INDEX)
    if header.tile_count != header.columns * header.rows:
        raise ValueError(COUNT_MISMATCH)
    index = np.frombuffer(data, ENTRY, count=header.tile_count,
                          offset=header.index_start).copy()
    x = index["x"].astype(np.int64)
    y = index["y"].astype(np.int64)
    w = index["width"].astype(np.int64)
    h = index["height"].astype(np.int64)
    ts = header.tile_size
    offset = index["offset"]
    size = index["size"].astype(np.uint64)
    raw_limit = np.maximum(_RAW_FLOOR, _RAW_PER_SAMPLE * w * h * header.channels)
    bad = ((index["mode"] > 3) | (index["entropy"] > 1) | (w == 0) | (h == 0)
           | (index["layers"] != 1)
           | (x + w > header.width) | (y + h > header.height)
           | (x % ts != 0) | (y % ts != 0)
           | (w != np.minimum(ts, header.width - x)) | (h != np.minimum(ts, header.height - y))
           | (offset > len(data)) | (offset < header.data_start)
           | (np.uint64(len(data)) - np.minimum(offset, np.uint64(len(data))) < size)
           | (index["raw_size"] > raw_limit))
    if bad.any():
        raise ValueError(BAD_ENTRY)
    cells = (y // ts) * header.columns + x // ts
    if np.unique(cells).size != cells.size:
        raise ValueError(BAD_ENTRY)  # a grid position listed twice
    return index


def grid_order(index: Index, header: Header) -> npt.NDArray[np.int64]:
    """For each grid cell (row-major), the number of its entry in `index`."""
    ts = header.tile_size
    cells = (index["y"].astype(np.int64) // ts) * header.columns + index["x"] // ts
    order = np.empty(len(index), dtype=np.int64)
    order[cells] = np.arange(len(index), dtype=np.int64)
    return order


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
