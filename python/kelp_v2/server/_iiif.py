"""Image request parameters: region, size, rotation, quality and format, parsed and checked
against the image and the server's limits before any pixel is read."""
from __future__ import annotations

import math
import re
from dataclasses import dataclass

FORMATS = {"jpg": "image/jpeg", "png": "image/png", "webp": "image/webp", "tif": "image/tiff",
           "gif": "image/gif"}
#: Formats the image API names that this server does not produce (501, not 400).
KNOWN_FORMATS = {"jp2", "pdf"}
QUALITIES = ("default", "color", "gray", "bitonal")

_INT = re.compile(r"\d{1,9}")
_NUMBER = re.compile(r"\d{1,9}(\.\d{1,9})?|\.\d{1,9}")


class RequestError(Exception):
    """A request the server answers with `status` and a one-line message."""

    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status = status


@dataclass(frozen=True)
class Limits:
    max_width: int = 8192
    max_height: int = 8192
    max_area: int = 4096 * 4096


@dataclass(frozen=True)
class ImageRequest:
    region: tuple[int, int, int, int]  # x, y, width, height in full-resolution pixels
    size: tuple[int, int]  # output width and height before rotation
    mirror: bool
    rotation: float  # degrees clockwise, 0 <= rotation < 360
    quality: str
    format: str

    @property
    def media_type(self) -> str:
        return FORMATS[self.format]

    def canonical(self, width: int, height: int) -> str:
        """The request's canonical path (region/size/rotation/quality.format)."""
        x, y, w, h = self.region
        region = "full" if (x, y, w, h) == (0, 0, width, height) else f"{x},{y},{w},{h}"
        rotation = ("!" if self.mirror else "") + f"{self.rotation:g}"
        quality = "default" if self.quality == "color" else self.quality
        return f"{region}/{self.size[0]},{self.size[1]}/{rotation}/{quality}.{self.format}"


def _number(text: str, what: str) -> float:
    if not _NUMBER.fullmatch(text):
        raise RequestError(400, f"invalid {what}: {text!r}")
    return float(text)


def _integer(text: str, what: str) -> int:
    if not _INT.fullmatch(text):
        raise RequestError(400, f"invalid {what}: {text!r}")
    return int(text)


def parse_region(text: str, width: int, height: int) -> tuple[int, int, int, int]:
    if text == "full":
        return 0, 0, width, height
    if text == "square":
        side = min(width, height)
        return (width - side) // 2, (height - side) // 2, side, side
    if text.startswith("pct:"):
        parts = text[4:].split(",")
        if len(parts) != 4:
            raise RequestError(400, f"invalid region: {text!r}")
        px, py, pw, ph = (_number(p, "region") for p in parts)
        x, y = math.floor(px * width / 100), math.floor(py * height / 100)
        right = math.ceil(min(px + pw, 100.0) * width / 100 - 1e-9)
        bottom = math.ceil(min(py + ph, 100.0) * height / 100 - 1e-9)
        w, h = right - x, bottom - y
        if pw == 0 or ph == 0 or px >= 100 or py >= 100 or w <= 0 or h <= 0:
            raise RequestError(400, f"region {text!r} is empty or outside the image")
        return x, y, w, h
    parts = text.split(",")
    if len(parts) != 4:
        raise RequestError(400, f"invalid region: {text!r}")
    x, y, w, h = (_integer(p, "region") for p in parts)
    if w == 0 or h == 0 or x >= width or y >= height:
        raise RequestError(400, f"region {text!r} is empty or outside the "
                                f"{width} x {height} image")
    return x, y, min(w, width - x), min(h, height - y)


def parse_size(text: str, region_width: int, region_height: int,
               limits: Limits) -> tuple[int, int]:
    up = text.startswith("^")
    body = text[1:] if up else text
    rw, rh = region_width, region_height
    if body == "max":
        # The region's own size (^max as well), reduced to fit the limits.
        scale = min(1.0, limits.max_width / rw, limits.max_height / rh,
                    math.sqrt(limits.max_area / (rw * rh)))
        w, h = max(1, math.floor(rw * scale)), max(1, math.floor(rh * scale))
        while w * h > limits.max_area:
            w -= 1
            h = max(1, math.floor(w * rh / rw))
        return w, h
    if body.startswith("pct:"):
        n = _number(body[4:], "size")
        if n <= 0:
            raise RequestError(400, f"size {text!r} is empty")
        w, h = max(1, round(rw * n / 100)), max(1, round(rh * n / 100))
    elif body.startswith("!"):
        parts = body[1:].split(",")
        if len(parts) != 2:
            raise RequestError(400, f"invalid size: {text!r}")
        bw, bh = (_integer(p, "size") for p in parts)
        if bw == 0 or bh == 0:
            raise RequestError(400, f"size {text!r} is empty")
        scale = min(bw / rw, bh / rh)
        w, h = max(1, min(bw, round(rw * scale))), max(1, min(bh, round(rh * scale)))
    else:
        parts = body.split(",")
        if len(parts) != 2 or parts == ["", ""]:
            raise RequestError(400, f"invalid size: {text!r}")
        if parts[1] == "":
            w = _integer(parts[0], "size")
            h = max(1, round(rh * w / rw)) if w else 0
        elif parts[0] == "":
            h = _integer(parts[1], "size")
            w = max(1, round(rw * h / rh)) if h else 0
        else:
            w, h = _integer(parts[0], "size"), _integer(parts[1], "size")
        if w == 0 or h == 0:
            raise RequestError(400, f"size {text!r} is empty")
    if not up and (w > rw or h > rh):
        raise RequestError(400, f"size {text!r} is larger than the region ({rw} x {rh}); "
                                "use ^ to upscale")
    if w > limits.max_width or h > limits.max_height or w * h > limits.max_area:
        raise RequestError(400, f"size {w} x {h} is over this server's limits "
                                f"(maxWidth {limits.max_width}, maxHeight {limits.max_height}, "
                                f"maxArea {limits.max_area})")
    return w, h


def parse_rotation(text: str) -> tuple[bool, float]:
    mirror = text.startswith("!")
    body = text[1:] if mirror else text
    degrees = _number(body, "rotation")
    if degrees > 360:
        raise RequestError(400, f"rotation {text!r} is outside 0 to 360")
    degrees %= 360
    return mirror, int(degrees) if degrees == int(degrees) else degrees


def parse_quality_format(text: str) -> tuple[str, str]:
    quality, dot, fmt = text.rpartition(".")
    if not dot:
        raise RequestError(400, f"missing format in {text!r}")
    if quality not in QUALITIES:
        raise RequestError(400, f"unknown quality {quality!r}")
    if fmt not in FORMATS:
        if fmt in KNOWN_FORMATS:
            raise RequestError(501, f"format {fmt!r} is not supported")
        raise RequestError(400, f"unknown format {fmt!r}")
    return quality, fmt


def parse_request(region: str, size: str, rotation: str, quality_format: str, width: int,
                  height: int, limits: Limits) -> ImageRequest:
    """The request for an image of `width` x `height`, checked in the order the parameters
    are applied (RequestError otherwise)."""
    quality, fmt = parse_quality_format(quality_format)
    r = parse_region(region, width, height)
    s = parse_size(size, r[2], r[3], limits)
    mirror, degrees = parse_rotation(rotation)
    return ImageRequest(r, s, mirror, degrees, quality, fmt)
