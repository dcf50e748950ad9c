"""KELP v2 as the array-to-bytes codec of Zarr format 3 arrays: each chunk is stored as one KEL2
container.

    >>> import zarr
    >>> from kelp_v2.zarr import KelpCodec
    >>> z = zarr.create_array("scan.zarr", shape=(4096, 4096, 3), chunks=(1024, 1024, 3),
    ...                       dtype="uint8", serializer=KelpCodec(), compressors=None)

The codec is named "kelp_v2" in the array's metadata, with the encode options as its
configuration; the package registers it through the ``zarr.codecs`` entry point, so Zarr opens
such arrays without an import. Zarr format 2 arrays take ``kelp_v2.numcodecs.Kelp`` as their
compressor. Needs the ``zarr`` extra.
"""
from __future__ import annotations

import asyncio
import math
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from zarr.abc.codec import ArrayBytesCodec
from zarr.core.common import JSON, parse_named_configuration
from zarr.registry import register_codec

from ._errors import DamagedDataError
from .numcodecs import CODEC_ID, Kelp, check_chunk

if TYPE_CHECKING:
    from typing import Self

    from zarr.core.array_spec import ArraySpec
    from zarr.core.buffer import Buffer, NDBuffer
    from zarr.core.dtype.wrapper import TBaseDType, TBaseScalar, ZDType


@dataclass(frozen=True)
class KelpCodec(ArrayBytesCodec):
    """Stores each chunk as a KEL2 container; the options are those of `kelp_v2.encode`."""

    is_fixed_size = False

    lossless: bool
    quality: int
    preset: str
    codec: str
    tile_size: int
    bit_depth: int | None
    threads: int
    max_error: int | None
    target_psnr: float | None

    def __init__(self, *, lossless: bool = True, quality: int = 8, preset: str = "Balanced",
                 codec: str = "auto", tile_size: int = 128, bit_depth: int | None = None,
                 threads: int = 0, max_error: int | None = None,
                 target_psnr: float | None = None) -> None:
        # The numcodecs codec checks the options and does the work.
        checked = Kelp(lossless=lossless, quality=quality, preset=preset,  # type: ignore[arg-type]
                       codec=codec, tile_size=tile_size, bit_depth=bit_depth,  # type: ignore[arg-type]
                       threads=threads, max_error=max_error, target_psnr=target_psnr)
        object.__setattr__(self, "max_error", None)
        object.__setattr__(self, "target_psnr", None)
        for name, value in checked.get_config().items():
            if name != "id":
                object.__setattr__(self, name, value)

    @property
    def _worker(self) -> Kelp:
        return Kelp(**self._options())

    def _options(self) -> dict[str, Any]:
        options = {"lossless": self.lossless, "quality": self.quality, "preset": self.preset,
                   "codec": self.codec, "tile_size": self.tile_size, "bit_depth": self.bit_depth,
                   "threads": self.threads}
        # Only when set, so that the configurations stored without them stay the same.
        if self.max_error is not None:
            options["max_error"] = self.max_error
        if self.target_psnr is not None:
            options["target_psnr"] = self.target_psnr
        return options

    @classmethod
    def from_dict(cls, data: dict[str, JSON]) -> Self:
        _, configuration = parse_named_configuration(data, CODEC_ID,
                                                     require_configuration=False)
        return cls(**(configuration or {}))  # type: ignore[arg-type]

    def to_dict(self) -> dict[str, JSON]:
        return {"name": CODEC_ID, "configuration": self._options()}

    def validate(self, *, shape: tuple[int, ...], dtype: ZDType[TBaseDType, TBaseScalar],
                 chunk_grid: Any) -> None:
        # The grid's type differs between Zarr releases (a chunk grid, later its metadata);
        # both carry the regular chunk shape.
        chunks = getattr(chunk_grid, "chunk_shape", shape)
        check_chunk(tuple(chunks), dtype.to_native_dtype())

    async def _encode_single(self, chunk_array: NDBuffer, chunk_spec: ArraySpec) -> Buffer | None:
        chunk = chunk_array.as_numpy_array()
        expected = chunk_spec.dtype.to_native_dtype()
        if chunk.dtype != expected:
            # Stored as it came, the samples would be read back as the array's dtype.
            raise TypeError(f"the {CODEC_ID} codec got a chunk of dtype {chunk.dtype} for an "
                            f"array of dtype {expected}; cast it to {expected} first")
        data = await asyncio.to_thread(self._worker.encode, chunk)
        return chunk_spec.prototype.buffer.from_bytes(data)

    async def _decode_single(self, chunk_bytes: Buffer, chunk_spec: ArraySpec) -> NDBuffer:
        data = chunk_bytes.as_numpy_array()
        image = await asyncio.to_thread(self._worker.decode, data)
        expected = chunk_spec.dtype.to_native_dtype()
        if image.dtype != expected or image.size != math.prod(chunk_spec.shape):
            raise DamagedDataError(f"a {CODEC_ID} chunk holds a {image.dtype} image of shape "
                                   f"{image.shape}, the array has {expected} chunks of shape "
                                   f"{chunk_spec.shape}")
        return chunk_spec.prototype.nd_buffer.from_numpy_array(image.reshape(chunk_spec.shape))

    def compute_encoded_size(self, input_byte_length: int, chunk_spec: ArraySpec) -> int:
        raise NotImplementedError  # compressed sizes are not known in advance


register_codec(CODEC_ID, KelpCodec)
