"""Byte-for-byte guard for speed work: SHA-256 of every container and decoded image of a corpus.

    python bench/golden_digests.py --write bench/golden_digests.txt   # record today's output
    python bench/golden_digests.py --check bench/golden_digests.txt   # compare, list changes

The corpus crosses scikit-image photos (crops) and synthetic 8/10/16-bit images of 1 to 4
channels with every preset, lossless and lossy coding and several tile sizes. A check prints
each case whose container or decoded samples changed and exits 1 if any did.
"""
from __future__ import annotations

import argparse
import hashlib
import sys

import numpy as np

import kelp_v2_cpp as k


def _photos() -> list[tuple[str, np.ndarray]]:
    from skimage import data

    out = []
    astronaut = data.astronaut()[96:288, 128:352]  # 192 x 224 x 3
    out.append(("astronaut", astronaut))
    out.append(("astronaut-rgba", np.dstack([astronaut, data.camera()[0:192, 0:224]])))
    out.append(("camera", data.camera()[200:392, 150:374]))
    out.append(("coffee", data.coffee()[100:260, 200:400]))
    out.append(("moon", data.moon()[100:260, 150:350]))
    return out


def _synthetic() -> list[tuple[str, np.ndarray, int]]:
    rng = np.random.default_rng(20261215)
    out = []
    h, w = 77, 101
    yy, xx = np.mgrid[0:h, 0:w]
    for bits in (8, 10, 16):
        top = (1 << bits) - 1
        dtype = np.uint8 if bits == 8 else np.uint16
        for channels in (1, 2, 3, 4):
            smooth = (xx * 3 + yy * 2)[..., None] * (np.arange(channels) + 1)
            noise = rng.integers(0, 9, size=(h, w, channels))
            img = ((smooth * (top // 300) + noise) % (top + 1)).astype(dtype)
            out.append((f"smooth{bits}x{channels}", img, bits))
            flat = rng.integers(0, 5, size=(h, w, channels)) * (top // 4)
            out.append((f"few{bits}x{channels}", flat.astype(dtype), bits))
            out.append((f"noise{bits}x{channels}",
                        rng.integers(0, top + 1, size=(h, w, channels)).astype(dtype), bits))
    return out


def cases():
    images = [(name, img, 8) for name, img in _photos()] + _synthetic()
    for name, img, bits in images:
        if img.ndim == 2:
            img = img[..., None]
        img = np.ascontiguousarray(img)
        h, w, c = img.shape
        for preset in ("Fast", "Balanced", "Extreme"):
            for lossless, quality in ((True, 10), (False, 9), (False, 4)):
                for tile in (16, 64, 256):
                    if name.startswith(("noise", "few")) and tile == 16:
                        continue
                    label = f"{name} {preset} {'lossless' if lossless else f'q{quality}'} t{tile}"
                    yield label, img, w, h, c, bits, quality, lossless, preset, tile


def digests():
    for label, img, w, h, c, bits, quality, lossless, preset, tile in cases():
        container, _ = k.encode_image(img.tobytes(), w, h, c, bits, quality, lossless, preset,
                                      "auto", tile, synchronous=True)
        decoded = k.decode_image(container, synchronous=True)
        pixels = decoded["pixels"] if isinstance(decoded, dict) else decoded[0]
        yield label, hashlib.sha256(container).hexdigest(), hashlib.sha256(pixels).hexdigest()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--write")
    group.add_argument("--check")
    args = parser.parse_args()
    if args.write:
        with open(args.write, "w") as f:
            n = 0
            for label, enc, dec in digests():
                f.write(f"{label}\t{enc}\t{dec}\n")
                n += 1
        print(f"wrote {n} cases to {args.write}")
        return 0
    expected = {}
    with open(args.check) as f:
        for line in f:
            label, enc, dec = line.rstrip("\n").split("\t")
            expected[label] = (enc, dec)
    changed = 0
    seen = 0
    for label, enc, dec in digests():
        seen += 1
        want = expected.get(label)
        if want is None:
            print(f"NEW      {label}")
            changed += 1
        elif want != (enc, dec):
            what = "container" if want[0] != enc else ""
            what += (" decoded" if want[1] != dec else "")
            print(f"CHANGED  {label}: {what.strip()}")
            changed += 1
    if seen != len(expected):
        print(f"case count differs: {seen} now, {len(expected)} recorded")
        changed += 1
    print(f"{seen} cases, {changed} changed")
    return 1 if changed else 0


if __name__ == "__main__":
    sys.exit(main())
