"""KELP v2 as a numcodecs codec: each chunk of a Zarr array (format 2) or of anything else that
takes numcodecs codecs is stored as one KEL2 container.

    >>> import zarr, kelp_v2.numcodecs
    >>> z = zarr.create_array("scan.zarr", shape=(4096, 4096, 3), chunks=(1024, 1024, 3),
    ...                       dtype="uint8", zarr_format=2, filters=None,
    ...                       compressors=kelp_v2.numcodecs.Kelp(lossless=False, quality=8))

Chunks must be images: 2-D (height, width) or 3-D (height, width, channels) with 1 to 16
channels, uint8 or uint16. For Zarr format 3 arrays use ``kelp_v2.zarr.KelpCodec`` as the
serializer. Importing this module registers the codec id "kelp_v2"; the package also
declares it through the ``numcodecs.codecs`` entry point, so ``numcodecs.get_codec`` finds it
without the import. Needs the ``zarr`` extra (``pip install 'kelp_v2_cpp[zarr]'``).
"""
from __future__ import annotations

import importlib
from typing import Any

import numpy as np

from ._arrays import MAX_CHANNELS
from ._targets import check_targets
from ._codec import (
    CODECS,
    DEFAULT_TILE_SIZE,
    MAX_QUALITY,
    MAX_TILE_SIZE,
    MIN_QUALITY,
    MIN_TILE_SIZE,
    PRESETS,
    Codec as CodecName,
    Preset,
    _check_bool,
    _check_int,
    _check_name,
    decode,
    encode,
)

CODEC_ID = "kelp_v2"

# numcodecs has no type information: its names are Any here.
_abc: Any = importlib.import_module("numcodecs.abc")
_compat: Any = importlib.import_module("numcodecs.compat")
_registry: Any = importlib.import_module("numcodecs.registry")


def check_chunk(shape: tuple[int, ...], dtype: np.dtype[Any]) -> None:
    """Refuses chunks that are not images the codec can hold, naming their shape and dtype."""
    ok_dtype = dtype.kind == "u" and dtype.itemsize in (1, 2)
    ok_shape = len(shape) == 2 or (len(shape) == 3 and 1 <= shape[2] <= MAX_CHANNELS)
    if not (ok_dtype and ok_shape):
        raise ValueError(
            f"the {CODEC_ID} codec cannot store a chunk of shape {shape} and dtype {dtype}: "
            f"chunks must be 2-D (height, width) or 3-D (height, width, channels) with 1 to "
            f"{MAX_CHANNELS} channels, of dtype uint8 or uint16"
        )


class Kelp(_abc.Codec):  # type: ignore[misc]
    """Stores each chunk as a KEL2 container; the options are those of `kelp_v2.encode`."""

    codec_id = CODEC_ID

    def __init__(
        self,
        lossless: bool = True,
        quality: int = 8,
        preset: Preset = "Balanced",
        codec: CodecName = "auto",
        tile_size: int = DEFAULT_TILE_SIZE,
        bit_depth: int | None = None,
        threads: int = 0,
        max_error: int | None = None,
        target_psnr: float | None = None,
    ) -> None:
        # Per chunk: the bound holds on every sample, the PSNR on every chunk.
        self._targets = check_targets(max_error, target_psnr)
        self.lossless = _check_bool("lossless", lossless)
        self.quality = _check_int("quality", quality, MIN_QUALITY, MAX_QUALITY)
        self.preset: Preset = _check_name("preset", preset, PRESETS)  # type: ignore[assignment]
        self.codec: CodecName = _check_name("codec", codec, CODECS)  # type: ignore[assignment]
        self.tile_size = _check_int("tile_size", tile_size, MIN_TILE_SIZE, MAX_TILE_SIZE)
        if bit_depth not in (None, 8, 10, 16):
            raise ValueError(f"bit_depth must be 8, 10, 16 or None, got {bit_depth!r}")
        self.bit_depth = bit_depth
        self.threads = _check_int("threads", threads, 0)

    def encode(self, buf: Any) -> bytes:
        chunk = _compat.ensure_ndarray(buf)
        check_chunk(chunk.shape, chunk.dtype)
        # The quality is kept in the configuration either way; it only applies when lossy.
        quality = None if self.lossless else self.quality
        return encode(chunk, lossless=self.lossless, quality=quality, preset=self.preset,
                      codec=self.codec, tile_size=self.tile_size, bit_depth=self.bit_depth,
                      threads=self.threads, max_error=self._targets.max_error,
                      target_psnr=self._targets.target_psnr)

    def decode(self, buf: Any, out: Any = None) -> Any:
        data = _compat.ensure_contiguous_ndarray(buf).view(np.uint8).reshape(-1)
        image = decode(data, threads=self.threads)
        if out is not None:
            return _compat.ndarray_copy(image, out)
        return image

    def get_config(self) -> dict[str, Any]:
        config = {
            "id": self.codec_id, "lossless": self.lossless, "quality": self.quality,
            "preset": self.preset, "codec": self.codec, "tile_size": self.tile_size,
            "bit_depth": self.bit_depth, "threads": self.threads,
        }
        # Only when set, so that the configurations stored without them stay the same.
        if self._targets.max_error is not None:
            config["max_error"] = self._targets.max_error
        if self._targets.target_psnr is not None:
            config["target_psnr"] = self._targets.target_psnr
        return config

    def __repr__(self) -> str:
        options = ", ".join(f"{k}={v!r}" for k, v in self.get_config().items() if k != "id")
        return f"Kelp({options})"


_registry.register_codec(Kelp)
