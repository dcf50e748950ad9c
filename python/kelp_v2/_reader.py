"""Decoding parts of a KEL2 container that lies in a caller's buffer (a memory-mapped file, for
example) without copying or re-parsing the whole of it: the only module that reaches the
native decoder for the lazy image, Dask and large whole decodes.

`Container` parses the header and index once. A region is decoded from a small container
made of just the tiles it touches (their index entries re-based onto a sub-grid, their stored
payloads and checksums unchanged), so the cost of a read follows the region and not the file,
and decoding runs in bands of tile rows, so no output is too large for the native decoder.
"""
from __future__ import annotations

from typing import Any

import kelp_v2_cpp as _native
import numpy as np
import numpy.typing as npt

from . import _container as kel2
from ._running import ProgressCallback, run_native

#: The native decoder's output ceiling; bands stay below it.
NATIVE_OUTPUT_LIMIT = 1 << 30
_BAND_OUTPUT_BYTES = 256 << 20
Region = tuple[int, int, int, int]


class Container:
    """A parsed KEL2 container over `data`, which must stay unchanged while it is used.

    Reads may run on several threads at once: the parsed index is never modified.
    """

    def __init__(self, data: Any) -> None:
        view = memoryview(data).cast("B")
        self._data: memoryview | None = view
        header = kel2.read_header(view)
        self._header = header
        self._index = kel2.read_index(view, header)
        self._order = kel2.grid_order(self._index, header).reshape(header.rows, header.columns)
        self.width, self.height = header.width, header.height
        self.channels, self.bit_depth = header.channels, header.bit_depth
        self.tile_size, self.flags = header.tile_size, header.flags
        self.metadata = bytes(view[header.index_start - header.metadata_size:header.index_start])
        self.tile_count = header.tile_count
        counts = np.bincount(self._index["mode"], minlength=4)
        self.mode_counts = (int(counts[0]), int(counts[1]), int(counts[2]), int(counts[3]))
        ends = self._index["offset"] + self._index["size"]
        self.payload_end = int(ends.max()) if len(ends) else header.data_start

    def release(self) -> None:
        self._data = None

    def _view(self) -> memoryview:
        if self._data is None:
            raise ValueError("the KEL2 container has been released")
        return self._data

    def check_region(self, roi: Region | None) -> Region:
        if roi is None:
            return 0, 0, self.width, self.height
        x, y, w, h = roi
        if w <= 0 or h <= 0 or x < 0 or y < 0 or x + w > self.width or y + h > self.height:
            raise ValueError(f"ROI is outside image: {roi} in a {self.width} x {self.height} image")
        return roi

    def _sub_container(self, rows: slice, columns: slice) -> bytearray:
        """A container of the tiles in these grid rows and columns, positioned from the first
        one's corner."""
        data = self._view()
        ts = self.tile_size
        chosen = self._order[rows, columns].ravel()
        entries = self._index[chosen]
        sizes = entries["size"].astype(np.int64)
        first = kel2.HEADER_SIZE + kel2.ENTRY_SIZE * len(entries)
        starts = entries["offset"].astype(np.int64)
        placed = first + np.cumsum(sizes) - sizes
        assert rows.start is not None and rows.stop is not None
        assert columns.start is not None and columns.stop is not None
        x0, y0 = columns.start * ts, rows.start * ts
        entries["x"] -= np.uint16(x0)
        entries["y"] -= np.uint16(y0)
        entries["offset"] = placed.astype(np.uint64)
        header = kel2.Header(self.flags, self.bit_depth, self.channels,
                             min(columns.stop * ts, self.width) - x0,
                             min(rows.stop * ts, self.height) - y0, ts, 0, len(entries))
        out = bytearray(first + int(sizes.sum()))
        out[:kel2.HEADER_SIZE] = header.pack()
        out[kel2.HEADER_SIZE:first] = entries.tobytes()
        for start, at, size in zip(starts.tolist(), placed.tolist(), sizes.tolist()):
            out[at:at + size] = data[start:start + size]
        return out

    def decode_into(self, out: Any, roi: Region | None = None, *, threads: int = 0,
                    token: _native.OperationToken | None = None,
                    synchronous: bool = False) -> dict[str, int]:
        """Decodes the region (x, y, width, height), or the whole image, into `out`: a
        writable C-contiguous buffer of exactly its packed samples. Returns tile counts per
        mode over every band, and the largest worker count used."""
        x, y, w, h = self.check_region(roi)
        target = memoryview(out).cast("B")
        bps = 1 if self.bit_depth == 8 else 2
        row_bytes = w * self.channels * bps
        if target.readonly or not target.c_contiguous or target.nbytes != row_bytes * h:
            raise ValueError(f"out must be a writable contiguous buffer of {row_bytes * h} "
                             f"bytes for a {w} x {h} region")
        ts = self.tile_size
        band = max(1, _BAND_OUTPUT_BYTES // (row_bytes * ts)) * ts
        columns = slice(x // ts, -(-(x + w) // ts))
        stats = {"raw": 0, "predictive": 0, "palette": 0, "wavelet": 0, "effective_threads": 1}
        top = y
        while top < y + h:
            # Bands follow the tile grid, so no tile is decoded twice.
            bottom = min(y + h, (top // band + 1) * band)
            rows = slice(top // ts, -(-bottom // ts))
            sub = self._sub_container(rows, columns)
            region = (x - columns.start * ts, top - rows.start * ts, w, bottom - top)
            result = _native.decode_image(sub, roi=region, threads=threads,
                                          synchronous=synchronous, token=token)
            del sub
            target[(top - y) * row_bytes:(bottom - y) * row_bytes] = result["pixels"]
            counts: dict[str, int] = dict(result["stats"])  # type: ignore[arg-type]
            for key, count in counts.items():
                stats[key] = max(stats[key], count) if key == "effective_threads" \
                    else stats[key] + count
            top = bottom
        return stats


def open_container(data: Any) -> Container:
    return Container(data)


def decode_large(
    data: memoryview, roi: Region | None, threads: int,
    progress: ProgressCallback | None, token: _native.OperationToken | None,
) -> tuple[npt.NDArray[np.uint8], tuple[int, int, int, int]]:
    """Decodes into one new array a region whose samples the native decoder cannot return
    in one piece; returns the samples (read-only, flat bytes) and (width, height, channels,
    bit depth)."""
    container = open_container(data)
    x, y, w, h = container.check_region(roi)
    bps = 1 if container.bit_depth == 8 else 2
    out = np.empty(w * h * container.channels * bps, dtype=np.uint8)

    def call(tok: _native.OperationToken | None) -> None:
        container.decode_into(out, (x, y, w, h), threads=threads, token=tok)

    run_native(call, token, progress)
    out.flags.writeable = False
    return out, (w, h, container.channels, container.bit_depth)


def output_bytes(data: memoryview, roi: Region | None) -> int:
    """Bytes of samples a decode of `data` (or of its region) returns; 0 when the header is
    not readable, leaving the refusal to the decoder."""
    try:
        header = kel2.read_header(data)
    except ValueError:
        return 0
    w, h = (header.width, header.height) if roi is None else (roi[2], roi[3])
    return w * h * header.channels * header.bytes_per_sample

