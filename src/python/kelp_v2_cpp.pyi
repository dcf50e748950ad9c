"""Portable native kernels for the KELP v2 codec"""

from collections.abc import Iterable
from typing import Any, TypedDict

import numpy as np
import numpy.typing as npt
from typing_extensions import Buffer

# Any object with the buffer protocol. NumPy arrays are named separately because their stubs
# declare the protocol only for Python 3.12 and later.
_BufferLike = Buffer | npt.NDArray[Any]

_Payload = bytes | bytearray | str

# (x, y, width, height, mode, entropy, layers, raw_size, payload)
_TileTuple = tuple[int, int, int, int, int, int, int, int, _Payload]

# (x, y, width, height, mode, entropy, layers, 0, offset, size, raw_size, checksum)
_EntryTuple = tuple[int, int, int, int, int, int, int, int, int, int, int, int]

class _RuntimeInfo(TypedDict):
    architecture: str
    simd: str
    hardware_threads: int
    codec_version: str
    native_orchestration: bool
    execution_policies: tuple[str, str]
    zstandard_version: str
    portable_forced: bool

class _Stats(TypedDict):
    raw: int
    predictive: int
    palette: int
    wavelet: int
    effective_threads: int

class _Decoded(TypedDict):
    pixels: bytes
    width: int
    height: int
    channels: int
    bit_depth: int
    metadata: bytes
    stats: _Stats

class _Comparison(TypedDict):
    difference: bytes
    mse: float
    maximum_error: int
    psnr: float

class _Container(TypedDict):
    flags: int
    bit_depth: int
    channels: int
    width: int
    height: int
    tile_size: int
    metadata: bytes
    entries: list[_EntryTuple]

# The binding library gives its classes a metaclass of its own.
class _BindingType(type): ...

class OperationToken(metaclass=_BindingType):
    def __init__(self) -> None: ...
    def cancel(self) -> None: ...
    def reset(self) -> None: ...
    @property
    def cancelled(self) -> bool: ...
    @property
    def completed(self) -> int: ...
    @property
    def total(self) -> int: ...
    @property
    def stage(self) -> str: ...

def runtime_info() -> _RuntimeInfo: ...
def classify(tile: _BufferLike, w: int, h: int, ch: int, bps: int, /) -> int: ...
def encode_predictive(tile: _BufferLike, w: int, h: int, ch: int, bps: int, /) -> bytes: ...
def decode_predictive(payload: bytes, w: int, h: int, ch: int, bps: int, /) -> bytes: ...
def encode_palette(tile: _BufferLike, w: int, h: int, ch: int, bps: int, /) -> bytes: ...
def decode_palette(payload: bytes, w: int, h: int, ch: int, bps: int, /) -> bytes: ...
def wavelet_forward(
    plane: _BufferLike, w: int, h: int, bps: int, rev: bool, levels: int, q: float, /
) -> npt.NDArray[np.int64]: ...
def wavelet_inverse(
    coefficients: npt.ArrayLike, w: int, h: int, bps: int, rev: bool, levels: int, q: float, /
) -> bytes: ...
def crc32(data: _BufferLike, /) -> int: ...
def write_container(
    flags: int,
    bit_depth: int,
    channels: int,
    width: int,
    height: int,
    tile_size: int,
    metadata: bytes,
    tiles: list[_TileTuple],
    /,
) -> bytes: ...
def inspect_container(data: _BufferLike, /) -> _Container: ...
def encode_image(
    pixels: _BufferLike,
    width: int,
    height: int,
    channels: int,
    bit_depth: int,
    quality: int,
    lossless: bool,
    preset: str,
    codec: str,
    tile_size: int,
    threads: int = 0,
    metadata: bytes = b"",
    synchronous: bool = False,
    token: OperationToken | None = None,
    max_error: int = 0,
    target_psnr: float = 0.0,
    target_size: int = 0,
) -> tuple[bytes, _Stats]: ...
def decode_image(
    data: _BufferLike,
    roi: Iterable[int] | None = None,
    target_layer: int = 2,
    threads: int = 0,
    synchronous: bool = False,
    token: OperationToken | None = None,
) -> _Decoded: ...
def compare_images(
    first: _BufferLike, second: _BufferLike, width: int, height: int, channels: int, bit_depth: int
) -> _Comparison: ...
def rewrite_metadata(data: _BufferLike, metadata: bytes) -> bytes: ...
