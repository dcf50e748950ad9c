"""The lossy targets of an encode: an error bound (``max_error``), a PSNR (``target_psnr``) or a
size (``target_size``), checked once for every entry point, and the metadata entry that marks
an error-bounded container."""
from __future__ import annotations

import math
import struct
from dataclasses import dataclass
from typing import Any

from ._integrity import SEAL_SIZE

#: Largest error bound the codec takes.
MAX_ERROR = 65535
#: Highest PSNR target in dB.
MAX_TARGET_PSNR = 160.0

# "K2NL", u32 bound, u32 entry length: the last 12 bytes of an error-bounded container's
# metadata, after the caller's own.
_ENTRY = struct.Struct("<4sII")
_ENTRY_MAGIC = b"K2NL"
ENTRY_SIZE = _ENTRY.size


@dataclass(frozen=True)
class Targets:
    """Checked targets; at most one is set."""

    max_error: int | None = None
    target_psnr: float | None = None
    target_size: int | None = None

    @property
    def any(self) -> bool:
        return (self.max_error is not None or self.target_psnr is not None
                or self.target_size is not None)

    def native(self, sealed: bool = True) -> dict[str, Any]:
        """Keyword arguments of kelp_v2_cpp.encode_image; `target_size` counts the seal when
        the container will be sealed."""
        out: dict[str, Any] = {}
        if self.max_error:
            out["max_error"] = self.max_error
        if self.target_psnr is not None:
            out["target_psnr"] = self.target_psnr
        if self.target_size is not None:
            out["target_size"] = self.target_size - (SEAL_SIZE if sealed else 0)
        return out

    def lossless(self, lossless: bool) -> bool:
        """Whether the encode is lossless: a target decides (max_error=0 is lossless)."""
        if self.max_error is not None:
            return self.max_error == 0
        return lossless and not self.any


def check_targets(max_error: object = None, target_psnr: object = None,
                  target_size: object = None) -> Targets:
    given = [name for name, value in (("max_error", max_error), ("target_psnr", target_psnr),
                                      ("target_size", target_size)) if value is not None]
    if len(given) > 1:
        raise ValueError(f"give at most one of max_error, target_psnr and target_size, "
                         f"got {' and '.join(given)}")
    if max_error is not None:
        if isinstance(max_error, bool) or not isinstance(max_error, int):
            raise TypeError(f"max_error must be an int, got {type(max_error).__name__}")
        if not 0 <= max_error <= MAX_ERROR:
            raise ValueError(f"max_error must be 0 to {MAX_ERROR}, got {max_error}")
        return Targets(max_error=max_error)
    if target_psnr is not None:
        if isinstance(target_psnr, bool) or not isinstance(target_psnr, (int, float)):
            raise TypeError(f"target_psnr must be a number, got {type(target_psnr).__name__}")
        value = float(target_psnr)
        if not (math.isfinite(value) and 0.0 < value <= MAX_TARGET_PSNR):
            raise ValueError(f"target_psnr must be above 0 and at most {MAX_TARGET_PSNR:g} dB, "
                             f"got {target_psnr}")
        return Targets(target_psnr=value)
    if target_size is not None:
        if isinstance(target_size, bool) or not isinstance(target_size, int):
            raise TypeError(f"target_size must be an int, got {type(target_size).__name__}")
        if target_size <= SEAL_SIZE:
            raise ValueError(f"target_size must be more than {SEAL_SIZE} bytes, got {target_size}")
        return Targets(target_size=target_size)
    return Targets()


def error_bound_entry(max_error: int) -> bytes:
    return _ENTRY.pack(_ENTRY_MAGIC, max_error, ENTRY_SIZE)


def split_metadata(metadata: bytes, lossless: bool) -> tuple[bytes, int | None]:
    """The caller's metadata and the container's error bound: 0 for a lossless container,
    the bound of an error-bounded one, None for other lossy ones."""
    if lossless:
        return metadata, 0
    if len(metadata) >= ENTRY_SIZE:
        magic, bound, size = _ENTRY.unpack_from(metadata, len(metadata) - ENTRY_SIZE)
        if magic == _ENTRY_MAGIC and size == ENTRY_SIZE:
            return metadata[:-ENTRY_SIZE], bound
    return metadata, None


def band_metadata(options: dict[str, Any]) -> bytes:
    """The metadata each band container of a banded writer carries (the error-bound entry,
    or nothing), after checking the targets in `options`; a size target needs the whole
    image and is refused."""
    targets = check_targets(options.get("max_error"), options.get("target_psnr"),
                            options.get("target_size"))
    if targets.target_size is not None:
        raise ValueError("target_size needs the whole image at once: use kelp_v2.encode")
    return error_bound_entry(targets.max_error) if targets.max_error else b""
