"""From an image request to encoded bytes: pick the overview level that covers the request's
scale, decode only the region's tiles there, resample with a Lanczos filter, rotate, apply the
quality and encode."""
from __future__ import annotations

import io
import math
from typing import Any

import numpy as np
from PIL import Image

from ._iiif import ImageRequest

#: JPEG quality of jpg responses.
JPEG_QUALITY = 90


class DecodeBudgetExceeded(Exception):
    """The request needs more pixels decoded than allowed: the image lacks the overview level
    that would make it cheap."""


def choose_level(levels: tuple[Any, ...], region: tuple[int, int, int, int],
                 size: tuple[int, int]) -> int:
    """Index of the coarsest level that still has at least the output's resolution."""
    scale = min(region[2] / size[0], region[3] / size[1])
    wanted = int(math.floor(math.log2(scale))) if scale >= 1 else 0
    return max(0, min(wanted, len(levels) - 1))


def decode_area(levels: tuple[Any, ...], request: ImageRequest) -> int:
    """Pixels a request decodes, at the level it would read."""
    level = choose_level(levels, request.region, request.size)
    f = 1 << level
    x, y, w, h = request.region
    return (math.ceil((x + w) / f) - x // f) * (math.ceil((y + h) / f) - y // f)


def to_display(samples: np.ndarray[Any, Any], bit_depth: int) -> Image.Image:
    """Samples of any depth and channel count as an 8-bit Pillow image: 16- and 10-bit
    samples shifted to their top 8 bits; 1 channel gray, 2 gray and alpha, 3 RGB, 4 RGBA, more
    than 4 the first three as RGB."""
    if samples.ndim == 2:
        samples = samples[:, :, None]
    if bit_depth != 8:
        samples = (samples >> (bit_depth - 8)).astype(np.uint8)
    channels = samples.shape[2]
    if channels > 4:
        samples, channels = samples[:, :, :3], 3
    mode = {1: "L", 2: "LA", 3: "RGB", 4: "RGBA"}[channels]
    if channels == 1:
        samples = samples[:, :, 0]
    return Image.fromarray(np.ascontiguousarray(samples), mode)


def render(levels: tuple[Any, ...], bit_depth: int, request: ImageRequest,
           max_decode: int) -> bytes:
    """The encoded response body for `request` on the image whose levels (full size first)
    are `levels`."""
    if decode_area(levels, request) > max_decode:
        raise DecodeBudgetExceeded
    level = choose_level(levels, request.region, request.size)
    f = 1 << level
    image = levels[level]
    x, y, w, h = request.region
    x0, y0 = x // f, y // f
    x1, y1 = min(image.width, math.ceil((x + w) / f)), min(image.height, math.ceil((y + h) / f))
    samples = image.read((x0, y0, x1 - x0, y1 - y0))
    picture = to_display(samples, bit_depth)
    box = (x / f - x0, y / f - y0, min(x1 - x0, (x + w) / f - x0),
           min(y1 - y0, (y + h) / f - y0))
    if request.size != picture.size or box != (0, 0, *picture.size):
        picture = picture.resize(request.size, Image.Resampling.LANCZOS, box=box)
    if request.mirror:
        picture = picture.transpose(Image.Transpose.FLIP_LEFT_RIGHT)
    quarter = {90: Image.Transpose.ROTATE_270, 180: Image.Transpose.ROTATE_180,
               270: Image.Transpose.ROTATE_90}
    if request.rotation in quarter:
        picture = picture.transpose(quarter[int(request.rotation)])
    elif request.rotation:
        picture = rotate(picture, request.rotation, request.format)
    return encode(apply_quality(picture, request.quality), request.format)


def rotate(picture: Image.Image, degrees: float, fmt: str) -> Image.Image:
    """`picture` turned `degrees` clockwise on a canvas that holds all of it; the corners are
    transparent where the format has alpha, white otherwise."""
    transparent = fmt in ("png", "webp", "tif")
    if transparent and picture.mode in ("L", "RGB"):
        picture = picture.convert(picture.mode + "A")
    bands = len(picture.getbands())
    fill = (0,) * bands if transparent else (255,) * bands
    return picture.rotate(-degrees, Image.Resampling.BICUBIC, expand=True, fillcolor=fill)


def apply_quality(picture: Image.Image, quality: str) -> Image.Image:
    alpha = picture.getchannel("A") if picture.mode in ("LA", "RGBA") else None
    if quality == "gray" and picture.mode not in ("L", "LA"):
        gray = picture.convert("L")
        return Image.merge("LA", (gray, alpha)) if alpha is not None else gray
    if quality == "bitonal":
        gray = picture.convert("L")
        return gray.point(lambda v: 255 if v >= 128 else 0).convert("1", dither=Image.Dither.NONE)
    return picture


def encode(picture: Image.Image, fmt: str) -> bytes:
    out = io.BytesIO()
    if fmt == "jpg":
        if picture.mode in ("LA", "RGBA"):
            picture = picture.convert(picture.mode[:-1])
        if picture.mode == "1":
            picture = picture.convert("L")
        picture.save(out, "JPEG", quality=JPEG_QUALITY)
    elif fmt == "png":
        picture.save(out, "PNG", compress_level=1)
    elif fmt == "gif":
        if picture.mode not in ("L", "1", "P"):
            picture = picture.convert("RGB").quantize(256)
        picture.save(out, "GIF")
    elif fmt == "webp":
        if picture.mode not in ("RGB", "RGBA"):
            picture = picture.convert("RGBA" if picture.mode == "LA" else "RGB")
        picture.save(out, "WEBP", quality=JPEG_QUALITY)
    else:
        picture.save(out, "TIFF", compression="tiff_deflate")
    return out.getvalue()
