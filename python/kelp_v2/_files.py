"""Image files for the command-line tool: binary PGM/PPM and .npy without extra packages,
every other format through Pillow when it is installed. Output files are written whole or not
at all."""
from __future__ import annotations

import os
import secrets
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import IO, Any

import numpy as np
import numpy.typing as npt

from ._arrays import ImageArray, prepare_image

PNM_SUFFIXES = (".pgm", ".ppm", ".pnm")
NPY_SUFFIX = ".npy"
KEL2_MAGIC = b"KEL2"

_PNM_MAXVAL = {8: 255, 10: 1023, 16: 65535}
_PNM_HEADER_FIELDS = 4  # magic, width, height, maxval
# Pillow modes whose pixels map onto an array the codec takes as they are.
_DIRECT_MODES = ("L", "LA", "RGB", "RGBA", "I;16", "I;16L", "I;16B")
# Modes that Pillow converts without losing anything.
_LOSSLESS_CONVERSIONS = {"1": "L", "P": "RGB", "PA": "RGBA"}


@dataclass(frozen=True)
class LoadedImage:
    #: The samples as read, not yet checked for the codec.
    array: npt.NDArray[Any]
    #: Bit depth the file itself declares (a PGM/PPM maxval of 1023 means 10), if any.
    bit_depth: int | None = None


def is_container(path: Path) -> bool:
    with open(path, "rb") as f:
        return f.read(len(KEL2_MAGIC)) == KEL2_MAGIC


def _need_pillow(path: Path) -> Any:
    try:
        from PIL import Image
    except ImportError:
        raise ValueError(
            f"{path}: reading and writing {path.suffix or 'such'} files needs Pillow "
            "(pip install 'kelp_v2_cpp[image]'); PGM, PPM and .npy work without it"
        ) from None
    return Image


def read_image(path: Path) -> LoadedImage:
    suffix = path.suffix.lower()
    if suffix in PNM_SUFFIXES:
        return _read_pnm(path)
    if suffix == NPY_SUFFIX:
        return LoadedImage(np.load(path, allow_pickle=False))
    Image = _need_pillow(path)
    with Image.open(path) as im:
        return LoadedImage(_pillow_to_array(im, path))


def _pillow_to_array(im: Any, path: Path) -> npt.NDArray[Any]:
    mode = im.mode
    if mode in _LOSSLESS_CONVERSIONS:
        if mode == "P" and "transparency" in im.info:
            return np.asarray(im.convert("RGBA"))
        return np.asarray(im.convert(_LOSSLESS_CONVERSIONS[mode]))
    if mode == "I":
        values = np.asarray(im)
        if values.size and (values.min() < 0 or values.max() > 0xFFFF):
            raise ValueError(f"{path}: 32-bit samples outside 0..65535 cannot be stored")
        return values.astype(np.uint16)
    if mode not in _DIRECT_MODES:
        raise ValueError(
            f"{path}: cannot encode Pillow mode {mode} images; convert them to RGB or L first"
        )
    return np.asarray(im)


def _read_pnm(path: Path) -> LoadedImage:
    data = path.read_bytes()
    fields: list[bytes] = []
    pos = 0
    while len(fields) < _PNM_HEADER_FIELDS:
        while pos < len(data) and data[pos : pos + 1].isspace():
            pos += 1
        if data[pos : pos + 1] == b"#":
            end = data.find(b"\n", pos)
            pos = len(data) if end < 0 else end + 1
            continue
        end = pos
        while end < len(data) and not data[end : end + 1].isspace():
            end += 1
        if end == pos:
            raise ValueError(f"{path}: truncated PGM/PPM header")
        fields.append(data[pos:end])
        pos = end
    pos += 1  # the single whitespace byte before the samples
    magic = fields[0]
    if magic not in (b"P5", b"P6"):
        raise ValueError(f"{path}: only binary PGM (P5) and PPM (P6) files are supported")
    try:
        width, height, maxval = (int(f) for f in fields[1:])
    except ValueError:
        raise ValueError(f"{path}: malformed PGM/PPM header") from None
    if width <= 0 or height <= 0 or not 0 < maxval <= 0xFFFF:
        raise ValueError(f"{path}: PGM/PPM header values out of range")
    channels = 1 if magic == b"P5" else 3
    dtype = np.dtype(np.uint8) if maxval <= 0xFF else np.dtype(">u2")
    count = width * height * channels
    if len(data) - pos < count * dtype.itemsize:
        raise ValueError(f"{path}: PGM/PPM file is shorter than its header says")
    samples = np.frombuffer(data, dtype=dtype, count=count, offset=pos)
    shape = (height, width) if channels == 1 else (height, width, channels)
    return LoadedImage(samples.reshape(shape), 10 if maxval == _PNM_MAXVAL[10] else None)


def write_image(path: Path, image: ImageArray, bit_depth: int) -> None:
    """Writes an image array; the file keeps its old contents if anything fails."""
    array, layout = prepare_image(image, bit_depth)
    suffix = path.suffix.lower()
    if suffix == NPY_SUFFIX:
        _write_atomically(path, lambda f: np.save(f, array, allow_pickle=False))
    elif suffix in PNM_SUFFIXES:
        wanted = {".pgm": (1,), ".ppm": (3,), ".pnm": (1, 3)}[suffix]
        if layout.channels not in wanted:
            raise ValueError(
                f"{path}: a {suffix} file holds {' or '.join(map(str, wanted))} channel(s), "
                f"the image has {layout.channels}; use .npy"
            )
        magic = b"P5" if layout.channels == 1 else b"P6"
        header = b"%s\n%d %d\n%d\n" % (magic, layout.width, layout.height,
                                       _PNM_MAXVAL[layout.bit_depth])
        samples = array if layout.bit_depth == 8 else array.astype(">u2")

        def write_pnm(f: IO[bytes]) -> None:
            f.write(header)
            f.write(samples.tobytes())

        _write_atomically(path, write_pnm)
    else:
        _write_with_pillow(path, array, layout.channels, layout.bit_depth)


def _write_with_pillow(path: Path, array: ImageArray, channels: int, bit_depth: int) -> None:
    Image = _need_pillow(path)
    if (channels, array.dtype.itemsize) not in ((1, 1), (2, 1), (3, 1), (4, 1), (1, 2)):
        raise ValueError(
            f"{path}: Pillow cannot hold a {channels}-channel {bit_depth}-bit image; "
            "use .npy (or .ppm for 3 channels)"
        )
    file_format = Image.registered_extensions().get(path.suffix.lower())
    if file_format is None:
        raise ValueError(f"{path}: unknown image file extension {path.suffix!r}")
    im = Image.fromarray(array)
    _write_atomically(path, lambda f: im.save(f, format=file_format))


def _write_atomically(path: Path, write: Callable[[IO[bytes]], None]) -> None:
    # A temporary file beside the target, renamed over it only once complete, so an
    # interrupted or failed write never leaves a truncated image behind. Opened like any new
    # file, so it gets the usual permissions.
    temporary = path.with_name(f".{path.name}.{secrets.token_hex(4)}.tmp")
    try:
        with open(temporary, "xb") as f:
            write(f)
        os.replace(temporary, path)
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise


def write_bytes(path: Path, data: bytes) -> None:
    def write(f: IO[bytes]) -> None:
        f.write(data)

    _write_atomically(path, write)
