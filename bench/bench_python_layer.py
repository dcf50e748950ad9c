"""Cost of the kelp_v2 package over the native functions on a 4-megapixel image, and the
tile-size survey behind kelp_v2.DEFAULT_TILE_SIZE.

Usage: python bench/bench_python_layer.py [--repeats N] [--tile-sizes]

Runs alternate between the native call and the package call so that both see the same
machine load; the minimum of each is compared (the least disturbed run of each side)."""
import argparse
import sys
import time
from pathlib import Path

import numpy as np

import kelp_v2
import kelp_v2_cpp as native

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "scripts"))
from demo import photo_like  # noqa: E402


def best_times(calls, repeats):
    """Minimum wall time of each callable, running them in turn `repeats` times."""
    for call in calls:
        call()  # warm-up: page faults, zstd contexts, thread start-up
    best = [float("inf")] * len(calls)
    for _ in range(repeats):
        for i, call in enumerate(calls):
            start = time.perf_counter()
            call()
            best[i] = min(best[i], time.perf_counter() - start)
    return best


def overhead(image, repeats, tile_size):
    height, width, channels = image.shape
    args = (width, height, channels, 8, 8, True, "Balanced", "auto", tile_size)
    data = kelp_v2.encode(image, tile_size=tile_size)
    assert data == native.encode_image(image, *args)[0]

    def quiet(stage, completed, total):
        pass

    rows = [
        ("encode", [lambda: native.encode_image(image, *args),
                    lambda: kelp_v2.encode(image, tile_size=tile_size),
                    lambda: kelp_v2.encode(image, tile_size=tile_size, progress=quiet)]),
        ("decode", [lambda: native.decode_image(data),
                    lambda: kelp_v2.decode(data),
                    lambda: kelp_v2.decode(data, progress=quiet)]),
    ]
    print(f"{width}x{height}x{channels} 8-bit ({width * height / 1e6:.1f} MP), lossless "
          f"Balanced, tile {tile_size}, best of {repeats}\n")
    print("| operation | native ms | kelp_v2 ms | overhead | with progress ms | overhead |")
    print("|---|---|---|---|---|---|")
    for name, calls in rows:
        base, package, with_progress = best_times(calls, repeats)
        print(f"| {name} | {base * 1e3:.1f} | {package * 1e3:.1f} | "
              f"{100 * (package / base - 1):+.1f}% | {with_progress * 1e3:.1f} | "
              f"{100 * (with_progress / base - 1):+.1f}% |")


def tile_sizes(rgb8, grey16, repeats):
    print("\n| image | tile | bytes | bpp | encode ms | decode ms | 64x64 ROI ms |")
    print("|---|---|---|---|---|---|---|")
    for name, image in (("rgb8", rgb8), ("grey16", grey16)):
        for tile in (32, 64, 128, 256):
            data = kelp_v2.encode(image, tile_size=tile)
            enc, dec, roi = best_times(
                [lambda: kelp_v2.encode(image, tile_size=tile),
                 lambda: kelp_v2.decode(data),
                 lambda: kelp_v2.decode(data, roi=(300, 200, 64, 64))], repeats)
            pixels = image.shape[0] * image.shape[1]
            print(f"| {name} | {tile} | {len(data):,} | {8 * len(data) / pixels:.3f} | "
                  f"{enc * 1e3:.1f} | {dec * 1e3:.1f} | {roi * 1e3:.2f} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--tile-size", type=int, default=kelp_v2.DEFAULT_TILE_SIZE)
    parser.add_argument("--tile-sizes", action="store_true",
                        help="also survey tile sizes on a 1-megapixel image")
    args = parser.parse_args()
    rgb8, _ = photo_like(2048, 2048)
    overhead(np.ascontiguousarray(rgb8), args.repeats, args.tile_size)
    if args.tile_sizes:
        small_rgb8, small_grey16 = photo_like(1024, 1024)
        tile_sizes(small_rgb8, small_grey16, args.repeats)


if __name__ == "__main__":
    main()
