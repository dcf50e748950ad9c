"""Pillow plugin: ``import kelp_v2.pillow`` lets ``Image.open`` read ``.kel2`` files and
``Image.save`` write them, for the modes that map onto the codec's layouts:
L, LA, RGB and RGBA (8-bit) and I;16 (16-bit, or 10-bit when saved with ``bit_depth=10``).

Modes 1, P and PA are saved without loss as L, RGB (RGBA when the palette has transparency)
and RGBA. Opening a KEL2 image that Pillow cannot hold (16-bit colour, more than four
channels) or a damaged one raises UnidentifiedImageError saying why.

Save options: ``lossless`` (default True), ``quality`` (1 to 10), ``preset``, ``codec``,
``tile_size``, ``threads``, ``bit_depth`` and ``metadata`` (bytes), as for
``kelp_v2.encode`` (``quality`` needs ``lossless=False``). An opened image carries the
container's metadata in ``im.info["metadata"]``.

Saving to a path, Pillow opens (and so empties) the file itself before the plugin runs, and a
FIFO cannot be opened that way; the plugin encodes the whole image before writing a byte, but
an encode that fails then leaves an empty file behind. ``kelp_v2.write`` follows the package's
output rule instead (temporary file renamed into place, devices and pipes written in place).
"""
from __future__ import annotations

from typing import IO, Any

import numpy as np
from PIL import Image, ImageFile, UnidentifiedImageError

from . import _codec, _info
from ._files import KEL2_MAGIC

FORMAT = "KEL2"
EXTENSION = ".kel2"
MIME = "image/x-kel2"
_VERSION = 2
_PREFIX = KEL2_MAGIC + bytes([_VERSION])

# (channels, bytes per sample) -> Pillow mode; the raw decoder reads the same bytes.
_MODES = {(1, 1): "L", (2, 1): "LA", (3, 1): "RGB", (4, 1): "RGBA", (1, 2): "I;16"}
# Modes that convert without loss to one that maps (P with transparency goes to RGBA).
_LOSSLESS_CONVERSIONS = {"1": "L", "P": "RGB", "PA": "RGBA"}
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
        # Past the magic the file is ours: say why it cannot be opened rather than let Pillow
        # report an unidentified file (Pillow passes on errors other than SyntaxError).
        name = self.filename or self.fp
        try:
            summary = _info.info(data)
        except ValueError as error:
            raise UnidentifiedImageError(f"cannot open KEL2 file {name!r}: {error}") from None
        bytes_per_sample = 1 if summary.bit_depth == 8 else 2
        mode = _MODES.get((summary.channels, bytes_per_sample))
        if mode is None:
            raise UnidentifiedImageError(
                f"cannot open KEL2 file {name!r}: an image of {summary.channels} channels at "
                f"{summary.bit_depth} bits has no Pillow mode; read it with kelp_v2.decode"
            )
        self._mode = mode
        self._size = (summary.width, summary.height)
        if summary.metadata:
            self.info["metadata"] = summary.metadata
        self._encoded = data
        self.tile = []

    def load(self) -> Any:
        if self._encoded is not None:
            # Image.open has already applied Pillow's own pixel limit.
            pixels = _codec.decode(self._encoded, max_pixels=None)
            self._encoded = None
            # The decoded samples are already in the raw layout of the mode.
            self.im = Image.new(self.mode, self.size).im
            self.frombytes(pixels.tobytes())
        return super().load()


def _save(im: Image.Image, fp: IO[bytes], filename: str | bytes) -> None:
    options = {key: im.encoderinfo[key] for key in _SAVE_OPTIONS if key in im.encoderinfo}
    if im.mode in _LOSSLESS_CONVERSIONS:
        target = _LOSSLESS_CONVERSIONS[im.mode]
        if im.mode == "P" and "transparency" in im.info:
            target = "RGBA"
        im = im.convert(target)
    if im.mode not in _MODES.values():
        supported = ", ".join(list(_MODES.values()) + list(_LOSSLESS_CONVERSIONS))
        raise OSError(
            f"cannot write mode {im.mode} as {FORMAT}; the modes it takes are {supported}"
        )
    # kelp_v2.encode returns a sealed container.
    fp.write(_codec.encode(np.asarray(im), **options))


Image.register_open(FORMAT, Kel2ImageFile, _accept)
Image.register_save(FORMAT, _save)
Image.register_extension(FORMAT, EXTENSION)
Image.register_mime(FORMAT, MIME)
