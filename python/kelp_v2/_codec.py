"""encode and decode: NumPy arrays in and out of KEL2 containers."""
from __future__ import annotations

import operator
from collections.abc import Sequence
from typing import TYPE_CHECKING, Literal, TypeAlias

import kelp_v2_cpp as _native

from . import _container, _ext, _reader
from ._arrays import ImageArray, Layout, output_array, prepare_image
from ._running import ProgressCallback, run_native

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt
    from typing_extensions import Buffer

    #: Encoded bytes: any buffer (NumPy arrays are named apart because their stubs declare the
    #: buffer protocol only for Python 3.12 and later).
    EncodedData: TypeAlias = Buffer | npt.NDArray[np.uint8]

Preset: TypeAlias = Literal["Fast", "Balanced", "Extreme"]
Codec: TypeAlias = Literal["auto", "raw", "predictive", "palette", "wavelet"]

PRESETS: tuple[Preset, ...] = ("Fast", "Balanced", "Extreme")
CODECS: tuple[Codec, ...] = ("auto", "raw", "predictive", "palette", "wavelet")

#: Tile edge used when the caller names none. bench/bench_python_layer.py --tile-sizes on
#: 1-megapixel photo-like images, lossless Balanced, 2 threads: 128 stores within 1% of the
#: smallest result on both 8-bit RGB (best 64) and 16-bit grey (best 128), decodes fastest
#: or nearly, and keeps a 64 x 64 region decode at ~0.5 ms. 32 costs 4-7% more bytes and up
#: to twice the encode time; 256 costs 2% more bytes on RGB, nearly doubles the region decode
#: (each region touches larger tiles) and leaves few tiles for the worker threads on small
#: images.
DEFAULT_TILE_SIZE = 128
MIN_TILE_SIZE, MAX_TILE_SIZE = 16, 256
MIN_QUALITY, MAX_QUALITY = 1, 10


def _check_int(name: str, value: object, low: int, high: int | None = None) -> int:
    # operator.index takes NumPy integers as well as int, and refuses floats.
    try:
        if isinstance(value, bool):
            raise TypeError
        value = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}") from None
    if value < low or (high is not None and value > high):
        bounds = f"from {low} to {high}" if high is not None else f"of at least {low}"
        raise ValueError(f"{name} must be an integer {bounds}, got {value}")
    return value


def _check_name(name: str, value: object, allowed: Sequence[str]) -> str:
    if value not in allowed:
        choices = ", ".join(repr(a) for a in allowed)
        raise ValueError(f"{name} must be one of {choices}, got {value!r}")
    return str(value)


def as_byte_view(data: object, name: str = "data") -> memoryview:
    """The bytes of any C-contiguous buffer as a one-dimensional byte view, without a copy."""
    if isinstance(data, str):
        raise TypeError(f"{name} must be the encoded bytes, not a str; read the file first")
    try:
        view = memoryview(data)  # type: ignore[arg-type]  # any buffer exporter is fine
    except TypeError:
        raise TypeError(
            f"{name} must be bytes-like (bytes, bytearray, memoryview or a uint8 array), "
            f"got {type(data).__name__}"
        ) from None
    if not view.c_contiguous:
        raise ValueError(f"{name} must be a contiguous buffer; copy it with bytes(...) first")
    return view if view.ndim == 1 and view.format == "B" else view.cast("B")


def encode(
    image: ImageArray,
    *,
    lossless: bool = True,
    quality: int = 8,
    preset: Preset = "Balanced",
    codec: Codec = "auto",
    tile_size: int = DEFAULT_TILE_SIZE,
    threads: int = 0,
    metadata: bytes = b"",
    bit_depth: int | None = None,
    progress: ProgressCallback | None = None,
    token: _native.OperationToken | None = None,
) -> bytes:
    """Encodes an image array into a KEL2 container.

    `image` has shape (height, width) or (height, width, channels) with 1 to 16 channels and
    dtype uint8 (8-bit samples) or uint16 (16-bit samples, or 10-bit with ``bit_depth=10``).
    Arrays that are not C-contiguous or not little-endian are copied first.

    `lossless` keeps every sample exact; otherwise `quality` (1 to 10, higher is better) sets
    the wavelet quantizer. `preset` sets how hard the per-tile mode search tries, `codec`
    forces one tile mode ("auto" lets each tile choose), `tile_size` (16 to 256) is the tile
    edge and `threads` the worker count (0: the codec chooses). `metadata` is stored as is.

    `progress(stage, completed, total)` is called on this thread while the encode runs.
    `token` lets another thread follow or cancel the encode (``reset()`` a token before
    reusing it, or it starts from its old counts). Ctrl-C cancels the encode and raises
    KeyboardInterrupt. Failures raise ValueError with the codec's message.
    """
    array, layout = prepare_image(image, bit_depth)
    quality = _check_int("quality", quality, MIN_QUALITY, MAX_QUALITY)
    tile_size = _check_int("tile_size", tile_size, MIN_TILE_SIZE, MAX_TILE_SIZE)
    threads = _check_int("threads", threads, 0)
    preset_name = _check_name("preset", preset, PRESETS)
    codec_name = _check_name("codec", codec, CODECS)
    if not isinstance(metadata, bytes):
        raise TypeError(f"metadata must be bytes, got {type(metadata).__name__}")

    def call(tok: _native.OperationToken | None) -> bytes:
        container, _stats = _native.encode_image(
            array, layout.width, layout.height, layout.channels, layout.bit_depth, quality,
            bool(lossless), preset_name, codec_name, tile_size, threads=threads,
            metadata=metadata, token=tok,
        )
        return container

    return run_native(call, token, progress)


def _check_roi(roi: Sequence[int] | None) -> tuple[int, int, int, int] | None:
    if roi is None:
        return None
    values = tuple(roi)
    if len(values) != 4:
        raise ValueError(f"roi must be four integers (x, y, width, height), got {roi!r}")
    x, y, w, h = (_check_int("roi value", v, 0, 0xFFFFFFFF) for v in values)
    return (x, y, w, h)


def decode_raw(
    data: EncodedData,
    *,
    roi: Sequence[int] | None = None,
    threads: int = 0,
    progress: ProgressCallback | None = None,
    token: _native.OperationToken | None = None,
) -> tuple[bytes | memoryview, Layout]:
    """Decodes a container (or a region of it) to packed samples and their layout."""
    view = as_byte_view(data)
    region = _check_roi(roi)
    threads = _check_int("threads", threads, 0)
    if _reader.output_bytes(view, region) > _reader.NATIVE_OUTPUT_LIMIT:
        # Beyond kelp_v2_cpp's output ceiling: decoded into one array instead.
        samples = decode(view, roi=region, threads=threads, progress=progress, token=token)
        samples.flags.writeable = False
        header = _container.read_header(view)
        layout = Layout(samples.shape[1], samples.shape[0], header.channels, header.bit_depth)
        return samples.data.cast("B"), layout

    # bytes are read in place by the native function; other buffers are copied there first.
    source: bytes | memoryview = data if isinstance(data, bytes) else view

    def call(tok: _native.OperationToken | None) -> tuple[bytes, Layout]:
        out = _native.decode_image(source, roi=region, threads=threads, token=tok)
        return out["pixels"], Layout(out["width"], out["height"], out["channels"],
                                     out["bit_depth"])

    return run_native(call, token, progress)


def decode(
    data: EncodedData,
    *,
    roi: Sequence[int] | None = None,
    threads: int = 0,
    progress: ProgressCallback | None = None,
    token: _native.OperationToken | None = None,
    out: ImageArray | None = None,
) -> ImageArray:
    """Decodes a KEL2 container into an image array.

    Returns shape (height, width) for one channel and (height, width, channels) otherwise,
    dtype uint8 for 8-bit images and uint16 for 10- and 16-bit images; the array is a new
    writable one. `out`, a C-contiguous writable array of exactly that shape and dtype,
    receives the samples instead and is returned (after a failure its contents are
    unspecified). `roi` = (x, y, width, height) decodes only that rectangle. `threads`,
    `progress` and `token` work as in `encode`. A damaged or unsupported container raises
    ValueError; so does a 10-bit one holding samples above 1023.
    """
    view = as_byte_view(data)
    region = _check_roi(roi)
    threads = _check_int("threads", threads, 0)
    container = _ext.Container(view)  # read in place, parsed once; ValueError when damaged
    try:
        width, height = container.width, container.height
        if region is not None:
            x, y, width, height = region
            # The codec's own test, made before the output is allocated for the region.
            if (width == 0 or height == 0 or x + width > container.width
                    or y + height > container.height):
                raise ValueError("ROI is outside image")
        layout = Layout(width, height, container.channels, container.bit_depth)
        target = output_array(out, layout)

        def call(tok: _native.OperationToken | None) -> ImageArray:
            container.decode_into(target, region, threads=threads, token=tok)
            return target

        return run_native(call, token, progress)
    finally:
        container.release()
