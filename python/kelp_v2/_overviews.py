"""Overviews: reduced copies of a KEL2 image, each half the size of the one above, stored
beside it as KEL2 files so that a zoomed-out view decodes a few tiles instead of the image.

``photo.kel2`` gets ``photo.kel2.ovr1`` (half size), ``photo.kel2.ovr2`` (quarter size), ...
down to the first level that fits in one tile. Each is an ordinary KEL2 container whose
metadata names its source (byte length, modification time and, for sealed files, the seal's
CRC-32); a level whose source no longer matches is stale and is ignored. A level is made by a
2 x 2 area average of the level above (rounded, edges replicated on odd sides), band by band,
so building needs about one band of memory; every file is written under a temporary name and
renamed when whole.
"""
from __future__ import annotations

import json
import os
import struct
from collections.abc import Callable
from typing import Any

import numpy as np

from . import _integrity

SUFFIX = ".ovr"
_KEY = "kelp_overview"
_SEAL = struct.Struct("<4sII")
#: Rows of the reduced level produced per band while building.
_BAND_ROWS = 512

PathLike = str | os.PathLike[str]


def level_path(path: PathLike, level: int) -> str:
    """Where overview `level` (1: half size) of the image at `path` is stored."""
    return f"{os.fspath(path)}{SUFFIX}{level}"


def level_count(width: int, height: int, tile_size: int) -> int:
    """Number of overview levels an image of this size gets: halve until one tile covers it."""
    n = 0
    while max(width, height) > tile_size:
        width, height = -(-width // 2), -(-height // 2)
        n += 1
    return n


def source_state(path: PathLike) -> dict[str, Any]:
    """What identifies the current contents of the image file: its length, its modification
    time and the seal's CRC-32 when it is sealed (which survives copying the file)."""
    with open(path, "rb") as f:
        st = os.fstat(f.fileno())
        seal = None
        if st.st_size >= _integrity.HEADER_SIZE + _integrity.SEAL_SIZE:
            f.seek(st.st_size - _integrity.SEAL_SIZE)
            magic, crc, length = _SEAL.unpack(f.read(_integrity.SEAL_SIZE))
            if magic == _integrity.SEAL_MAGIC and length == _integrity.SEAL_SIZE:
                seal = crc
    return {"size": st.st_size, "mtime_ns": st.st_mtime_ns, "seal": seal}


def _matches(recorded: Any, current: dict[str, Any]) -> bool:
    if not isinstance(recorded, dict) or recorded.get("size") != current["size"]:
        return False
    if current["seal"] is not None:
        return bool(recorded.get("seal") == current["seal"])
    return bool(recorded.get("mtime_ns") == current["mtime_ns"])


def _metadata(state: dict[str, Any], level: int, source_name: str) -> bytes:
    return json.dumps({_KEY: {"level": level, "of": source_name, "source": state}},
                      sort_keys=True).encode()


def _recorded(metadata: bytes) -> dict[str, Any] | None:
    try:
        value = json.loads(metadata.decode())[_KEY]
    except (ValueError, KeyError, TypeError, UnicodeDecodeError):
        return None
    return value if isinstance(value, dict) else None


class _Halved:
    """A level half the size of `source` (anything with shape, dtype and row/column slicing),
    computed band by band when sliced along its rows: what `kelp_v2.write` needs."""

    def __init__(self, source: Any) -> None:
        self.source = source
        h, w = source.shape[:2]
        self.shape = (-(-h // 2), -(-w // 2), *source.shape[2:])
        self.dtype = np.dtype(source.dtype)

    def __getitem__(self, rows: slice) -> np.ndarray[Any, Any]:
        start, stop, _ = rows.indices(self.shape[0])
        h = self.source.shape[0]
        block = np.asarray(self.source[2 * start:min(2 * stop, h)])
        return halve(block)


def halve(block: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
    """The 2 x 2 area average of `block` (rows, columns[, channels]), rounded half up; an odd
    last row or column is paired with itself."""
    if block.shape[0] % 2:
        block = np.concatenate([block, block[-1:]], axis=0)
    if block.shape[1] % 2:
        block = np.concatenate([block, block[:, -1:]], axis=1)
    wide = block.astype(np.uint32)
    total = wide[0::2, 0::2] + wide[1::2, 0::2] + wide[0::2, 1::2] + wide[1::2, 1::2]
    return ((total + 2) >> 2).astype(block.dtype)


def build(path: PathLike, *, force: bool = False, threads: int = 0,
          progress: Callable[[int, int], None] | None = None) -> list[str]:
    """Writes the overview levels of the KEL2 file `path` that are missing or stale (all of
    them with `force`); returns the paths of the levels it wrote. Levels that are current are
    kept. Stale levels beyond the image's new level count are removed."""
    from ._lazy import LazyImage
    from ._writer import write

    path = os.fspath(path)
    state = source_state(path)
    written: list[str] = []
    with LazyImage(path, verify=False, threads=threads) as image:
        count = level_count(image.width, image.height, image.tile_size)
        fresh = [False] * (count + 1)
        for level in range(1, count + 1):
            fresh[level] = not force and _is_fresh(level_path(path, level), state)
        # A level is rebuilt from the one above; once one is rebuilt, the rest below follow.
        source: Any = image
        opened: list[LazyImage] = []
        try:
            rebuild = False
            for level in range(1, count + 1):
                target = level_path(path, level)
                if fresh[level] and not rebuild:
                    opened.append(LazyImage(target, verify=False, threads=threads))
                    source = opened[-1]
                    continue
                rebuild = True
                write(target, _Halved(source), lossless=image.lossless, preset="Fast",
                      tile_size=image.tile_size, threads=threads, bit_depth=image.bit_depth,
                      band_rows=max(1, _BAND_ROWS // image.tile_size),
                      metadata=_metadata(state, level, os.path.basename(path)))
                written.append(target)
                if progress is not None:
                    progress(level, count)
                opened.append(LazyImage(target, verify=False, threads=threads))
                source = opened[-1]
        finally:
            for level_image in opened:
                level_image.close()
    # Levels left over from a larger earlier image.
    extra = count + 1
    while os.path.exists(level_path(path, extra)):
        os.unlink(level_path(path, extra))
        extra += 1
    return written


def _is_fresh(target: str, state: dict[str, Any]) -> bool:
    from ._lazy import LazyImage

    try:
        with LazyImage(target, verify=False) as level:
            recorded = _recorded(level.metadata)
    except (OSError, ValueError):
        return False
    return recorded is not None and _matches(recorded.get("source"), state)


def open_levels(path: PathLike, image: Any, threads: int = 0) -> list[Any]:
    """The current overview levels of `image` (opened from `path`), finest first, stopping at
    the first level that is missing, stale or unreadable."""
    from ._lazy import LazyImage

    path = os.fspath(path)
    try:
        state = source_state(path)
    except OSError:
        return []
    levels: list[Any] = []
    width, height = image.width, image.height
    for level in range(1, level_count(image.width, image.height, image.tile_size) + 1):
        width, height = -(-width // 2), -(-height // 2)
        try:
            candidate = LazyImage(level_path(path, level), verify=False, threads=threads)
        except (OSError, ValueError):
            break
        recorded = _recorded(candidate.metadata)
        if (recorded is None or not _matches(recorded.get("source"), state)
                or (candidate.width, candidate.height) != (width, height)
                or candidate.channels != image.channels or candidate.dtype != image.dtype):
            candidate.close()
            break
        levels.append(candidate)
    return levels


def remove(path: PathLike) -> list[str]:
    """Deletes every overview level of `path`; returns the removed paths."""
    removed = []
    level = 1
    while os.path.exists(level_path(path, level)):
        os.unlink(level_path(path, level))
        removed.append(level_path(path, level))
        level += 1
    return removed

