"""A pyramidal tiled TIFF read the way the image server reads a KEL2 file: region by region,
decoding only the tiles under the region (tifffile's decoders, bytes read with pread), with
the reduced levels stored as sub-IFDs. Lets bench_server.py run the same server code on both
formats (``create_app(root, opener=TiffImage, suffix=".tif")``)."""
from __future__ import annotations

import os

import numpy as np
import tifffile


def write_pyramid(path, level0_tiles, shape, levels, compression, tile=256, level=None):
    """A BigTIFF with level 0 from an iterator of (tile, tile, channels) tiles in row order
    and each array of `levels` (halved sizes) as a sub-IFD."""
    args = {"tile": (tile, tile), "compression": compression, "photometric": "rgb"}
    if level is not None:
        args["compressionargs"] = {"level": level}
    with tifffile.TiffWriter(path, bigtiff=True) as tif:
        tif.write(level0_tiles, shape=shape, dtype=np.uint8, subifds=len(levels), **args)
        for array in levels:
            tif.write(array, subfiletype=1, **args)


class _Level:
    def __init__(self, page, fd):
        self.page = page
        self.fd = fd
        self.height, self.width = page.shape[:2]
        self.tile = page.tilewidth
        self.columns = -(-self.width // self.tile)
        self.offsets = page.dataoffsets
        self.counts = page.databytecounts
        self.tables = page.jpegtables

    def read(self, roi):
        x, y, w, h = roi
        t = self.tile
        out = np.empty((h, w, 3), np.uint8)
        for r in range(y // t, (y + h - 1) // t + 1):
            for c in range(x // t, (x + w - 1) // t + 1):
                i = r * self.columns + c
                data = os.pread(self.fd, self.counts[i], self.offsets[i])
                segment, _indices, _shape = self.page.decode(data, i, jpegtables=self.tables)
                segment = segment.reshape(t, t, -1)
                ty, tx = r * t, c * t
                y0, y1 = max(y, ty), min(y + h, ty + t)
                x0, x1 = max(x, tx), min(x + w, tx + t)
                out[y0 - y:y1 - y, x0 - x:x1 - x] = segment[y0 - ty:y1 - ty, x0 - tx:x1 - tx]
        return out


class TiffImage:
    """The reading interface of kelp_v2.LazyImage over a pyramidal tiled TIFF."""

    bit_depth = 8
    channels = 3

    def __init__(self, path):
        self._file = open(path, "rb")
        self._tiff = tifffile.TiffFile(self._file)
        series = self._tiff.series[0]
        levels = [_Level(level.keyframe, self._file.fileno()) for level in series.levels]
        self._levels = levels
        self.height, self.width = levels[0].height, levels[0].width
        self.tile_size = levels[0].tile
        self.dtype = np.dtype(np.uint8)
        self.levels = tuple(levels)
        self.metadata = b""

    def read(self, roi=None):
        return self._levels[0].read(roi or (0, 0, self.width, self.height))
