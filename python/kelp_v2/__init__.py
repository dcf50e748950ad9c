"""KELP v2 for NumPy: encode image arrays into KEL2 containers and decode them back.

>>> import numpy as np, kelp_v2
>>> image = np.zeros((64, 96, 3), dtype=np.uint8)
>>> data = kelp_v2.encode(image)
>>> kelp_v2.decode(data).shape
(64, 96, 3)

Built on the native module ``kelp_v2_cpp``; ``kelp2`` is the command-line tool and
``import kelp_v2.pillow`` teaches Pillow to open and save ``.kel2`` files.
"""
from kelp_v2_cpp import OperationToken

from ._arrays import ImageArray
from ._codec import CODECS, DEFAULT_TILE_SIZE, PRESETS, Codec, Preset, decode, encode
from ._compare import Comparison, compare
from ._info import MODES, ContainerInfo, info
from ._lazy import LazyImage
from ._lazy import open as open
from ._running import ProgressCallback
from ._writer import write

__all__ = [
    "CODECS",
    "DEFAULT_TILE_SIZE",
    "MODES",
    "PRESETS",
    "Codec",
    "Comparison",
    "ContainerInfo",
    "ImageArray",
    "LazyImage",
    "OperationToken",
    "Preset",
    "ProgressCallback",
    "compare",
    "decode",
    "encode",
    "info",
    "write",
]
# open is left out of __all__ so that a star import does not hide the built-in open.
