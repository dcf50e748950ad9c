"""open: a KEL2 image read lazily, region by region, from a file or a buffer."""
from __future__ import annotations

import builtins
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
from ._errors import DamagedDataError, KelpError, native_errors, translate
from ._info import MODES
from ._integrity import FROM_SETTING, MaxPixels
from ._reader import Container, Region, open_container
from ._source import FileSource
from ._targets import split_metadata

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
    it. Reads may run on several threads at once. Close it (or use ``with``) to release the
    file; a pickled image opens its file again where it is unpickled (a Dask worker, for
    example), and refuses to when the file has changed since.

    Every read is held to `max_pixels` (by default ``kelp_v2.MAX_IMAGE_PIXELS`` at the time
    of the read) as `decode` is. Failures raise the package's exceptions: DamagedDataError for
    damaged bytes (also for a file that shrinks or changes while open), ImageTooLargeError
    for a read over the limit.
    """

    def __init__(self, source: PathOrBuffer, *, verify: bool = True, threads: int = 0,
                 max_pixels: MaxPixels = FROM_SETTING,
                 _expected: tuple[int, int, bytes] | None = None) -> None:
        self._threads = _check_int("threads", threads, 0)
        if not isinstance(verify, bool):
            raise TypeError(f"verify must be True or False, got {type(verify).__name__}")
        _integrity.pixel_limit(max_pixels)  # its type, checked now
        self._max_pixels = max_pixels
        self._path: str | None = None
        self._file: IO[bytes] | None = None
        self._source: FileSource | None = None
        self._view: memoryview | None = None
        try:
            if isinstance(source, (str, os.PathLike)):
                self._path = os.path.abspath(os.fspath(source))
                self._file = builtins.open(self._path, "rb")
                self._source = FileSource(self._path, self._file)
                if _expected is not None and _expected != self._identity():
                    raise DamagedDataError(
                        f"{self._path}: the file has changed since the image was pickled "
                        "(its length, modification time or seal differ); open it again")
                view = self._source.view
            else:
                view = as_byte_view(source, "source")
            self._view = view
            if verify:
                if self._source is not None:
                    self._source.check_seal()
                else:
                    _integrity.check_seal(view)
            with native_errors(reading=True):
                self._container: Container = open_container(view)
        except ValueError as error:
            self._release()
            where = f"{self._path}: " if self._path else ""
            message = str(error)
            if where and message.startswith(where):
                where = ""
            kind = type(error) if isinstance(error, KelpError) else ValueError
            raise kind(f"{where}{message}") from None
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
        return split_metadata(self._container.metadata, self.lossless)[0]

    @property
    def lossless(self) -> bool:
        return bool(self._container.flags & kel2.FLAG_LOSSLESS)

    @property
    def max_error(self) -> int | None:
        """Largest difference of a decoded sample from the original: 0 when lossless, N for
        an encode with ``max_error=N`` (near-lossless), None for other lossy encodes."""
        return split_metadata(self._container.metadata, self.lossless)[1]

    @property
    def coding(self) -> str:
        """"lossless", "near-lossless" or "lossy"."""
        bound = self.max_error
        return "lossless" if bound == 0 else "lossy" if bound is None else "near-lossless"

    @property
    def path(self) -> str | None:
        """The file's absolute path, None for an image opened from a buffer."""
        return self._path

    @property
    def closed(self) -> bool:
        return self._closed

    @property
    def levels(self) -> tuple[LazyImage, ...]:
        """This image followed by its current overview levels, each half the size of the one
        before (built by `kelp_v2.write(..., overviews=True)` or ``kelp2 overviews``); only
        this image when it has none or was opened from a buffer."""
        if getattr(self, "_levels", None) is None:
            from . import _overviews

            found = _overviews.open_levels(self._path, self, self._threads) if self._path else []
            self._levels = (self, *found)
        return self._levels

    def __len__(self) -> int:
        return self.height

    def __repr__(self) -> str:
        where = self._path if self._path is not None else "buffer"
        state = ", closed" if self._closed else ""
        return (f"<kelp_v2.LazyImage {where}: shape {self.shape}, {self.bit_depth}-bit, "
                f"{_coding_text(self.max_error)}, tiles of {self.tile_size}{state}>")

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
        _integrity.check_pixels(region[2], region[3], self._max_pixels,
                                self.channels * self.dtype.itemsize)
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
                band_out = out[top - y:bottom - y]
                try:
                    if self._source is not None:
                        self._source.load((x, top, w, bottom - top))
                    container.decode_into(band_out, (x, top, w, bottom - top),
                                          threads=self._threads)
                except (ValueError, RuntimeError, MemoryError) as error:
                    translated = translate(error, reading=True)
                    if type(translated) in (DamagedDataError, ValueError):
                        where = self._path or "buffer"
                        raise type(translated)(f"{translated} (reading x {x}..{x + w}, "
                                               f"y {y}..{y + h} of {where})") from None
                    if translated is error:
                        raise
                    raise translated from None
                finally:
                    if self._source is not None:
                        with self._lock:
                            # Payload pages read for this band leave the resident set once
                            # no other read needs them: a whole read costs the output and
                            # about one band of the file.
                            if self._active == 1:
                                self._source.drop_payloads()
                _integrity.clamp_ten_bits(band_out, self.bit_depth, self._container.flags)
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
        for level in (getattr(self, "_levels", None) or ())[1:]:
            level.close()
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
        if self._source is not None:
            self._source.close()
            self._source = None
            self._view = None
        if self._view is not None:
            self._view.release()
            self._view = None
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
        # The checks at open have run here already; the copy trusts them and opens fast,
        # provided the file is still the one they ran on.
        if self._path is not None:
            return _reopen, (self._path, self._threads, self._max_pixels, self._identity())
        with self._reading():
            assert self._view is not None
            return _reopen, (bytes(self._view), self._threads, self._max_pixels, None)

    def _identity(self) -> tuple[int, int, bytes]:
        """The file's length, modification time and last bytes (its seal) when opened."""
        assert self._source is not None
        return self._source.length, self._source.mtime_ns, self._source.tail


def _reopen(source: str | bytes, threads: int, max_pixels: MaxPixels = FROM_SETTING,
            expected: tuple[int, int, bytes] | None = None) -> LazyImage:
    return LazyImage(source, verify=False, threads=threads, max_pixels=max_pixels,
                     _expected=expected)


def open(source: PathOrBuffer, *, verify: bool = True, threads: int = 0,  # noqa: A001
         max_pixels: MaxPixels = FROM_SETTING) -> LazyImage:
    """Opens a KEL2 file (memory-mapped, read-only) or wraps a buffer holding a container,
    reading only its header and tile index; tiles are decoded when regions are read.

    `verify` checks the container's seal, a CRC-32 over every byte, once here: it reads the
    whole file. Pass False to open a huge file for a few regions in constant time; every tile
    read still checks its own CRC-32. `threads` is the worker count of each read (0: the codec
    chooses). `max_pixels` bounds every read as in `decode`. A file that is not a valid
    container raises DamagedDataError (a ValueError), a missing one FileNotFoundError.

    `source` may also be a URL: ``http(s)://`` or any fsspec URL (``s3://``, ``memory://``,
    ...). Only the header, the index and the tiles a read touches are fetched, with range
    requests; the seal is checked when a read covers the whole image.
    """
    from . import _remote

    if _remote.is_url(source):
        return _remote.RemoteImage(source, verify=verify, threads=threads,  # type: ignore[arg-type]
                                   max_pixels=max_pixels)
    return LazyImage(source, verify=verify, threads=threads, max_pixels=max_pixels)




def _coding_text(max_error: int | None) -> str:
    if max_error is None:
        return "lossy"
    return "lossless" if max_error == 0 else f"near-lossless (max error {max_error})"
