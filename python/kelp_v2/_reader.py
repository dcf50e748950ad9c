"""Decoding parts of a KEL2 container that lies in a caller's buffer (a memory-mapped file, for
example) without copying or re-parsing the whole of it: the one module through which the lazy
image, Dask and large whole decodes reach the native reader.

The native `Container` parses the header and index once and holds the buffer without a copy;
each `decode_into` verifies and decodes only the tiles under its region, straight into the
caller's array, with no output ceiling.
"""
from __future__ import annotations

from typing import Any

from . import _ext

Region = tuple[int, int, int, int]
Container = _ext.Container


def open_container(data: Any) -> Container:
    """The parsed container in `data` (ValueError with the parser's message when damaged)."""
    return _ext.Container(data)
