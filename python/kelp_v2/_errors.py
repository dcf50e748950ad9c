"""The exceptions kelp_v2 raises of its own, and the translation of the native module's errors
into them.

    KelpError                   base of the package's own exceptions
    +-- DamagedDataError        (also a ValueError) the bytes are not a readable container:
    |                           bad header or index, seal or tile checksum mismatch, bad payload
    +-- ImageTooLargeError      (also a ValueError) the image exceeds the pixel limit
    +-- CancelledError          the operation was cancelled through its OperationToken

Requests that can never succeed (a region outside the image, bad options) stay plain
ValueError or TypeError, and running out of memory is a MemoryError that says how much the
image needed.
"""
from __future__ import annotations

from collections.abc import Iterator
from contextlib import contextmanager

CANCELLED = "operation cancelled"

# Native messages about the request rather than the encoded bytes.
_REQUEST_FAULTS = frozenset({
    "invalid encode options",
    "ROI is outside image",
    "decode target does not fit the region",
    "ROI must contain four values",
    "images are not comparable",
    "metadata is too large",
    "invalid image view",
    "invalid tile size",
    "invalid bytes per sample",
    "row stride is too small",
    "pixels must be a contiguous buffer",
    "pixel buffer length does not match image properties",
    "comparison buffers do not match image properties",
    "KEL2 data must be a contiguous byte buffer",
    "unknown preset",
    "unknown codec",
})
_ALLOCATION_FAILURES = ("std::bad_alloc", "bad allocation", "bad_alloc")


class KelpError(Exception):
    """Base class of the exceptions that kelp_v2 defines."""


class DamagedDataError(KelpError, ValueError):
    """The bytes are not a readable KEL2 container: a malformed header or index, a seal or
    tile checksum that does not match, or a tile payload that does not decode."""


class ImageTooLargeError(KelpError, ValueError):
    """The container describes more pixels than the limit allows (a guard against
    decompression bombs); see ``kelp_v2.MAX_IMAGE_PIXELS``."""

    def __init__(self, message: str, *, width: int = 0, height: int = 0,
                 limit: int = 0) -> None:
        super().__init__(message)
        #: Size of the refused image (or region) and the limit it exceeds.
        self.width, self.height, self.limit = width, height, limit


class CancelledError(KelpError):
    """The operation was cancelled through its OperationToken before it finished."""


def out_of_memory(needed_bytes: int | None) -> MemoryError:
    if needed_bytes is None:
        return MemoryError("out of memory")
    return MemoryError(f"out of memory: the image needs {needed_bytes:,} bytes for its samples")


def translate(error: Exception, *, reading: bool, needed_bytes: int | None = None) -> Exception:
    """The exception to raise for `error`, raised by the native module.

    `reading` says whether the call read encoded bytes (decode, inspect), so that a fault
    that is not about the request means damaged data; `needed_bytes` is the size of the
    output the call would allocate, named when memory runs out.
    """
    if isinstance(error, MemoryError):
        return out_of_memory(needed_bytes)
    if not isinstance(error, (ValueError, RuntimeError)) or isinstance(error, KelpError):
        return error
    message = str(error)
    if message == CANCELLED:
        return CancelledError(CANCELLED)
    if message in _ALLOCATION_FAILURES:
        return out_of_memory(needed_bytes)
    if message in _REQUEST_FAULTS:
        return error if isinstance(error, ValueError) else ValueError(message)
    if reading:
        return DamagedDataError(message)
    return error


@contextmanager
def native_errors(*, reading: bool, needed_bytes: int | None = None) -> Iterator[None]:
    """Raises the translation of any error of the native module inside the block."""
    try:
        yield
    except (ValueError, RuntimeError, MemoryError) as error:
        translated = translate(error, reading=reading, needed_bytes=needed_bytes)
        if translated is error:
            raise
        raise translated from None
