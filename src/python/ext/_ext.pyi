"""Native decoding and encoding for the kelp_v2 package: containers parsed once, decoded into caller memory; images encoded from the caller's samples in place"""

from typing import Any, TypedDict

import numpy.typing as npt
from typing_extensions import Buffer

import kelp_v2_cpp

# Any object with the buffer protocol. NumPy arrays are named separately because their stubs
# declare the protocol only for Python 3.12 and later.
_BufferLike = Buffer | npt.NDArray[Any]

class _Stats(TypedDict):
    raw: int
    predictive: int
    palette: int
    wavelet: int
    effective_threads: int

# The binding library gives its classes a metaclass of its own.
class _BindingType(type): ...

class Container(metaclass=_BindingType):
    """A parsed container over a caller's buffer, held without copying until `release`."""

    def __init__(self, data: _BufferLike) -> None: ...
    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...
    @property
    def channels(self) -> int: ...
    @property
    def bit_depth(self) -> int: ...
    @property
    def tile_size(self) -> int: ...
    @property
    def flags(self) -> int: ...
    @property
    def metadata(self) -> bytes: ...
    @property
    def tile_count(self) -> int: ...
    @property
    def mode_counts(self) -> tuple[int, int, int, int]: ...
    @property
    def payload_end(self) -> int: ...
    def decode_into(
        self,
        out: _BufferLike,
        roi: tuple[int, int, int, int] | None = None,
        *,
        threads: int = 0,
        token: kelp_v2_cpp.OperationToken | None = None,
        synchronous: bool = False,
    ) -> _Stats: ...
    def release(self) -> None: ...

def decode_into(
    data: _BufferLike,
    out: _BufferLike,
    roi: tuple[int, int, int, int] | None = None,
    *,
    threads: int = 0,
    token: kelp_v2_cpp.OperationToken | None = None,
    synchronous: bool = False,
) -> _Stats: ...
# kelp_v2_cpp.encode_image, reading the samples in place.
from kelp_v2_cpp import encode_image as encode_image
