"""A KEL2 file read with pread, never memory-mapped: the lazy reader's view of a file that
may change or shrink under it.

The container's bytes live in an anonymous mapping as long as the file: the header, metadata
and index are read once at open, and before each region is decoded the stored payloads of its
tiles are read into their places. The native reader parses and decodes that mapping as if it
were the file. Pages never read cost nothing, and payload pages are given back once no read
is running. A file that shrinks under the reader makes a read come up short, which is
reported as DamagedDataError; with a mapped file it would have been a SIGBUS. A file whose
bytes change in place fails the tiles' own CRC-32s.
"""
from __future__ import annotations

import mmap
import os
from typing import IO

import kelp_v2_cpp as _native
import numpy as np

from . import _container as kel2
from . import _integrity
from ._errors import DamagedDataError

#: Bytes read (and checksummed) at a time when a whole file is streamed.
CHUNK_BYTES = 16 << 20
# Stored ranges closer than this are read with one call.
_GAP_BYTES = 64 << 10


def read_exactly(fd: int, buffer: memoryview, offset: int, name: str) -> None:
    """Fills `buffer` from `offset` of the file, or raises DamagedDataError when the file
    ends first (it shrank since its length was taken)."""
    done = 0
    while done < len(buffer):
        try:
            n = os.preadv(fd, [buffer[done:]], offset + done)
        except OSError as error:
            raise OSError(error.errno, error.strerror, name) from None
        if n == 0:
            raise DamagedDataError(
                f"{name}: the file ended at byte {offset + done:,} while being read: it was "
                "truncated or replaced since it was opened")
        done += n


def stream_crc(fd: int, start: int, end: int, name: str) -> int:
    """CRC-32 of bytes [start, end) of the file, read in CHUNK_BYTES pieces."""
    crc = 0
    buffer = bytearray(min(CHUNK_BYTES, max(0, end - start)))
    view = memoryview(buffer)
    at = start
    while at < end:
        n = min(len(buffer), end - at)
        read_exactly(fd, view[:n], at, name)
        piece = _native.crc32(view[:n])
        crc = piece if at == start else kel2.crc32_combine(crc, piece, n)
        at += n
    return crc


class FileSource:
    """The bytes of a KEL2 file at `path` as an anonymous mapping of its length (see the
    module's description). `view` is handed to the native reader; `load` fills in the payloads
    of the tiles a region needs."""

    def __init__(self, path: str, file: IO[bytes]) -> None:
        self.path = path
        self._fd = file.fileno()
        st = os.fstat(self._fd)
        self.length = st.st_size
        self.mtime_ns = st.st_mtime_ns
        if self.length == 0:
            raise DamagedDataError(f"{path}: {kel2.NOT_KEL2} (the file is empty)")
        self._map = mmap.mmap(-1, self.length)
        self.view = memoryview(self._map)
        head = min(self.length, kel2.HEADER_SIZE)
        read_exactly(self._fd, self.view[:head], 0, path)
        try:
            header = kel2.read_header(self.view)
        except ValueError:
            header = None  # the native parser names the fault
        self.data_start = head if header is None else min(self.length, header.data_start)
        read_exactly(self._fd, self.view[head:self.data_start], head, path)
        self.tail = bytes(self._read_tail())
        self._entries: np.ndarray | None = None
        if header is not None and self.data_start == header.data_start:
            self._entries = np.frombuffer(self._map, kel2.ENTRY, count=header.tile_count,
                                          offset=header.index_start)
            self._tile_size = header.tile_size
            self._columns = header.columns
            self._in_grid_order = self._grid_order(header)

    @property
    def entries(self) -> np.ndarray | None:
        """The index as ENTRY records (None when the header is not readable)."""
        return self._entries

    def _read_tail(self) -> memoryview:
        n = min(self.length, _integrity.SEAL_SIZE)
        tail = memoryview(bytearray(n))
        read_exactly(self._fd, tail, self.length - n, self.path)
        return tail

    def _grid_order(self, header: kel2.Header) -> bool:
        e = self._entries
        assert e is not None
        if len(e) != header.columns * header.rows:
            return False
        n = np.arange(len(e), dtype=np.int64)
        return bool(np.array_equal(e["x"].astype(np.int64), (n % header.columns) * header.tile_size)
                    and np.array_equal(e["y"].astype(np.int64),
                                       (n // header.columns) * header.tile_size))

    def check_seal(self) -> bool:
        """Streams the file to check its seal (see _integrity.check_seal); returns whether it
        is sealed."""
        if _integrity.seal_state(self.length, self.tail, self.length) != _integrity.SEALED:
            return False
        body = self.length - _integrity.SEAL_SIZE
        crc = stream_crc(self._fd, 0, body, self.path)
        if crc != int.from_bytes(self.tail[4:8], "little"):
            raise DamagedDataError(f"KELP v2 {_integrity.DAMAGED}: the container's seal does "
                                   "not match its bytes")
        return True

    def unchanged(self) -> bool:
        """Whether the file still has the length, modification time and last bytes it had
        when opened."""
        st = os.fstat(self._fd)
        if (st.st_size, st.st_mtime_ns) != (self.length, self.mtime_ns):
            return False
        return bytes(self._read_tail()) == self.tail

    def _selected(self, region: tuple[int, int, int, int]) -> np.ndarray:
        e = self._entries
        assert e is not None
        x, y, w, h = region
        if self._in_grid_order:
            size = self._tile_size
            c0, c1 = x // size, (x + w - 1) // size
            rows = np.arange(y // size, (y + h - 1) // size + 1, dtype=np.int64)
            picks = (rows[:, None] * self._columns + np.arange(c0, c1 + 1)).ravel()
            chosen: np.ndarray = e[picks]
            return chosen
        ex, ey = e["x"].astype(np.int64), e["y"].astype(np.int64)
        mask = ((ex < x + w) & (ex + e["width"] > x) & (ey < y + h) & (ey + e["height"] > y))
        masked: np.ndarray = e[mask]
        return masked

    def load(self, region: tuple[int, int, int, int]) -> None:
        """Reads the stored payloads of the tiles under `region` into the mapping."""
        if self._entries is None:
            return  # the native parser refuses the container before any tile is read
        chosen = self._selected(region)
        starts = chosen["offset"].astype(np.int64)
        ends = starts + chosen["size"].astype(np.int64)
        keep = (chosen["size"] > 0) & (starts >= self.data_start) & (ends <= self.length)
        starts, ends = starts[keep], ends[keep]
        if len(starts) == 0:
            return
        order = np.argsort(starts, kind="stable")
        starts, ends = starts[order], np.maximum.accumulate(ends[order])
        # A new span starts where a range begins beyond the previous ones' end and gap.
        breaks = np.flatnonzero(starts[1:] > ends[:-1] + _GAP_BYTES) + 1
        for first, last in zip(np.r_[0, breaks], np.r_[breaks, len(starts)]):
            lo, hi = int(starts[first]), int(ends[last - 1])
            read_exactly(self._fd, self.view[lo:hi], lo, self.path)

    def drop_payloads(self) -> None:
        """Gives back the pages of payloads read so far (call only while no read runs)."""
        first_page = -(-self.data_start // mmap.PAGESIZE) * mmap.PAGESIZE
        if first_page < self.length:
            self._map.madvise(mmap.MADV_DONTNEED, first_page, self.length - first_page)

    def close(self) -> None:
        self._entries = None
        self.view.release()
        try:
            self._map.close()
        except BufferError:  # a view of it is still referenced; the mapping goes with it
            pass


def stream_bad_tile(fd: int, entries: np.ndarray, name: str) -> tuple[int, int] | None:
    """(x, y) of the first entry (in index order) of `entries` (the index as ENTRY records)
    whose stored payload in the file fails its checksum, or None. Each distinct stored range
    is read and checksummed once, the file front to back in pieces of at most CHUNK_BYTES;
    ranges that overlap without being identical are refused as a damaged index. Memory is a
    few arrays of the index's length, whatever the file's size."""
    if len(entries) == 0:
        return None
    keys = np.empty(len(entries), dtype=[("offset", "<u8"), ("size", "<u8")])
    keys["offset"], keys["size"] = entries["offset"], entries["size"]
    ranges, which = np.unique(keys, return_inverse=True)
    offsets = ranges["offset"].astype(np.int64)
    ends = offsets + ranges["size"].astype(np.int64)
    nonempty = ranges["size"] > 0
    furthest = np.maximum.accumulate(np.where(nonempty, ends, 0))
    if np.any(nonempty[1:] & (offsets[1:] < furthest[:-1])):
        raise DamagedDataError("overlapping KEL2 tile payloads")
    crcs = np.zeros(len(ranges), dtype=np.uint32)
    buffer = bytearray(CHUNK_BYTES)
    view = memoryview(buffer)
    i = 0
    while i < len(ranges):
        offset, size = int(offsets[i]), int(ranges["size"][i])
        if size > CHUNK_BYTES:
            crcs[i] = stream_crc(fd, offset, offset + size, name)
            i += 1
            continue
        # Consecutive ranges that fit in one piece are read with one call.
        j = max(i + 1, int(np.searchsorted(furthest, offset + CHUNK_BYTES, side="right")))
        hi = max(int(furthest[j - 1]), offset)
        read_exactly(fd, view[:hi - offset], offset, name)
        for k in range(i, j):
            lo = int(offsets[k]) - offset
            crcs[k] = _native.crc32(view[lo:lo + int(ranges["size"][k])])
        i = j
    bad = np.flatnonzero(crcs[which.ravel()] != entries["checksum"])
    if len(bad) == 0:
        return None
    first = entries[bad[0]]
    return int(first["x"]), int(first["y"])
