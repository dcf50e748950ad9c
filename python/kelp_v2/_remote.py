"""KEL2 files read over the network: ``http(s)://`` URLs with HTTP range requests, and any
fsspec URL (``s3://``, ``gs://``, ``memory://``, ...) through fsspec's byte-range reads.

Opening reads the header, the metadata and the tile index (two requests at most); reading a
region fetches only the payloads of the tiles under it, neighbouring payloads in one request
(gaps up to `COALESCE_GAP` bytes are read through), keeps the most recently fetched payloads
in a small cache, assembles them into a container of just those tiles and decodes that.
Every tile's CRC-32 is checked as it is decoded; the seal over the whole file is checked when
a read covers the whole image, which fetches the whole file anyway.
"""
from __future__ import annotations

import http.client
import importlib
import re
import struct
import threading
import urllib.parse
from collections import OrderedDict
from collections.abc import Sequence
from typing import Any

import numpy as np

from . import _container as kel2
from . import _integrity
from ._lazy import LazyImage
from ._arrays import Layout
from ._errors import DamagedDataError
from ._integrity import FROM_SETTING, MaxPixels
from ._reader import open_container

#: Bytes read with the header, so that small metadata and index come with it.
FIRST_READ = 64 << 10
#: Neighbouring ranges closer than this are fetched as one.
COALESCE_GAP = 64 << 10
#: Bytes of tile payloads kept between reads.
CACHE_BYTES = 32 << 20
_TIMEOUT = 60
_CONTENT_RANGE = re.compile(r"bytes (\d+)-(\d+)/(\d+|\*)")


def is_url(source: object) -> bool:
    """Whether `source` is a URL string with a scheme of at least two letters (so that a
    Windows drive letter is not taken for one)."""
    return isinstance(source, str) and re.match(r"[A-Za-z][A-Za-z0-9+.-]+://", source) is not None


class RemoteError(OSError):
    """A remote file that cannot be read: unreachable, missing or not serving byte ranges."""


class _Counters:
    def __init__(self) -> None:
        self.requests = 0
        self.bytes = 0
        self.lock = threading.Lock()

    def add(self, n: int) -> None:
        with self.lock:
            self.requests += 1
            self.bytes += n


class HttpSource:
    """Byte ranges of one http(s) URL, on one keep-alive connection per thread."""

    def __init__(self, url: str) -> None:
        parts = urllib.parse.urlsplit(url)
        if parts.scheme not in ("http", "https") or not parts.hostname:
            raise ValueError(f"not an http(s) URL: {url!r}")
        self.url = url
        self._scheme = parts.scheme
        self._host = parts.hostname
        self._port = parts.port
        self._target = (parts.path or "/") + (f"?{parts.query}" if parts.query else "")
        self._local = threading.local()
        self.counters = _Counters()
        self.size = -1

    def _connection(self) -> http.client.HTTPConnection:
        connection = getattr(self._local, "connection", None)
        if connection is None:
            cls = (http.client.HTTPSConnection if self._scheme == "https"
                   else http.client.HTTPConnection)
            connection = cls(self._host, self._port, timeout=_TIMEOUT)
            self._local.connection = connection
        return connection

    def _get(self, start: int, end: int) -> tuple[int, dict[str, str], bytes]:
        headers = {"Range": f"bytes={start}-{end - 1}", "Accept-Encoding": "identity"}
        for attempt in (1, 2):
            connection = self._connection()
            try:
                connection.request("GET", self._target, headers=headers)
                response = connection.getresponse()
                body = response.read()
                if response.will_close:
                    connection.close()
                    self._local.connection = None
                return response.status, {k.lower(): v for k, v in response.getheaders()}, body
            except (http.client.HTTPException, ConnectionError, TimeoutError, OSError) as error:
                connection.close()
                self._local.connection = None
                if attempt == 2:
                    raise RemoteError(f"{self.url}: {error}") from None
        raise AssertionError("unreachable")

    def read(self, start: int, end: int) -> bytes:
        """Bytes [start, end) of the file (fewer only at its end)."""
        status, headers, body = self._get(start, end)
        self.counters.add(len(body))
        if status == 206:
            match = _CONTENT_RANGE.fullmatch(headers.get("content-range", ""))
            if match is None or int(match.group(1)) != start:
                raise RemoteError(f"{self.url}: the server answered with another range")
            if match.group(3) != "*":
                self.size = int(match.group(3))
            return body[:end - start]
        if status == 200:
            # The server ignores ranges: acceptable only for a file small enough to take whole.
            self.size = len(body)
            if len(body) > 4 * FIRST_READ and (start, end) != (0, len(body)):
                raise RemoteError(f"{self.url}: the server does not answer range requests")
            return body[start:end]
        if status == 416:
            return b""
        if status == 404:
            raise FileNotFoundError(2, "No such file or directory", self.url)
        raise RemoteError(f"{self.url}: HTTP status {status}")

    def close(self) -> None:
        connection = getattr(self._local, "connection", None)
        if connection is not None:
            connection.close()
            self._local.connection = None


class FsspecSource:
    """Byte ranges of any fsspec URL."""

    def __init__(self, url: str) -> None:
        try:
            fsspec: Any = importlib.import_module("fsspec")
        except ImportError:
            raise ImportError(f"reading {url} needs fsspec (pip install 'kelp_v2_cpp[remote]')"
                              ) from None
        self.url = url
        self.fs, self.path = fsspec.core.url_to_fs(url)
        self.counters = _Counters()
        try:
            self.size = int(self.fs.size(self.path))
        except FileNotFoundError:
            raise FileNotFoundError(2, "No such file or directory", url) from None

    def read(self, start: int, end: int) -> bytes:
        end = min(end, self.size)
        if start >= end:
            return b""
        data = bytes(self.fs.cat_file(self.path, start=start, end=end))
        self.counters.add(len(data))
        return data

    def close(self) -> None:
        pass


def make_source(url: str) -> HttpSource | FsspecSource:
    scheme = url.split("://", 1)[0].lower()
    if scheme in ("http", "https"):
        return HttpSource(url)
    return FsspecSource(url)


def coalesce(ranges: Sequence[tuple[int, int]], gap: int = COALESCE_GAP) -> list[tuple[int, int]]:
    """`ranges` ([start, end) pairs) sorted and merged where less than `gap` bytes apart."""
    merged: list[tuple[int, int]] = []
    for start, end in sorted(ranges):
        if merged and start - merged[-1][1] <= gap:
            merged[-1] = (merged[-1][0], max(merged[-1][1], end))
        else:
            merged.append((start, end))
    return merged


class _Index:
    """The header, metadata and index of a remote container: what LazyImage asks its native
    container for."""

    def __init__(self, header: kel2.Header, metadata: bytes, entries: np.ndarray[Any, Any]):
        self.header = header
        self.width, self.height = header.width, header.height
        self.channels, self.bit_depth = header.channels, header.bit_depth
        self.tile_size, self.flags = header.tile_size, header.flags
        self.metadata = metadata
        self.entries = entries
        self.tile_count = header.tile_count
        modes = np.bincount(entries["mode"], minlength=4)
        self.mode_counts = tuple(int(n) for n in modes[:4])

    def release(self) -> None:
        pass


class RemoteImage(LazyImage):
    """A KEL2 image at a URL, read region by region with range requests; made by
    `kelp_v2.open` for URLs. Indexing, `read` and ``numpy.asarray`` work as for files."""

    def __init__(self, url: str, *, verify: bool = True, threads: int = 0,
                 cache_bytes: int = CACHE_BYTES, max_pixels: MaxPixels = FROM_SETTING) -> None:
        self._threads = threads
        _integrity.pixel_limit(max_pixels)  # its type, checked now
        self._max_pixels = max_pixels
        self._path = url
        self._url = url
        self._file = None
        self._map = None
        self._view = None
        self._verify = verify
        self._source = None  # no local file: reads go through self._remote
        self._remote = make_source(url)
        self._cache: OrderedDict[int, bytes] = OrderedDict()
        self._cache_bytes = cache_bytes
        self._cached = 0
        self._cache_lock = threading.Lock()
        try:
            self._container = self._read_index()  # type: ignore[assignment]
        except ValueError as error:
            self._remote.close()
            raise DamagedDataError(f"{url}: {error}") from None
        c = self._container
        self._layout = Layout(c.width, c.height, c.channels, c.bit_depth)
        self._lock = threading.Lock()
        self._active = 0
        self._closed = False

    @property
    def url(self) -> str:
        return self._url

    @property
    def requests(self) -> int:
        """Requests made so far (header, index and payload reads)."""
        return self._remote.counters.requests

    @property
    def bytes_fetched(self) -> int:
        return self._remote.counters.bytes

    def _read_index(self) -> _Index:
        first = self._remote.read(0, FIRST_READ)
        header = kel2.read_header(memoryview(first))
        if header.tile_count != header.columns * header.rows:
            raise ValueError("KEL2 tile count mismatch")  # before fetching an index that large
        need = header.data_start
        if len(first) < need:
            first += self._remote.read(len(first), need)
        if len(first) < need:
            raise ValueError("truncated KEL2 index")
        metadata = bytes(first[kel2.HEADER_SIZE:header.index_start])
        entries = np.frombuffer(first, kel2.ENTRY, count=header.tile_count,
                                offset=header.index_start).copy()
        ts = header.tile_size
        column = np.arange(header.tile_count) % header.columns
        row = np.arange(header.tile_count) // header.columns
        expected_w = np.minimum(ts, header.width - column * ts)
        expected_h = np.minimum(ts, header.height - row * ts)
        if (np.any(entries["x"] != column * ts) or np.any(entries["y"] != row * ts)
                or np.any(entries["width"] != expected_w)
                or np.any(entries["height"] != expected_h)
                or np.any(entries["offset"] < header.data_start)):
            raise ValueError("invalid KEL2 tile entry")
        if self._remote.size >= 0 and np.any(
                entries["offset"] + entries["size"].astype(np.uint64) > self._remote.size):
            raise ValueError("invalid KEL2 tile entry")
        return _Index(header, metadata, entries)

    # Reading -----------------------------------------------------------------------------

    def _decode(self, out: Any, region: tuple[int, int, int, int]) -> None:
        with self._reading():
            try:
                if region == (0, 0, self.width, self.height):
                    self._decode_whole(out)
                else:
                    self._decode_region(out, region)
            except ValueError as error:
                x, y, w, h = region
                raise DamagedDataError(f"{error} (reading x {x}..{x + w}, y {y}..{y + h} of "
                                       f"{self._url})") from None
            _integrity.clamp_ten_bits(out, self.bit_depth, self._container.flags)

    def _decode_whole(self, out: Any) -> None:
        size = self._remote.size
        if size < 0:
            raise RemoteError(f"{self._url}: the server did not tell the file's length")
        data = self._remote.read(0, size)
        view = memoryview(data)
        if self._verify:
            _integrity.check_seal(view)
        container = open_container(view)
        try:
            container.decode_into(out, None, threads=self._threads)
        finally:
            container.release()

    def _decode_region(self, out: Any, region: tuple[int, int, int, int]) -> None:
        index: _Index = self._container  # type: ignore[assignment]
        header = index.header
        ts = header.tile_size
        x, y, w, h = region
        c0, c1 = x // ts, (x + w - 1) // ts
        r0, r1 = y // ts, (y + h - 1) // ts
        picks = [r * header.columns + c for r in range(r0, r1 + 1) for c in range(c0, c1 + 1)]
        payloads = self._payloads(picks)
        bx, by = c0 * ts, r0 * ts
        bw = min(header.width, (c1 + 1) * ts) - bx
        bh = min(header.height, (r1 + 1) * ts) - by
        entries = index.entries[picks].copy()
        entries["x"] -= np.uint16(bx)
        entries["y"] -= np.uint16(by)
        sub = kel2.Header(header.flags, header.bit_depth, header.channels, bw, bh, ts, 0,
                          len(picks))
        sizes = np.array([len(p) for p in payloads], dtype=np.uint64)
        entries["offset"] = sub.data_start + np.concatenate(
            [np.zeros(1, np.uint64), np.cumsum(sizes)[:-1]]).astype(np.uint64)
        data = b"".join([sub.pack(), entries.tobytes(), *payloads])
        container = open_container(data)
        try:
            container.decode_into(out, (x - bx, y - by, w, h), threads=self._threads)
        finally:
            container.release()

    def _payloads(self, picks: list[int]) -> list[bytes]:
        entries = self._container.entries  # type: ignore[attr-defined]
        found: dict[int, bytes] = {}
        with self._cache_lock:
            for i in picks:
                if i in self._cache:
                    self._cache.move_to_end(i)
                    found[i] = self._cache[i]
        missing = [i for i in picks if i not in found]
        spans = {i: (int(entries["offset"][i]), int(entries["offset"][i]) + int(entries["size"][i]))
                 for i in missing}
        for start, end in coalesce(list(spans.values())):
            block = self._remote.read(start, end)
            if len(block) != end - start:
                raise ValueError("truncated KEL2 data")
            for i, (s, e) in spans.items():
                if start <= s and e <= end:
                    found[i] = block[s - start:e - start]
        with self._cache_lock:
            for i in missing:
                if i not in self._cache and len(found[i]) <= self._cache_bytes:
                    self._cache[i] = found[i]
                    self._cached += len(found[i])
            while self._cached > self._cache_bytes:
                _, dropped = self._cache.popitem(last=False)
                self._cached -= len(dropped)
        return [found[i] for i in picks]

    # Overviews ---------------------------------------------------------------------------

    @property
    def levels(self) -> tuple[LazyImage, ...]:
        if getattr(self, "_levels", None) is None:
            self._levels = (self, *self._open_levels())
        return self._levels

    def _open_levels(self) -> list[RemoteImage]:
        from . import _overviews

        seal = self._seal()
        if seal is None:
            return []  # an unsealed remote file cannot be told apart from a changed one
        state = {"size": self._remote.size, "seal": seal, "mtime_ns": None}
        levels: list[RemoteImage] = []
        width, height = self.width, self.height
        for n in range(1, _overviews.level_count(width, height, self.tile_size) + 1):
            width, height = -(-width // 2), -(-height // 2)
            try:
                level = RemoteImage(_overviews.level_path(self._url, n), verify=False,
                                    threads=self._threads)
            except (OSError, ValueError):
                break
            recorded = _overviews._recorded(level.metadata)
            if (recorded is None or not _overviews._matches(recorded.get("source"), state)
                    or (level.width, level.height) != (width, height)
                    or level.dtype != self.dtype or level.channels != self.channels):
                level.close()
                break
            levels.append(level)
        return levels

    def _seal(self) -> int | None:
        if self._remote.size < kel2.HEADER_SIZE + _integrity.SEAL_SIZE:
            return None
        tail = self._remote.read(self._remote.size - _integrity.SEAL_SIZE, self._remote.size)
        magic, crc, length = struct.unpack("<4sII", tail)
        ok = magic == _integrity.SEAL_MAGIC and length == _integrity.SEAL_SIZE
        return int(crc) if ok else None

    # Life cycle --------------------------------------------------------------------------

    def _release(self) -> None:
        source = getattr(self, "_remote", None)
        if source is not None:
            source.close()
        with self._cache_lock:
            self._cache.clear()
            self._cached = 0

    def __repr__(self) -> str:
        state = ", closed" if self._closed else ""
        return (f"<kelp_v2.RemoteImage {self._url}: shape {self.shape}, {self.bit_depth}-bit, "
                f"tiles of {self.tile_size}{state}>")

    def __reduce__(self) -> tuple[Any, ...]:
        if self._closed:
            raise ValueError("cannot pickle a closed KEL2 image")
        return _reopen, (self._url, self._threads, self._max_pixels)


def _reopen(url: str, threads: int, max_pixels: MaxPixels = FROM_SETTING) -> RemoteImage:
    return RemoteImage(url, verify=False, threads=threads, max_pixels=max_pixels)


def join(prefix: str, parts: Sequence[str]) -> str:
    """`prefix` (a URL ending in a folder) followed by percent-encoded path parts."""
    quoted = "/".join(urllib.parse.quote(p, safe="") for p in parts)
    return prefix.rstrip("/") + "/" + quoted


def stat(url: str) -> tuple[int, int | None]:
    """The length and seal CRC-32 (None when unsealed) of the file at `url`, from two small
    requests: what tells a server that a remote file has changed."""
    source = make_source(url)
    try:
        if source.size < 0:
            source.read(0, kel2.HEADER_SIZE)
        if source.size < kel2.HEADER_SIZE + _integrity.SEAL_SIZE:
            return max(source.size, 0), None
        tail = source.read(source.size - _integrity.SEAL_SIZE, source.size)
        magic, crc, length = struct.unpack("<4sII", tail)
        sealed = magic == _integrity.SEAL_MAGIC and length == _integrity.SEAL_SIZE
        return source.size, int(crc) if sealed else None
    finally:
        source.close()
