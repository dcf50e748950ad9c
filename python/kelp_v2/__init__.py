"""KELP v2 for NumPy: encode image arrays into KEL2 containers and decode them back.

>>> import numpy as np, kelp_v2
>>> image = np.zeros((64, 96, 3), dtype=np.uint8)
>>> data = kelp_v2.encode(image)
>>> kelp_v2.decode(data).shape
(64, 96, 3)

Built on the native module ``kelp_v2_cpp``; ``kelp2`` is the command-line tool and
``import kelp_v2.pillow`` teaches Pillow to open and save ``.kel2`` files.
"""
from importlib import metadata as _metadata

from kelp_v2_cpp import OperationToken

from ._arrays import ImageArray
from ._codec import CODECS, DEFAULT_TILE_SIZE, PRESETS, Codec, Preset, decode, encode
from ._compare import Comparison, compare
from ._errors import CancelledError, DamagedDataError, ImageTooLargeError, KelpError
from ._info import MODES, ContainerInfo, info, rewrite_metadata, verify
from ._integrity import DEFAULT_MAX_IMAGE_PIXELS
from ._lazy import LazyImage
from ._lazy import open as open
from ._running import ProgressCallback
from ._writer import write

try:
    __version__: str = _metadata.version("kelp_v2_cpp")
except _metadata.PackageNotFoundError:  # run from a source tree without installing
    __version__ = "0+unknown"

#: Largest image, in pixels, that `decode` allocates for unless told otherwise: 2^28 (a
#: 16384 x 16384 image), in the manner of Pillow's ``Image.MAX_IMAGE_PIXELS``. Read at each
#: call; set it to a larger number, or to None to lift the limit, or pass ``max_pixels=``.
MAX_IMAGE_PIXELS: int | None = DEFAULT_MAX_IMAGE_PIXELS

__all__ = [
    "CODECS",
    "DEFAULT_TILE_SIZE",
    "MAX_IMAGE_PIXELS",
    "MODES",
    "PRESETS",
    "CancelledError",
    "Codec",
    "Comparison",
    "ContainerInfo",
    "DamagedDataError",
    "ImageArray",
    "ImageTooLargeError",
    "KelpError",
    "LazyImage",
    "OperationToken",
    "Preset",
    "ProgressCallback",
    "__version__",
    "compare",
    "decode",
    "encode",
    "info",
    "rewrite_metadata",
    "verify",
    "write",
]
# open is left out of __all__ so that a star import does not hide the built-in open.
