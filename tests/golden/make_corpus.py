"""Writes the cross-platform corpus: raw sample files and a manifest of cases.

    python tests/golden/make_corpus.py FOLDER

Each case is encoded and decoded by kelp_golden_corpus (tests/golden/golden_corpus.cpp) built
for every processor family; scripts/cross.sh compares their digests. The images are small so
that the emulated runs stay quick: crops of scikit-image photos and synthetic 8-, 10- and 16-bit
images of 1 to 16 channels (smooth, noisy and few-valued), with every preset, lossless and two
lossy qualities, and two tile sizes. Two-byte samples are written little-endian, as the codec
takes them.
"""
from __future__ import annotations

import sys
from pathlib import Path

import numpy as np

PRESETS = ("Fast", "Balanced", "Extreme")
CODINGS = ((True, 10), (False, 9), (False, 4))


def photos() -> list[tuple[str, np.ndarray, int]]:
    from skimage import data

    astronaut = data.astronaut()[120:168, 180:236]
    camera = data.camera()[220:268, 170:234]
    moon = data.moon()[120:164, 160:212].astype(np.uint16)
    return [
        ("astronaut", astronaut, 8),
        ("camera", camera, 8),
        ("coffee-rgba", np.dstack([data.coffee()[120:160, 220:268], camera[:40, :48]]), 8),
        ("moon10", moon * 4 + (moon & 3), 10),
        ("moon16", moon * 257, 16),
    ]


def synthetic() -> list[tuple[str, np.ndarray, int]]:
    rng = np.random.default_rng(20261215)
    h, w = 29, 37  # no tile size divides either side
    yy, xx = np.mgrid[0:h, 0:w]
    out = []
    for bits in (8, 10, 16):
        top = (1 << bits) - 1
        dtype = np.uint8 if bits == 8 else np.uint16
        for channels in (1, 2, 3, 4, 5, 8, 16):
            smooth = (xx * 5 + yy * 3)[..., None] * (np.arange(channels) + 1)
            noise = rng.integers(0, 7, size=(h, w, channels))
            image = (smooth * max(1, top // 200) + noise) % (top + 1)
            out.append((f"smooth{bits}x{channels}", image.astype(dtype), bits))
        for channels in (1, 3, 16):
            out.append((f"few{bits}x{channels}",
                        (rng.integers(0, 4, size=(h, w, channels)) * (top // 3)).astype(dtype), bits))
            out.append((f"noise{bits}x{channels}",
                        rng.integers(0, top + 1, size=(h, w, channels)).astype(dtype), bits))
    # Tiles of 64 x 64 samples of four channels: payloads above 16 KiB, where zstd's middle
    # levels choose their match finder by the processor unless the codec chooses it.
    yy, xx = np.mgrid[0:70, 0:77]
    grain = rng.integers(0, 9, size=(70, 77, 4))
    wide = ((xx * 7 + yy * 3)[..., None] + np.arange(4) * 50 + grain) % 256
    out.append(("wide8x4", wide.astype(np.uint8), 8))
    return out


#: Cases coded with more than the small tiles (the rest use 16 only).
TILES = {"astronaut": (16, 32), "camera": (16, 32), "moon16": (16, 32), "wide8x4": (64,)}


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    folder = Path(sys.argv[1])
    folder.mkdir(parents=True, exist_ok=True)
    lines = []
    for name, image, bits in photos() + synthetic():
        if image.ndim == 2:
            image = image[..., None]
        height, width, channels = image.shape
        dtype = np.dtype(np.uint8) if bits == 8 else np.dtype("<u2")
        file = f"{name}.raw"
        (folder / file).write_bytes(np.ascontiguousarray(image, dtype=dtype).tobytes())
        tiles = TILES.get(name, (16,))
        for preset in PRESETS:
            for lossless, quality in CODINGS:
                for tile in tiles:
                    coding = "lossless" if lossless else f"q{quality}"
                    label = f"{name}/{preset}/{coding}/t{tile}"
                    lines.append(f"{label} {file} {width} {height} {channels} {bits} {quality} "
                                 f"{int(lossless)} {preset} {tile}\n")
    (folder / "manifest.txt").write_text("".join(lines))
    print(f"{len(lines)} cases in {folder}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
