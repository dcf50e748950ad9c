"""Image files for the command-line tool.

Reading: binary PGM/PPM, .npy and KEL2 containers without extra packages, every other format
through Pillow when it is installed. Pillow reduces some images (16-bit colour PNG and TIFF
come back as 8-bit RGB); those are read exactly through the optional ``deep`` extra
(imagecodecs for PNG, tifffile for TIFF) or refused, never passed on with bits lost.

Writing: every output is made in memory first and checked to hold the image exactly unless the
caller allows a lossy format; files are then written whole or not at all, never over an input,
over another existing file only when forced (keeping its permissions, and through a symlink to
the file it points to). The name "-" is standard input or output.
"""
from __future__ import annotations

import io
import sys
import zlib
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _output
from ._arrays import ImageArray, prepare_image
from ._errors import ImageTooLargeError

STDIO = "-"
PNM_SUFFIXES = (".pgm", ".ppm", ".pnm")
NPY_SUFFIX = ".npy"
KEL2_MAGIC = b"KEL2"
_NPY_MAGIC = b"\x93NUMPY"
_PNG_MAGIC = b"\x89PNG\r\n\x1a\n"
_TIFF_MAGICS = (b"II*\x00", b"MM\x00*", b"II+\x00", b"MM\x00+")
DEEP_EXTRA = "pip install 'kelp_v2_cpp[deep]'"

_PNM_MAXVAL = {8: 255, 10: 1023, 16: 65535}
_PNM_HEADER_FIELDS = 4  # magic, width, height, maxval
# Pillow modes whose pixels map onto an array the codec takes as they are.
_DIRECT_MODES = ("L", "LA", "RGB", "RGBA", "I;16", "I;16L", "I;16B")
# Modes that Pillow converts without losing anything.
_LOSSLESS_CONVERSIONS = {"1": "L", "P": "RGB", "PA": "RGBA"}
# Modes with 8 bits per sample: a file with deeper samples opened in one of them lost bits.
_EIGHT_BIT_MODES = ("1", "L", "LA", "La", "P", "PA", "RGB", "RGBA", "RGBa", "RGBX", "CMYK",
                    "YCbCr", "LAB", "HSV")
# Output formats by name (--format) and by file extension, besides Pillow's.
_OWN_FORMATS = {"npy": NPY_SUFFIX, "pgm": ".pgm", "ppm": ".ppm", "pnm": ".pnm"}


def shown(name: str) -> str:
    """How messages name a file argument."""
    return "standard input" if name == STDIO else name


@dataclass(frozen=True)
class LoadedImage:
    #: The samples as read, not yet checked for the codec.
    array: npt.NDArray[Any]
    #: Bit depth the file itself declares (a PGM/PPM maxval of 1023 means 10), if any.
    bit_depth: int | None = None


def read_input(name: str) -> bytes:
    """The bytes of a file argument; "-" reads standard input."""
    if name == STDIO:
        return sys.stdin.buffer.read()
    return Path(name).read_bytes()


def is_container(data: bytes) -> bool:
    return data[: len(KEL2_MAGIC)] == KEL2_MAGIC


def check_pixels(name: str, width: int, height: int, max_pixels: int | None) -> None:
    if max_pixels is not None and width * height > max_pixels:
        raise ImageTooLargeError(
            f"{shown(name)}: image of {width} x {height} = {width * height:,} pixels exceeds "
            f"the limit of {max_pixels:,} pixels, a guard against decompression bombs",
            width=width, height=height, limit=max_pixels,
        )


def _need_pillow(name: str) -> Any:
    try:
        from PIL import Image
    except ImportError:
        raise ValueError(
            f"{shown(name)}: reading and writing such files needs Pillow "
            "(pip install 'kelp_v2_cpp[image]'); PGM, PPM and .npy work without it"
        ) from None
    return Image


def read_image(data: bytes, name: str, max_pixels: int | None = None) -> LoadedImage:
    """Reads an image file's bytes; `name` is used for messages and for its extension."""
    suffix = Path(name).suffix.lower() if name != STDIO else ""
    if suffix in PNM_SUFFIXES or data[:2] in (b"P5", b"P6"):
        loaded = _read_pnm(data, shown(name))
    elif suffix == NPY_SUFFIX or data.startswith(_NPY_MAGIC):
        try:
            array = np.load(io.BytesIO(data), allow_pickle=False)
        except (ValueError, OSError, EOFError) as error:
            raise ValueError(f"{shown(name)}: not a readable .npy file ({error})") from None
        loaded = LoadedImage(array)
    else:
        loaded = LoadedImage(_read_with_pillow(data, name, max_pixels))
    shape = loaded.array.shape
    if len(shape) >= 2:
        check_pixels(name, shape[1], shape[0], max_pixels)
    return loaded


def _read_with_pillow(data: bytes, name: str, max_pixels: int | None) -> npt.NDArray[Any]:
    Image = _need_pillow(name)
    # The caller's limit replaces Pillow's own, which would only warn below twice its value.
    saved_limit = Image.MAX_IMAGE_PIXELS
    Image.MAX_IMAGE_PIXELS = None
    try:
        with Image.open(io.BytesIO(data)) as im:
            check_pixels(name, im.size[0], im.size[1], max_pixels)
            if _pillow_reduces(im):
                return _read_exactly(data, name, im)
            return _pillow_to_array(im, shown(name))
    except (ImageTooLargeError, MemoryError):
        raise
    except ValueError as error:
        if str(error).startswith(shown(name)):
            raise
        raise ValueError(f"{shown(name)}: cannot read the image: {error}") from None
    except (OSError, SyntaxError, EOFError, IndexError, TypeError, zlib.error) as error:
        # Pillow's readers report damaged files in many ways.
        reason = str(error) or type(error).__name__
        raise ValueError(f"{shown(name)}: cannot read the image: {_short(reason)}") from None
    except Exception as error:
        if type(error).__name__ == "DecompressionBombError":
            raise ValueError(f"{shown(name)}: {error}") from None
        raise
    finally:
        Image.MAX_IMAGE_PIXELS = saved_limit


def _short(reason: str) -> str:
    # "cannot identify image file <_io.BytesIO ...>" names our in-memory copy, not the file.
    if reason.startswith("cannot identify image file"):
        return "not an image format that Pillow knows"
    return reason


def _pillow_reduces(im: Any) -> bool:
    """Whether Pillow hands back fewer bits per sample than the file holds."""
    if im.mode not in _EIGHT_BIT_MODES:
        return False
    for tile in getattr(im, "tile", None) or ():
        args = tile[3] if len(tile) > 3 else None
        rawmode = args if isinstance(args, str) else (args[0] if args else "")
        if isinstance(rawmode, str) and (";16" in rawmode or ";32" in rawmode):
            return True
    bits = getattr(im, "tag_v2", {}).get(258) if im.format == "TIFF" else None
    if isinstance(bits, tuple | list):
        return max(bits, default=8) > 8
    return isinstance(bits, int) and bits > 8


def _read_exactly(data: bytes, name: str, im: Any) -> npt.NDArray[Any]:
    what = f"a {im.format} image with more than 8 bits per sample"
    if im.format == "PNG":
        codecs = _optional("imagecodecs")
        if codecs is not None:
            return np.asarray(codecs.png_decode(data))
    elif im.format == "TIFF":
        tifffile = _optional("tifffile")
        if tifffile is not None:
            return _read_tiff(tifffile, data, shown(name))
    else:
        raise ValueError(
            f"{shown(name)}: {what} would lose bits through Pillow; convert it to 16-bit PNG, "
            "TIFF, PPM or .npy first"
        )
    raise ValueError(
        f"{shown(name)}: {what} would lose its low 8 bits through Pillow; install the exact "
        f"reader ({DEEP_EXTRA}) or convert the image to PPM or .npy"
    )


def _read_tiff(tifffile: Any, data: bytes, name: str) -> npt.NDArray[Any]:
    with tifffile.TiffFile(io.BytesIO(data)) as tif:
        page = tif.pages[0]
        array = page.asarray()
        axes = page.axes
    if axes == "SYX":  # samples stored plane by plane
        array = np.moveaxis(array, 0, -1)
    elif axes not in ("YX", "YXS"):
        raise ValueError(f"{name}: TIFF layout {axes} is not a single 2-D image")
    return np.ascontiguousarray(array)


def _optional(module: str) -> Any:
    try:
        return __import__(module)
    except ImportError:
        return None


def _pillow_to_array(im: Any, path: str) -> npt.NDArray[Any]:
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


def _read_pnm(data: bytes, path: str) -> LoadedImage:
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



def output_format(name: str, requested: str | None) -> str:
    """The output format: `requested` (a --format value) or the one `name`'s extension
    implies; a lower-case extension without the dot, or a Pillow format name in upper case."""
    if requested is not None:
        key = requested.lower().lstrip(".")
        if key in _OWN_FORMATS:
            return key
        suffix = "." + key
    elif name == STDIO:
        raise ValueError("writing an image to standard output needs --format (png, npy, ...)")
    else:
        suffix = Path(name).suffix.lower()
        if suffix[1:] in _OWN_FORMATS:
            return suffix[1:]
    Image = _need_pillow(name)
    pillow_format: str | None = Image.registered_extensions().get(suffix)
    if pillow_format is None and requested is not None and requested.upper() in Image.SAVE:
        pillow_format = requested.upper()
    if pillow_format is None:
        raise ValueError(f"{shown_output(name)}: unknown image file extension {suffix!r}")
    return pillow_format


def shown_output(name: str) -> str:
    return "standard output" if name == STDIO else name


def encode_image_file(name: str, image: ImageArray, bit_depth: int, file_format: str,
                      allow_lossy: bool = False) -> bytes:
    """The bytes of an image file of `file_format` holding `image`.

    Refuses a format that cannot hold the image exactly unless `allow_lossy`."""
    array, layout = prepare_image(image, bit_depth)
    where = shown_output(name)
    if file_format == "npy":
        out = io.BytesIO()
        np.save(out, array, allow_pickle=False)
        return out.getvalue()
    if file_format in _OWN_FORMATS:
        wanted = {"pgm": (1,), "ppm": (3,), "pnm": (1, 3)}[file_format]
        if layout.channels not in wanted:
            raise ValueError(
                f"{where}: a .{file_format} file holds {' or '.join(map(str, wanted))} "
                f"channel(s), the image has {layout.channels}; use .npy"
            )
        magic = b"P5" if layout.channels == 1 else b"P6"
        header = b"%s\n%d %d\n%d\n" % (magic, layout.width, layout.height,
                                       _PNM_MAXVAL[layout.bit_depth])
        samples = array if layout.bit_depth == 8 else array.astype(">u2")
        return header + samples.tobytes()
    deep = layout.bit_depth > 8 and layout.channels > 1
    if deep and file_format in ("PNG", "TIFF"):
        exact = _write_deep(array, file_format)
        if exact is not None:
            return exact
        if not allow_lossy:
            raise ValueError(
                f"{where}: writing {layout.channels}-channel {layout.bit_depth}-bit images as "
                f"{file_format} exactly needs the exact writer ({DEEP_EXTRA}); use .npy "
                "(or .ppm for 3 channels), or pass --allow-lossy to keep 8 bits per sample"
            )
    return _write_with_pillow(where, array, layout.channels, layout.bit_depth, file_format,
                              allow_lossy)


def _write_deep(array: ImageArray, file_format: str) -> bytes | None:
    if file_format == "PNG":
        codecs = _optional("imagecodecs")
        return None if codecs is None else bytes(codecs.png_encode(np.ascontiguousarray(array)))
    tifffile = _optional("tifffile")
    if tifffile is None:
        return None
    channels = array.shape[2]
    colour = channels >= 3
    extra = channels - (3 if colour else 1)
    out = io.BytesIO()
    tifffile.imwrite(out, array, photometric="rgb" if colour else "minisblack",
                     planarconfig="contig", extrasamples=["unassalpha"] * extra or None)
    return out.getvalue()


def _reduced(array: ImageArray, bit_depth: int) -> ImageArray:
    return (array >> (bit_depth - 8)).astype(np.uint8)


def _write_with_pillow(where: str, array: ImageArray, channels: int, bit_depth: int,
                       file_format: str, allow_lossy: bool) -> bytes:
    Image = _need_pillow(where)
    if (channels, array.dtype.itemsize) not in ((1, 1), (2, 1), (3, 1), (4, 1), (1, 2)):
        if not (allow_lossy and channels <= 4):
            raise ValueError(
                f"{where}: Pillow cannot hold a {channels}-channel {bit_depth}-bit image; "
                "use .npy (or .ppm for 3 channels)"
                + (", or pass --allow-lossy to keep 8 bits per sample" if channels <= 4 else "")
            )
        array = _reduced(array, bit_depth)
    out = _save_with_pillow(Image, array, file_format)
    if out is None:
        if array.dtype.itemsize == 2 and allow_lossy:
            array = _reduced(array, bit_depth)
            out = _save_with_pillow(Image, array, file_format)
        if out is None:
            raise ValueError(
                f"{where}: {file_format} cannot hold {channels}-channel {bit_depth}-bit "
                "images; use PNG, TIFF or .npy"
                + (", or pass --allow-lossy to keep 8 bits per sample"
                   if array.dtype.itemsize == 2 else "")
            )
    if not allow_lossy:
        change = _largest_change(Image, out, array)
        if change != 0:
            raise ValueError(
                f"{where}: {file_format} cannot hold this image exactly ("
                + ("it reads back differently" if change is None
                   else f"samples would change by up to {change}")
                + "); use PNG, TIFF or .npy, or pass --allow-lossy to write it anyway"
            )
    return out


def _save_with_pillow(Image: Any, array: ImageArray, file_format: str) -> bytes | None:
    """The file's bytes, or None when Pillow cannot write the image's mode as that format."""
    out = io.BytesIO()
    try:
        Image.fromarray(array).save(out, format=file_format)
    except (OSError, KeyError, ValueError) as error:
        if "cannot write mode" in str(error) or isinstance(error, KeyError):
            return None
        raise
    return out.getvalue()


def _largest_change(Image: Any, data: bytes, array: ImageArray) -> int | None:
    """Largest sample difference between `array` and the file's bytes read back, or None when
    they do not even have the same shape."""
    try:
        back = read_image(data, "written image").array
    except (ValueError, OSError):
        return None
    if back.ndim == 3 and array.ndim == 2 and back.shape[2] == 3:
        # A grey image read back through a palette comes back as RGB.
        if not (np.array_equal(back[..., 0], back[..., 1])
                and np.array_equal(back[..., 0], back[..., 2])):
            return None
        back = back[..., 0]
    if back.shape != array.shape:
        return None
    return int(np.max(np.abs(back.astype(np.int64) - array.astype(np.int64)), initial=0))


#: Extensions of formats other than KEL2, besides those Pillow knows.
_OTHER_SUFFIXES = frozenset({".png", ".jpg", ".jpeg", ".tif", ".tiff", ".webp", ".bmp", ".gif",
                             ".jp2", ".j2k", ".jxl", ".avif", ".heic", ".exr", ".ico",
                             *PNM_SUFFIXES, NPY_SUFFIX})


def foreign_format(name: str) -> str | None:
    """The other format a KEL2 output's name announces by its extension (``out.png``), or
    None when the name has no such extension."""
    if name == STDIO:
        return None
    suffix = Path(name).suffix.lower()
    if not suffix or suffix == ".kel2":
        return None
    known = set(_OTHER_SUFFIXES)
    try:
        from PIL import Image

        known.update(Image.registered_extensions())
        known.discard(".kel2")
    except ImportError:
        pass
    return suffix if suffix in known else None


def same_file(first: str, second: str) -> bool:
    """Whether two file arguments name one file (through links, whatever the spelling)."""
    return _output.same_file(first, second)


def check_output(name: str, inputs: Sequence[str], force: bool) -> None:
    """Refuses to write `name` over one of `inputs`, or over any existing file unless
    `force`; run before any work so that a refusal costs nothing."""
    _output.Output(name, inputs=inputs, overwrite=force, force_hint="-f/--force")


def write_output(name: str, data: bytes, inputs: Sequence[str], force: bool) -> None:
    """Writes `data` to the file argument `name` whole or not at all ("-": standard output),
    by the package's output rule (kelp_v2._output)."""
    _output.write_bytes(name, data, inputs=inputs, overwrite=force, force_hint="-f/--force")
