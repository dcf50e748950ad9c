"""Cost of the kelp_v2 package over the native functions on a 4-megapixel image, and the
tile-size survey behind kelp_v2.DEFAULT_TILE_SIZE.

Usage: python bench/bench_python_layer.py [--repeats N] [--decode-repeats N] [--tile-sizes]

Two measures, because the machines we run on are shared and their load swings by tens of
percent between runs:
- "best": the fastest of N runs of the native call and of the package call, run in turn;
- "paired": for each package call, its wall time minus the time spent inside the native call
  it made (timed by a wrapper), i.e. exactly the time the package adds: argument checks,
  copies, the hand-over to a worker thread and back, the result array. Reported as the median
  over the runs, in milliseconds and as a share of the best native time."""
import argparse
import statistics
import sys
import time
from pathlib import Path

import numpy as np

import kelp_v2
import kelp_v2_cpp as native

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "scripts"))
from demo import photo_like  # noqa: E402


class InnerTimer:
    """Wraps a native function so that the package's calls of it are timed."""

    def __init__(self, name):
        self.name = name
        self.original = getattr(native, name)
        self.last = 0.0

    def __enter__(self):
        def timed(*args, **kwargs):
            start = time.perf_counter()
            try:
                return self.original(*args, **kwargs)
            finally:
                self.last = time.perf_counter() - start

        setattr(native, self.name, timed)
        return self

    def __exit__(self, *exc):
        setattr(native, self.name, self.original)


def measure(native_call, package_call, inner, repeats):
    native_call(), package_call()  # warm-up: page faults, zstd contexts, pooled threads
    native_times, package_times, added = [], [], []
    for _ in range(repeats):
        # Each result is dropped only after its clock stops: freeing a 12 MB result costs
        # about a millisecond, which belongs to neither side.
        start = time.perf_counter()
        result = native_call()
        native_times.append(time.perf_counter() - start)
        del result
        start = time.perf_counter()
        result = package_call()
        package_times.append(time.perf_counter() - start)
        del result
        added.append(package_times[-1] - inner.last)
    return min(native_times), min(package_times), statistics.median(added)


def quiet(stage, completed, total):
    pass


def overhead(image, repeats, decode_repeats, tile_size):
    height, width, channels = image.shape
    args = (width, height, channels, 8, 8, True, "Balanced", "auto", tile_size)
    data = kelp_v2.encode(image, tile_size=tile_size)
    # The package's container is the native one followed by its 12-byte integrity seal, whose
    # CRC-32 (encode) and check (decode) count as time the package adds.
    assert data[:-12] == native.encode_image(image, *args)[0]
    print(f"{width}x{height}x{channels} 8-bit ({width * height / 1e6:.1f} MP), lossless "
          f"Balanced, tile {tile_size}; {repeats} encodes, {decode_repeats} decodes\n")
    print("| call | native best ms | kelp_v2 best ms | paired overhead ms | share |")
    print("|---|---|---|---|---|")
    cases = [
        ("encode", "encode_image", repeats, lambda: native.encode_image(image, *args),
         lambda: kelp_v2.encode(image, tile_size=tile_size)),
        ("encode + progress", "encode_image", repeats, lambda: native.encode_image(image, *args),
         lambda: kelp_v2.encode(image, tile_size=tile_size, progress=quiet)),
        ("decode", "decode_image", decode_repeats, lambda: native.decode_image(data),
         lambda: kelp_v2.decode(data)),
        ("decode + progress", "decode_image", decode_repeats, lambda: native.decode_image(data),
         lambda: kelp_v2.decode(data, progress=quiet)),
    ]
    for label, name, count, native_call, package_call in cases:
        with InnerTimer(name) as inner:
            base, package, added = measure(native_call, package_call, inner, count)
        print(f"| {label} | {base * 1e3:.1f} | {package * 1e3:.1f} | {added * 1e3:.2f} | "
              f"{100 * added / base:.2f}% |")


def tile_sizes(rgb8, grey16, repeats):
    print("\n| image | tile | bytes | bpp | encode ms | decode ms | 64x64 ROI ms |")
    print("|---|---|---|---|---|---|---|")
    for name, image in (("rgb8", rgb8), ("grey16", grey16)):
        for tile in (32, 64, 128, 256):
            data = kelp_v2.encode(image, tile_size=tile)
            timings = []
            for call in (lambda: kelp_v2.encode(image, tile_size=tile),
                         lambda: kelp_v2.decode(data),
                         lambda: kelp_v2.decode(data, roi=(300, 200, 64, 64))):
                best = float("inf")
                for _ in range(repeats):
                    start = time.perf_counter()
                    call()
                    best = min(best, time.perf_counter() - start)
                timings.append(best)
            pixels = image.shape[0] * image.shape[1]
            print(f"| {name} | {tile} | {len(data):,} | {8 * len(data) / pixels:.3f} | "
                  f"{timings[0] * 1e3:.1f} | {timings[1] * 1e3:.1f} | {timings[2] * 1e3:.2f} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--decode-repeats", type=int, default=20)
    parser.add_argument("--tile-size", type=int, default=kelp_v2.DEFAULT_TILE_SIZE)
    parser.add_argument("--tile-sizes", action="store_true",
                        help="also survey tile sizes on 1-megapixel images")
    args = parser.parse_args()
    rgb8, _ = photo_like(2048, 2048)
    overhead(np.ascontiguousarray(rgb8), args.repeats, args.decode_repeats, args.tile_size)
    if args.tile_sizes:
        small_rgb8, small_grey16 = photo_like(1024, 1024)
        tile_sizes(small_rgb8, small_grey16, args.repeats)


if __name__ == "__main__":
    main()
