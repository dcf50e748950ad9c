"""open: a KEL2 image read lazily, region by region, from a memory-mapped file or a buffer."""
from __future__ import annotations

import builtins
import mmap
import operator
import os
import threading
from collections.abc import Iterator
from types import TracebackType
from typing import IO, Any

import numpy as np

from . import _container as kel2
from . import _integrity
from ._arrays import ImageArray, Layout, same_samples, to_host
from ._codec import _check_int, as_byte_view
from ._info import MODES
from ._reader import Container, Region, open_container

#: Samples decoded per call when a read is large (a band of whole tile rows).
_BAND_BYTES = 64 << 20
PathOrBuffer = str | os.PathLike[str] | bytes | bytearray | memoryview | np.ndarray[Any, Any]


def _axis(key: object, length: int, axis: str) -> tuple[range, bool]:
    """The indices an int or slice picks on an axis of `length`, and whether it was an int
    (which drops the axis)."""
    if isinstance(key, slice):
        return range(*key.indices(length)), False
    try:
        if isinstance(key, bool):
            raise TypeError
        i = operator.index(key)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(
            f"KEL2 images are indexed with integers and slices, got {type(key).__name__} "
            f"for the {axis} axis"
        ) from None
    if not -length <= i < length:
        raise IndexError(f"index {i} is out of bounds for the {axis} axis of size {length}")
    i %= length
    return range(i, i + 1), True


def _local(picked: range, low: int) -> slice:
    """`picked` as a slice of an array whose first element is index `low`."""
    start = picked.start - low
    stop = start + picked.step * len(picked)
    return slice(start, stop if stop >= 0 else None, picked.step)


class LazyImage:
    """A KEL2 image whose tiles are decoded only when a region of them is read.

    Made by `kelp_v2.open`. Index it like a NumPy array (``img[y0:y1, x0:x1]``,
    ``img[y0:y1, x0:x1, c]``, negative and open bounds, steps) or call `read`; only the tiles
    under the requested rows and columns are decoded. ``numpy.asarray(img)`` decodes all of
    it. Reads may run on several threads at once. Close it (or use ``with``) to unmap the file;
    a pickled image opens its file again where it is unpickled (a Dask worker, for example).
    """

    def __init__(self, source: PathOrBuffer, *, verify: bool = True, threads: int = 0) -> None:
        self._threads = _check_int("threads", threads, 0)
        self._path: str | None = None
        self._file: IO[bytes] | None = None
        self._map: mmap.mmap | None = None
        if isinstance(source, (str, os.PathLike)):
            self._path = os.path.abspath(os.fspath(source))
            self._file = builtins.open(self._path, "rb")
            try:
                if os.fstat(self._file.fileno()).st_size == 0:
                    raise ValueError(f"{self._path}: {kel2.NOT_KEL2} (the file is empty)")
                self._map = mmap.mmap(self._file.fileno(), 0, access=mmap.ACCESS_READ)
                view = memoryview(self._map)
            except BaseException:
                self._file.close()
                raise
        else:
            view = as_byte_view(source, "source")
        self._view: memoryview | None = view
        try:
            if verify:
                _integrity.check_seal(view)
                if self._map is not None:
                    # Read once for the check; the tiles are faulted in again as regions
                    # need them, so the check does not leave the whole file resident here.
                    self._map.madvise(mmap.MADV_DONTNEED)
            self._container: Container = open_container(view)
        except ValueError as error:
            self._release()
            where = f"{self._path}: " if self._path else ""
            raise ValueError(f"{where}{error}") from None
        except BaseException:
            self._release()
            raise
        c = self._container
        self._layout = Layout(c.width, c.height, c.channels, c.bit_depth)
        self._lock = threading.Lock()
        self._active = 0
        self._closed = False

    # Properties ----------------------------------------------------------------------------

    @property
    def shape(self) -> tuple[int, ...]:
        return self._layout.shape

    @property
    def dtype(self) -> np.dtype[Any]:
        return self._layout.dtype

    @property
    def ndim(self) -> int:
        return len(self._layout.shape)

    @property
    def size(self) -> int:
        return int(np.prod(self.shape))

    @property
    def nbytes(self) -> int:
        return self.size * self.dtype.itemsize

    @property
    def width(self) -> int:
        return self._layout.width

    @property
    def height(self) -> int:
        return self._layout.height

    @property
    def channels(self) -> int:
        return self._layout.channels

    @property
    def bit_depth(self) -> int:
        return self._layout.bit_depth

    @property
    def tile_size(self) -> int:
        return self._container.tile_size

    @property
    def tiles(self) -> int:
        return self._container.tile_count

    @property
    def tile_modes(self) -> dict[str, int]:
        """Number of tiles per mode name ("raw", "predictive", "palette", "wavelet")."""
        return dict(zip(MODES, self._container.mode_counts))

    @property
    def metadata(self) -> bytes:
        return self._container.metadata

    @property
    def lossless(self) -> bool:
        return bool(self._container.flags & kel2.FLAG_LOSSLESS)

    @property
    def path(self) -> str | None:
        """The file's absolute path, None for an image opened from a buffer."""
        return self._path

    @property
    def closed(self) -> bool:
        return self._closed

    def __len__(self) -> int:
        return self.height

    def __repr__(self) -> str:
        where = self._path if self._path is not None else "buffer"
        state = ", closed" if self._closed else ""
        return (f"<kelp_v2.LazyImage {where}: shape {self.shape}, {self.bit_depth}-bit, "
                f"{'lossless' if self.lossless else 'lossy'}, tiles of {self.tile_size}{state}>")

    # Reading -------------------------------------------------------------------------------

    def read(self, roi: Region | None = None, *, out: ImageArray | None = None) -> ImageArray:
        """Decodes the region `roi` = (x, y, width, height), or the whole image, into `out`
        (an array of the region's shape and this image's dtype, C-contiguous and writable)
        or a new array; returns it. Only the tiles under the region are decoded."""
        if roi is not None:
            values = tuple(roi)
            if len(values) != 4:
                raise ValueError(f"roi must be four integers (x, y, width, height), got {roi!r}")
            x, y, w, h = (_check_int("roi value", v, 0) for v in values)
            if w == 0 or h == 0 or x + w > self.width or y + h > self.height:
                raise ValueError(f"ROI is outside image: {values} in a {self.width} x "
                                 f"{self.height} image")
            region = (x, y, w, h)
        else:
            region = (0, 0, self.width, self.height)
        shape = Layout(region[2], region[3], self.channels, self.bit_depth).shape
        if out is None:
            out = np.empty(shape, dtype=self.dtype)
        elif not isinstance(out, np.ndarray) or out.shape != shape \
                or not same_samples(out.dtype, self.dtype) \
                or not out.flags.c_contiguous or not out.flags.writeable:
            got = (f"shape {out.shape}, dtype {out.dtype}" if isinstance(out, np.ndarray)
                   else type(out).__name__)
            raise ValueError(f"out must be a writable C-contiguous {self.dtype} array of shape "
                             f"{shape}, got {got}")
        self._decode(out, region)
        return to_host(out)

    def _decode(self, out: ImageArray, region: Region) -> None:
        x, y, w, h = region
        ts = self.tile_size
        row_bytes = w * self.channels * self.dtype.itemsize
        band = max(1, _BAND_BYTES // (row_bytes * ts)) * ts
        with self._reading() as container:
            top = y
            while top < y + h:
                # Bands of whole tile rows, so no tile is decoded twice.
                bottom = min(y + h, (top // band + 1) * band)
                try:
                    container.decode_into(out[top - y:bottom - y], (x, top, w, bottom - top),
                                          threads=self._threads)
                except ValueError as error:
                    where = self._path or "buffer"
                    raise ValueError(f"{error} (reading x {x}..{x + w}, y {y}..{y + h} of "
                                     f"{where})") from None
                if self._map is not None and bottom < y + h:
                    # The file's pages stay in the page cache, but leave this process's
                    # resident set: a whole read costs the output and about one band of
                    # the file, not the output and all of the file.
                    self._map.madvise(mmap.MADV_DONTNEED)
                top = bottom

    def __getitem__(self, key: object) -> ImageArray:
        keys = key if isinstance(key, tuple) else (key,)
        if any(k is Ellipsis for k in keys):
            at = next(i for i, k in enumerate(keys) if k is Ellipsis)
            fill = (slice(None),) * (self.ndim - len(keys) + 1)
            keys = keys[:at] + fill + keys[at + 1:]
        if len(keys) > self.ndim:
            raise IndexError(f"too many indices for a {self.ndim}-dimensional KEL2 image")
        keys = keys + (slice(None),) * (self.ndim - len(keys))
        rows, drop_y = _axis(keys[0], self.height, "row")
        columns, drop_x = _axis(keys[1], self.width, "column")
        rest = keys[2:]
        if len(rows) == 0 or len(columns) == 0:
            dims = [n for n, drop in ((len(rows), drop_y), (len(columns), drop_x)) if not drop]
            tail = np.empty((1, 1, self.channels), self.dtype)[(0, 0, *rest)].shape if rest \
                else ()
            return np.empty((*dims, *tail), dtype=self.dtype)
        y0, y1 = min(rows[0], rows[-1]), max(rows[0], rows[-1]) + 1
        x0, x1 = min(columns[0], columns[-1]), max(columns[0], columns[-1]) + 1
        covering = self.read((x0, y0, x1 - x0, y1 - y0))
        picks = (0 if drop_y else _local(rows, y0), 0 if drop_x else _local(columns, x0), *rest)
        if rows.step == 1 and columns.step == 1 and not (rest or drop_x or drop_y):
            return covering
        picked = covering[picks]
        # A strided or single-channel pick would keep the whole covering region alive.
        return np.ascontiguousarray(picked) if picked.base is not None else picked

    def __array__(self, dtype: Any = None, copy: bool | None = None) -> ImageArray:
        whole = self.read()
        return whole if dtype is None else whole.astype(dtype, copy=False)

    def __iter__(self) -> Iterator[ImageArray]:
        """The rows, top to bottom, decoded one row of tiles at a time."""
        for top in range(0, self.height, self.tile_size):
            yield from self[top:top + self.tile_size]

    # Life cycle ----------------------------------------------------------------------------

    class _Reading:
        def __init__(self, image: LazyImage) -> None:
            self.image = image

        def __enter__(self) -> Container:
            image = self.image
            with image._lock:
                if image._closed:
                    raise ValueError("I/O operation on a closed KEL2 image")
                image._active += 1
            return image._container

        def __exit__(self, *exc: object) -> None:
            image = self.image
            with image._lock:
                image._active -= 1
                last = image._closed and image._active == 0
            if last:
                image._release()

    def _reading(self) -> LazyImage._Reading:
        return LazyImage._Reading(self)

    def close(self) -> None:
        """Unmaps the file (once reads still running on other threads have finished);
        reading afterwards raises ValueError. Closing twice is harmless."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            idle = self._active == 0
        if idle:
            self._release()

    def _release(self) -> None:
        container = getattr(self, "_container", None)
        if container is not None:
            container.release()
        if self._view is not None:
            self._view.release()
            self._view = None
        if self._map is not None:
            try:
                self._map.close()
            except BufferError:  # a view of it is still referenced; the mapping goes with it
                pass
            self._map = None
        if self._file is not None:
            self._file.close()
            self._file = None

    def __enter__(self) -> LazyImage:
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()

    def __del__(self) -> None:
        if not getattr(self, "_closed", True):
            self.close()

    def __reduce__(self) -> tuple[Any, ...]:
        if self._closed:
            raise ValueError("cannot pickle a closed KEL2 image")
        # The checks at open have run here already; the copy trusts them and opens fast.
        if self._path is not None:
            return _reopen, (self._path, self._threads)
        with self._reading():
            assert self._view is not None
            return _reopen, (bytes(self._view), self._threads)


def _reopen(source: str | bytes, threads: int) -> LazyImage:
    return LazyImage(source, verify=False, threads=threads)


def open(source: PathOrBuffer, *, verify: bool = True, threads: int = 0) -> LazyImage:  # noqa: A001
    """Opens a KEL2 file (memory-mapped, read-only) or wraps a buffer holding a container,
    reading only its header and tile index; tiles are decoded when regions are read.

    `verify` checks the container's seal, a CRC-32 over every byte, once here: it reads the
    whole file. Pass False to open a huge file for a few regions in constant time; every tile
    read still checks its own CRC-32. `threads` is the worker count of each read (0: the codec
    chooses). A file that is not a valid container raises ValueError, a missing one
    FileNotFoundError.
    """
    return LazyImage(source, verify=verify, threads=threads)


