"""Mapping between NumPy image arrays and the codec's packed, interleaved sample layout."""
from __future__ import annotations

import sys
from dataclasses import dataclass
from typing import Any, TypeAlias

import numpy as np
import numpy.typing as npt

#: An image as the package takes and returns it: (height, width) or (height, width, channels),
#: uint8 for 8-bit samples, uint16 for 10- and 16-bit samples.
ImageArray: TypeAlias = npt.NDArray[np.unsignedinteger[Any]]

MAX_SIDE = 65535
MAX_CHANNELS = 16
BIT_DEPTHS = (8, 10, 16)
_LITTLE_U16 = np.dtype("<u2")
_BIG_HOST = sys.byteorder == "big"


@dataclass(frozen=True)
class Layout:
    """What the native functions need to know about an image besides its samples."""

    width: int
    height: int
    channels: int
    bit_depth: int

    @property
    def dtype(self) -> np.dtype[Any]:
        """The dtype of the arrays the package returns: uint8, or uint16 in the host's byte
        order (the codec's own two-byte samples are little-endian; see `to_array`)."""
        return np.dtype(np.uint8) if self.bit_depth == 8 else np.dtype(np.uint16)

    @property
    def shape(self) -> tuple[int, ...]:
        if self.channels == 1:
            return (self.height, self.width)
        return (self.height, self.width, self.channels)


def _describe(array: npt.NDArray[Any]) -> str:
    return f"shape {array.shape} and dtype {array.dtype}"


def prepare_image(
    image: object, bit_depth: int | None = None, *, name: str = "image"
) -> tuple[ImageArray, Layout]:
    """Checks an array-like image and returns it as a C-contiguous little-endian array
    (copying only when it is not one already) with its layout."""
    array = np.asarray(image)
    if array.dtype.kind != "u" or array.dtype.itemsize not in (1, 2):
        raise TypeError(
            f"{name} must be a uint8 or uint16 array, got {_describe(array)}; "
            "convert it first, for example with .astype(numpy.uint8)"
        )
    if array.ndim == 2:
        height, width = array.shape
        channels = 1
    elif array.ndim == 3:
        height, width, channels = array.shape
    else:
        raise ValueError(
            f"{name} must have shape (height, width) or (height, width, channels), "
            f"got {_describe(array)}"
        )
    if height == 0 or width == 0:
        raise ValueError(f"{name} is empty: {_describe(array)}")
    if height > MAX_SIDE or width > MAX_SIDE:
        raise ValueError(
            f"{name} is too large: at most {MAX_SIDE} x {MAX_SIDE} pixels, got {_describe(array)}"
        )
    if not 1 <= channels <= MAX_CHANNELS:
        raise ValueError(
            f"{name} must have 1 to {MAX_CHANNELS} channels on its last axis, "
            f"got {_describe(array)}"
        )

    if array.dtype.itemsize == 1:
        if bit_depth not in (None, 8):
            raise ValueError(f"bit_depth={bit_depth} needs a uint16 {name}, got uint8")
        depth = 8
    else:
        if bit_depth not in (None, 10, 16):
            raise ValueError(f"bit_depth must be 10 or 16 for a uint16 {name}, got {bit_depth}")
        depth = 16 if bit_depth is None else bit_depth
        # The codec reads two-byte samples little-endian: a big-endian array is swapped here,
        # in the same pass that makes it contiguous.
        array = array.astype(_LITTLE_U16, copy=False)
    array = np.ascontiguousarray(array)
    if depth == 10:
        top = int(array.max())
        if top > 1023:
            raise ValueError(
                f"bit_depth=10 needs sample values of at most 1023, {name} holds {top}"
            )
    return array, Layout(width, height, channels, depth)


def same_samples(dtype: np.dtype[Any], wanted: np.dtype[Any]) -> bool:
    """Whether an array of `dtype` can hold samples of `wanted`: the same unsigned integer
    type in either byte order (a big-endian uint16 array is filled through `to_host`)."""
    return dtype.kind == wanted.kind == "u" and dtype.itemsize == wanted.itemsize


def to_host(out: ImageArray) -> ImageArray:
    """Turns the codec's little-endian samples written into `out` into `out`'s own byte
    order, in place: only a big-endian uint16 array changes."""
    order = out.dtype.byteorder
    if out.dtype.itemsize == 2 and (order == ">" or (order == "=" and _BIG_HOST)):
        out.byteswap(inplace=True)
    return out


def output_array(out: object, layout: Layout) -> ImageArray:
    """A new array for `layout`'s samples when `out` is None, else `out` itself once it is
    proved to be a writable C-contiguous array of exactly the layout's shape and of its
    dtype in either byte order (call `to_host` on it after the codec has filled it)."""
    if out is None:
        return np.empty(layout.shape, dtype=layout.dtype)
    if not isinstance(out, np.ndarray):
        raise TypeError(f"out must be a NumPy array, got {type(out).__name__}")
    wanted = f"shape {layout.shape} and dtype {layout.dtype}"
    if not same_samples(out.dtype, layout.dtype):
        raise TypeError(f"out must have {wanted}, got {_describe(out)}")
    if out.shape != layout.shape:
        raise ValueError(f"out must have {wanted}, got {_describe(out)}")
    if not out.flags.c_contiguous:
        raise ValueError("out must be C-contiguous")
    if not out.flags.writeable:
        raise ValueError("out must be writable")
    return out


def to_array(pixels: bytes | memoryview, layout: Layout) -> ImageArray:
    """Views decoded samples as an array without copying them; the array is read-only
    because it shares the immutable bytes the codec returned. On a big-endian host two-byte
    samples are copied into the host's order instead."""
    wire: np.dtype[Any] = np.dtype(np.uint8) if layout.bit_depth == 8 else _LITTLE_U16
    array: ImageArray = np.frombuffer(pixels, dtype=wire).reshape(layout.shape)
    return array.astype(layout.dtype) if array.dtype != layout.dtype else array
