"""Image arrays for the kelp_v2 package tests: gradients, noise and a flat few-colour block."""
import numpy as np


def photo(height, width, channels=3, dtype=np.uint8, seed=1, top=None):
    """A (height, width[, channels]) array; channels=0 gives a 2-D array."""
    rng = np.random.default_rng(seed)
    top = top if top is not None else np.iinfo(dtype).max
    y, x = np.mgrid[0:height, 0:width]
    planes = []
    for c in range(max(channels, 1)):
        plane = (x * 3 + y * 2 + c * 50) * (top / 255.0) + rng.integers(0, 7, size=x.shape)
        plane[: height // 2, : width // 3] = (c * 37) % (top + 1)
        planes.append(plane)
    image = np.clip(np.stack(planes, axis=-1), 0, top).astype(dtype)
    return image[..., 0] if channels == 0 else image
