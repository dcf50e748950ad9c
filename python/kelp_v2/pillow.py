"""Pillow plugin: ``import kelp_v2.pillow`` lets ``Image.open`` read ``.kel2`` files and
``Image.save`` write them, for the modes that map onto the codec's layouts:
L, LA, RGB and RGBA (8-bit) and I;16 (16-bit, or 10-bit when saved with ``bit_depth=10``).

Save options: ``lossless`` (default True), ``quality`` (1 to 10), ``preset``, ``codec``,
``tile_size``, ``threads``, ``bit_depth`` and ``metadata`` (bytes), as for
``kelp_v2.encode``. An opened image carries the container's metadata in
``im.info["metadata"]``.
"""
from __future__ import annotations

from typing import IO, Any

import numpy as np
from PIL import Image, ImageFile

from . import _codec, _info
from ._files import KEL2_MAGIC

FORMAT = "KEL2"
EXTENSION = ".kel2"
MIME = "image/x-kel2"
_VERSION = 2
_PREFIX = KEL2_MAGIC + bytes([_VERSION])

# (channels, bytes per sample) -> Pillow mode; the raw decoder reads the same bytes.
_MODES = {(1, 1): "L", (2, 1): "LA", (3, 1): "RGB", (4, 1): "RGBA", (1, 2): "I;16"}
_SAVE_OPTIONS = ("lossless", "quality", "preset", "codec", "tile_size", "threads",
                 "bit_depth", "metadata")


def _accept(prefix: bytes) -> bool:
    return prefix.startswith(_PREFIX)


class Kel2ImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = "KELP v2 tiled image"

    _encoded: bytes | None = None

    def _open(self) -> None:
        assert self.fp is not None
        data = self.fp.read()
        if not _accept(data):
            raise SyntaxError("not a KEL2 file")
        try:
            summary = _info.info(data)
        except ValueError as error:
            raise SyntaxError(str(error)) from None
        bytes_per_sample = 1 if summary.bit_depth == 8 else 2
        mode = _MODES.get((summary.channels, bytes_per_sample))
        if mode is None:
            raise SyntaxError(
                f"a KEL2 image of {summary.channels} channels at {summary.bit_depth} bits has "
                "no Pillow mode; read it with kelp_v2.decode"
            )
        self._mode = mode
        self._size = (summary.width, summary.height)
        if summary.metadata:
            self.info["metadata"] = summary.metadata
        self._encoded = data
        self.tile = []

    def load(self) -> Any:
        if self._encoded is not None:
            pixels, _layout = _codec.decode_raw(self._encoded)
            self._encoded = None
            # The decoded samples are already in the raw layout of the mode.
            self.im = Image.new(self.mode, self.size).im
            self.frombytes(pixels)
        return super().load()


def _save(im: Image.Image, fp: IO[bytes], filename: str | bytes) -> None:
    if im.mode not in _MODES.values():
        raise OSError(f"cannot write mode {im.mode} as {FORMAT}")
    options = {key: im.encoderinfo[key] for key in _SAVE_OPTIONS if key in im.encoderinfo}
    fp.write(_codec.encode(np.asarray(im), **options))


Image.register_open(FORMAT, Kel2ImageFile, _accept)
Image.register_save(FORMAT, _save)
Image.register_extension(FORMAT, EXTENSION)
Image.register_mime(FORMAT, MIME)
