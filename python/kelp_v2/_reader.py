"""Decoding parts of a KEL2 container that lies in a caller's buffer (a memory-mapped file, for
example) without copying or re-parsing the whole of it: the one module through which the lazy
image, Dask and large whole decodes reach the native reader.

The native `Container` parses the header and index once and holds the buffer without a copy;
each `decode_into` verifies and decodes only the tiles under its region, straight into the
caller's array, with no output ceiling.
"""
from __future__ import annotations

from typing import Any

from . import _container as kel2
from . import _ext

#: The ceiling of kelp_v2_cpp.decode_image's output; larger decodes go through `Container`.
NATIVE_OUTPUT_LIMIT = 1 << 30
Region = tuple[int, int, int, int]
Container = _ext.Container


def open_container(data: Any) -> Container:
    """The parsed container in `data` (ValueError with the parser's message when damaged)."""
    return _ext.Container(data)


def output_bytes(data: memoryview, roi: Region | None) -> int:
    """Bytes of samples a decode of `data` (or of its region) returns; 0 when the header is
    not readable, leaving the refusal to the decoder."""
    try:
        header = kel2.read_header(data)
    except ValueError:
        return 0
    w, h = (header.width, header.height) if roi is None else (roi[2], roi[3])
    return w * h * header.channels * header.bytes_per_sample
