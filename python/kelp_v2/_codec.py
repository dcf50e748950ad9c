"""encode and decode: NumPy arrays in and out of KEL2 containers."""
from __future__ import annotations

import operator
from collections.abc import Sequence
from typing import TYPE_CHECKING, Literal, TypeAlias

import kelp_v2_cpp as _native

from . import _ext, _integrity
from ._arrays import ImageArray, Layout, output_array, prepare_image, to_host
from ._errors import native_errors, out_of_memory
from ._integrity import FROM_SETTING, MaxPixels
from ._running import ProgressCallback, run_native
from ._targets import check_targets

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
DEFAULT_QUALITY = 8
# Worker counts travel as unsigned 32-bit integers; the codec never starts more workers than
# there are tiles.
MAX_THREADS = 0xFFFFFFFF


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
    """The allowed name that `value` spells, in any case ("fast" is "Fast")."""
    if isinstance(value, str):
        for choice in allowed:
            if value.lower() == choice.lower():
                return choice
    choices = ", ".join(repr(a) for a in allowed)
    raise ValueError(f"{name} must be one of {choices} (in any case), got {value!r}")


def _check_bool(name: str, value: object) -> bool:
    """`value` when it is a bool (NumPy's included); anything else is refused, as "no" or 0
    would otherwise count as true or false by accident."""
    if isinstance(value, (bool, np_bool())):
        return bool(value)
    raise TypeError(f"{name} must be True or False, got {type(value).__name__} {value!r}")


def np_bool() -> type:
    import numpy

    return numpy.bool_


def check_quality(lossless: object, quality: object) -> tuple[bool, int]:
    """The lossless flag and quality of an encode: `quality` (1 to 10, default 8) sets the
    wavelet quantizer of lossy tiles, so naming it for a lossless encode is a mistake, as
    ``-q`` without ``--lossy`` is for kelp2."""
    lossless = _check_bool("lossless", lossless)
    if quality is None:
        return lossless, DEFAULT_QUALITY
    quality = _check_int("quality", quality, MIN_QUALITY, MAX_QUALITY)
    if lossless:
        raise ValueError("quality sets the quality of lossy tiles: pass lossless=False as "
                         "well, or drop quality")
    return lossless, quality


def _check_token(token: object) -> None:
    # The native module would report another object as a RuntimeError from its type caster.
    if token is not None and not isinstance(token, _native.OperationToken):
        raise TypeError(f"token must be a kelp_v2.OperationToken or None, got "
                        f"{type(token).__name__}")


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
    quality: int | None = None,
    preset: Preset = "Balanced",
    codec: Codec = "auto",
    tile_size: int = DEFAULT_TILE_SIZE,
    threads: int = 0,
    metadata: bytes = b"",
    bit_depth: int | None = None,
    progress: ProgressCallback | None = None,
    token: _native.OperationToken | None = None,
    max_error: int | None = None,
    target_psnr: float | None = None,
    target_size: int | None = None,
) -> bytes:
    """Encodes an image array into a KEL2 container.

    `image` has shape (height, width) or (height, width, channels) with 1 to 16 channels and
    dtype uint8 (8-bit samples) or uint16 (16-bit samples, or 10-bit with ``bit_depth=10``).
    Arrays that are not C-contiguous or not little-endian are copied first.

    `lossless` keeps every sample exact; otherwise `quality` (1 to 10, higher is better,
    default 8) sets the wavelet quantizer; naming a quality without ``lossless=False`` is
    refused. `preset` and `codec` names are accepted in any case. `preset` sets how hard the
    per-tile mode search tries, `codec` forces one tile mode ("auto" lets each tile choose),
    `tile_size` (16 to 256) is the tile edge and `threads` the worker count (0: the codec
    chooses). `metadata` is stored as is.

    Lossy targets (at most one; each makes the encode lossy, `lossless` and `quality` are then
    not used): `max_error` = N keeps every decoded sample within N of the original (0 is
    lossless); `target_psnr` (dB) and `target_size` (bytes of the returned container, seal
    included; never exceeded) choose the quantiser for the whole image.

    `progress(stage, completed, total)` is called on this thread while the encode runs.
    `token` lets another thread follow or cancel the encode (``reset()`` a token before
    reusing it, or it starts from its old counts). Ctrl-C cancels the encode and raises
    KeyboardInterrupt; a cancel through `token` raises CancelledError. Other failures raise
    ValueError with the codec's message.

    The container ends with a 12-byte integrity seal (a CRC-32 of all the bytes before it)
    that `decode` and `info` check; readers that do not know it ignore it.
    """
    array, layout = prepare_image(image, bit_depth)
    lossless, quality = check_quality(lossless, quality)
    tile_size = _check_int("tile_size", tile_size, MIN_TILE_SIZE, MAX_TILE_SIZE)
    threads = _check_int("threads", threads, 0, MAX_THREADS)
    _check_token(token)
    preset_name = _check_name("preset", preset, PRESETS)
    codec_name = _check_name("codec", codec, CODECS)
    if not isinstance(metadata, bytes):
        raise TypeError(f"metadata must be bytes, got {type(metadata).__name__}")
    targets = check_targets(max_error, target_psnr, target_size)

    from . import _writer  # it builds on this module

    # A PSNR or size target chooses one quantiser for the whole image, so only plain and
    # error-bounded encodes are assembled band by band (the same bytes either way).
    if (array.nbytes > _writer.ENCODE_IN_BANDS_ABOVE
            and targets.target_psnr is None and targets.target_size is None
            and _writer.encodes_in_pieces(array.shape, array.itemsize, tile_size, threads)):
        options = dict(lossless=lossless, quality=None if lossless else quality,
                       preset=preset_name, codec=codec_name, tile_size=tile_size,
                       threads=threads, bit_depth=bit_depth, token=token,
                       max_error=targets.max_error)
        return _writer.encode_in_bands(array, layout, options, metadata, progress)

    def call(tok: _native.OperationToken | None) -> bytes:
        # The package's module reads the samples in place (no copy of the image).
        container, _stats = _ext.encode_image(
            array, layout.width, layout.height, layout.channels, layout.bit_depth, quality,
            targets.lossless(bool(lossless)), preset_name, codec_name, tile_size,
            threads=threads, metadata=metadata, token=tok, **targets.native(),
        )
        return container

    with native_errors(reading=False, needed_bytes=array.nbytes):
        return _integrity.seal(run_native(call, token, progress))


def _check_roi(roi: Sequence[int] | None) -> tuple[int, int, int, int] | None:
    if roi is None:
        return None
    values = tuple(roi)
    if len(values) != 4:
        raise ValueError(f"roi must be four integers (x, y, width, height), got {roi!r}")
    x, y, w, h = (_check_int("roi value", v, 0, 0xFFFFFFFF) for v in values)
    return (x, y, w, h)


# Decodes of up to this many output bytes take a few milliseconds: they run on the calling
# thread (see run_native).
_BRIEF_DECODE_BYTES = 4 << 20


def _byte_length(layout: Layout) -> int:
    return layout.width * layout.height * layout.channels * layout.dtype.itemsize


def decode_raw(
    data: EncodedData,
    *,
    roi: Sequence[int] | None = None,
    threads: int = 0,
    progress: ProgressCallback | None = None,
    token: _native.OperationToken | None = None,
    max_pixels: MaxPixels = FROM_SETTING,
    out: ImageArray | None = None,
) -> tuple[ImageArray, Layout]:
    """Decodes a container (or a region of it) into an array and gives its layout too (the
    array's dtype cannot tell 10-bit from 16-bit samples)."""
    view = _integrity.unsealed(as_byte_view(data))
    region = _check_roi(roi)
    threads = _check_int("threads", threads, 0, MAX_THREADS)
    _check_token(token)
    # The pixel limit is checked from the header, before the codec allocates anything.
    size = _integrity.header_size(view)
    if size is not None:
        width, height = size if region is None else region[2:]
        _integrity.check_pixels(width, height, max_pixels, _integrity.pixel_bytes(view))

    with native_errors(reading=True):
        container = _ext.Container(view)  # read in place, parsed once
    try:
        width, height = container.width, container.height
        if region is not None:
            x, y, width, height = region
            # The codec's own test, made before the output is allocated for the region.
            if (width == 0 or height == 0 or x + width > container.width
                    or y + height > container.height):
                raise ValueError("ROI is outside image")
        layout = Layout(width, height, container.channels, container.bit_depth)
        try:
            target = output_array(out, layout)
        except MemoryError:
            raise out_of_memory(_byte_length(layout)) from None

        def call(tok: _native.OperationToken | None) -> ImageArray:
            container.decode_into(target, region, threads=threads, token=tok)
            _integrity.clamp_ten_bits(target, container.bit_depth, container.flags)
            return to_host(target)

        needed = _byte_length(layout)
        with native_errors(reading=True, needed_bytes=needed):
            return run_native(call, token, progress, brief=needed <= _BRIEF_DECODE_BYTES), layout
    finally:
        container.release()


def decode(
    data: EncodedData,
    *,
    roi: Sequence[int] | None = None,
    threads: int = 0,
    progress: ProgressCallback | None = None,
    token: _native.OperationToken | None = None,
    max_pixels: MaxPixels = FROM_SETTING,
    out: ImageArray | None = None,
) -> ImageArray:
    """Decodes a KEL2 container into an image array.

    Returns shape (height, width) for one channel and (height, width, channels) otherwise,
    dtype uint8 for 8-bit images and uint16 for 10- and 16-bit images; the array is a new
    writable one. `out`, a C-contiguous writable array of exactly that shape and dtype,
    receives the samples instead and is returned (after a failure its contents are
    unspecified). `roi` = (x, y, width, height) decodes only that rectangle. `threads`,
    `progress` and `token` work as in `encode`.

    An image (or region) of more than `max_pixels` pixels is refused with ImageTooLargeError
    before anything is allocated; by default the limit is ``kelp_v2.MAX_IMAGE_PIXELS`` at the
    time of the call, and None lifts it. A damaged or unsupported container raises
    DamagedDataError (a ValueError), including a sealed container whose seal does not match
    ("header or index damaged") and a 10-bit one holding samples above 1023; containers
    without a seal are read as they are.
    """
    image, _layout = decode_raw(data, roi=roi, threads=threads, progress=progress, token=token,
                                max_pixels=max_pixels, out=out)
    return image
