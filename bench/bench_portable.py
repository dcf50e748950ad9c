"""Whole-image speed with the portable kernels against the vector kernels of this processor.

Usage: python bench/bench_portable.py [--rounds N] [--calls N]

What a user on a processor without the vector units the build uses can expect: the same
containers decoded (and encoded) by the vector kernels and by the portable ones, which the
environment variable KELP_PORTABLE selects when the process starts. The two kinds cannot
share one process, so each timing runs in a child process, the two taking turns round by
round (the machine is shared and noisy); each child times `--calls` calls and reports its
best, and the best over the rounds is printed. One thread, so that the kernels and not the
thread count decide. Needs scikit-image for the photos.

Cases: lossless Balanced at tile 128 (predictive and palette tiles: row decoders, Paeth
bands, CRC-32, interleaving), lossy quality 6 at tile 256 (the band-wise 9/7 inverse and its
sample packing), a 16-bit lossless image (the 16-bit row decoders), and the Balanced
lossless encode of the colour mosaic (the encoder's row trials).
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

CHILD = r"""
import json, sys, time
import numpy as np
import kelp_v2, kelp_v2_cpp
kind, path, calls = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = open(path, "rb").read()
if kind == "decode":
    run = lambda: kelp_v2.decode(data, threads=1)
else:
    image = np.load(path + ".npy")
    run = lambda: kelp_v2.encode(image, lossless=True, preset="Balanced", tile_size=128, threads=1)
run()
times = []
for _ in range(calls):
    start = time.perf_counter()
    run()
    times.append(time.perf_counter() - start)
print(json.dumps({"best": min(times), "simd": kelp_v2_cpp.runtime_info()["simd"]}))
"""


def photos():
    from skimage import data as skdata

    names = ("astronaut", "coffee", "chelsea", "rocket", "immunohistochemistry")
    sources = [np.ascontiguousarray(getattr(skdata, n)()[..., :3]) for n in names]
    # A 2048 x 1536 colour mosaic of 256 x 256 crops taken at shifting places, every other
    # round mirrored (no tile repeats byte for byte).
    out = np.empty((1536, 2048, 3), np.uint8)
    k = 0
    for y in range(0, 1536, 256):
        for x in range(0, 2048, 256):
            src = sources[k % len(sources)]
            if (k // len(sources)) % 2:
                src = src[:, ::-1]
            top = (37 * k) % (src.shape[0] - 256)
            left = (53 * k) % (src.shape[1] - 256)
            out[y:y + 256, x:x + 256] = src[top:top + 256, left:left + 256]
            k += 1
    grey = np.ascontiguousarray(out[..., 1])
    # 16-bit: the grey mosaic stretched to 16 bits with low-order noise.
    rng = np.random.default_rng(3)
    deep = (grey.astype(np.uint16) << 8) | rng.integers(0, 64, grey.shape, dtype=np.uint16)
    return out, grey, deep


def child(kind: str, path: str, calls: int, portable: bool) -> dict:
    env = dict(os.environ)
    env.pop("KELP_PORTABLE", None)
    if portable:
        env["KELP_PORTABLE"] = "1"
    result = subprocess.run([sys.executable, "-c", CHILD, kind, path, str(calls)], env=env,
                            check=True, capture_output=True, text=True)
    return json.loads(result.stdout)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--calls", type=int, default=5)
    args = parser.parse_args()

    import kelp_v2

    colour, grey, deep = photos()
    cases = [
        ("decode lossless colour 3 MP, tile 128", "decode", colour,
         dict(lossless=True, preset="Balanced", tile_size=128)),
        ("decode lossless grey 3 MP, tile 128", "decode", grey,
         dict(lossless=True, preset="Balanced", tile_size=128)),
        ("decode lossless 16-bit 3 MP, tile 128", "decode", deep,
         dict(lossless=True, preset="Balanced", tile_size=128)),
        ("decode lossy q6 colour 3 MP, tile 256", "decode", colour,
         dict(lossless=False, quality=6, preset="Balanced", tile_size=256)),
        ("encode lossless Balanced colour 3 MP, tile 128", "encode", colour, None),
    ]
    with tempfile.TemporaryDirectory() as folder:
        paths = []
        for i, (_, kind, image, options) in enumerate(cases):
            path = Path(folder) / f"case{i}.kel2"
            if kind == "decode":
                path.write_bytes(kelp_v2.encode(image, **options))
            else:
                path.write_bytes(b"")
                np.save(str(path) + ".npy", image)
            paths.append(str(path))
        best = {(i, p): float("inf") for i in range(len(cases)) for p in (False, True)}
        names = {}
        for r in range(args.rounds):
            for i, (_, kind, _, _) in enumerate(cases):
                # Alternate which kind goes first, so neither always follows the other.
                for portable in ((False, True) if r % 2 == 0 else (True, False)):
                    out = child(kind, paths[i], args.calls, portable)
                    best[i, portable] = min(best[i, portable], out["best"])
                    names[portable] = out["simd"]
        print(f"one thread; best of {args.rounds} rounds x {args.calls} calls; "
              f"vector kernels: {names[False]}, portable: {names[True]}")
        print(f"| case | vector (ms) | portable (ms) | portable / vector |")
        print(f"|---|---:|---:|---:|")
        for i, (title, _, image, _) in enumerate(cases):
            v, p = best[i, False], best[i, True]
            print(f"| {title} | {v * 1e3:.1f} | {p * 1e3:.1f} | {p / v:.2f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
