"""compare: how far one image array is from another."""
from __future__ import annotations

from dataclasses import dataclass

import kelp_v2_cpp as _native

from ._arrays import ImageArray, prepare_image, to_array


@dataclass(frozen=True)
class Comparison:
    """Differences between two images of the same shape and dtype."""

    #: Mean squared sample difference.
    mse: float
    #: Peak signal-to-noise ratio in dB; infinite for identical images.
    psnr: float
    #: Largest absolute sample difference.
    maximum_error: int
    #: Absolute difference of every sample, shaped like the inputs (read-only).
    difference: ImageArray

    @property
    def identical(self) -> bool:
        return self.maximum_error == 0


def compare(a: ImageArray, b: ImageArray, *, bit_depth: int | None = None) -> Comparison:
    """Compares two images of the same shape and dtype (uint8 or uint16).

    `bit_depth` sets the peak value of the PSNR: 8 for uint8, 16 (default) or 10 for uint16.
    """
    first, layout = prepare_image(a, bit_depth, name="a")
    second, _ = prepare_image(b, bit_depth, name="b")
    if first.shape != second.shape or first.dtype != second.dtype:
        raise ValueError(
            f"a and b must have the same shape and dtype, got {first.shape} {first.dtype} "
            f"and {second.shape} {second.dtype}"
        )
    result = _native.compare_images(
        first, second, layout.width, layout.height, layout.channels, layout.bit_depth
    )
    return Comparison(
        mse=result["mse"],
        psnr=result["psnr"],
        maximum_error=result["maximum_error"],
        difference=to_array(result["difference"], layout).reshape(first.shape),
    )
