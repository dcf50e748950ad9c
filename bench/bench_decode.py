"""Decode speed and memory of kelp_v2 on real photos, next to the floor and a peer.

Usage: python bench/bench_decode.py [--repeats N] [--quick] [--against DIR]

Needs scikit-image (the photos), Pillow (PNG) and zstandard (bare zstd). Every contender runs
on one thread, tile 128, lossless Balanced containers, interleaved round by round so that load
swings on a shared machine hit them alike; the best and the median of N rounds are reported.

- decode: kelp_v2.decode into a NumPy array (into a preallocated one with out= when the
  package offers it, otherwise the returned array) vs Pillow decoding the same image as PNG vs
  bare zstd decompression (python-zstandard) of the container's own tile payloads, which is
  the floor every lossless decode of this container pays;
- threads: two decode threads vs one on the >= 4-megapixel images;
- memory: peak resident memory of one whole-image decode in a fresh child process
  (peak resident size during the decode minus before it), next to the raw image and the container size;
- region: a 256 x 256 region from a 64-megapixel container vs from a 4-megapixel one.

--against DIR: also time whole decodes of this build against an older one installed in DIR
(a copy of site-packages' kelp_v2/ and kelp_v2_cpp*.so), each in child processes taking turns,
since the two builds cannot share one process.

Photos: skimage.data's colour photos and its grey camera and moon; "mosaic 12MP" is 4096 x
3072 pixels tiled from the colour ones (mirrored copies, so that no tile repeats byte for
byte), "grey mosaic 12MP" its channel 1."""
import argparse
import inspect
import json
import statistics
import subprocess
import sys
import time

import numpy as np
import zstandard
from PIL import Image
from skimage import data as skdata

import kelp_v2
import kelp_v2_cpp as native

TILE = 128
PHOTOS = ("astronaut", "coffee", "chelsea", "rocket", "immunohistochemistry")
GREY_PHOTOS = ("camera", "moon")


def photo(name):
    return np.ascontiguousarray(getattr(skdata, name)()[..., :3])


def mosaic(width, height, channels=3):
    """A width x height image tiled from the photos, each copy mirrored in turn."""
    sources = [photo(name) for name in PHOTOS]
    out = np.empty((height, width, 3), dtype=np.uint8)
    k = 0
    y = 0
    while y < height:
        x = 0
        row_h = 0
        while x < width:
            src = sources[k % len(sources)]
            if (k // len(sources)) % 2:
                src = src[:, ::-1]
            if (k // (2 * len(sources))) % 2:
                src = src[::-1]
            h = min(src.shape[0], height - y)
            w = min(src.shape[1], width - x)
            out[y:y + h, x:x + w] = src[:h, :w]
            row_h = max(row_h, h)
            x += w
            k += 1
        y += row_h
    if channels == 1:
        return np.ascontiguousarray(out[..., 1])
    return out


def encode(image, preset="Balanced"):
    return kelp_v2.encode(image, lossless=True, preset=preset, tile_size=TILE)


HAS_OUT = "out" in inspect.signature(kelp_v2.decode).parameters


def kelp_decoder(data, threads):
    shape = kelp_v2.info(data).shape
    dtype = np.uint8
    if HAS_OUT:
        target = np.empty(shape, dtype=dtype)
        return lambda: kelp_v2.decode(data, threads=threads, out=target)
    return lambda: kelp_v2.decode(data, threads=threads)


def zstd_decoder(data):
    entries = native.inspect_container(data)["entries"]
    view = memoryview(data)
    frames = [(view[e[8]:e[8] + e[9]], e[10]) for e in entries if e[5] == 1]
    dctx = zstandard.ZstdDecompressor()

    def run():
        for frame, raw_size in frames:
            dctx.decompress(frame, max_output_size=raw_size)
    return run


def png_decoder(image):
    import io
    buffer = io.BytesIO()
    Image.fromarray(image).save(buffer, format="PNG")
    png = buffer.getvalue()

    def run():
        with Image.open(io.BytesIO(png)) as im:
            return np.asarray(im)
    return run, len(png)


def interleaved(contenders, repeats):
    """{name: [seconds...]} over `repeats` rounds, every contender once per round."""
    for call in contenders.values():
        call()  # warm-up
    times = {name: [] for name in contenders}
    for _ in range(repeats):
        for name, call in contenders.items():
            start = time.perf_counter()
            result = call()
            times[name].append(time.perf_counter() - start)
            del result
    return times


def report(title, times, pixels=None):
    print(f"  {title}")
    for name, values in times.items():
        best, median = min(values), statistics.median(values)
        rate = f"  {pixels / best / 1e6:7.1f} MP/s" if pixels else ""
        print(f"    {name:28s} best {best * 1e3:9.3f} ms  median {median * 1e3:9.3f} ms{rate}")


# ru_maxrss of a fresh child is no use here: Linux carries the high-water mark across exec, so
# the child starts with this (large) process's peak. The child resets its own mark through
# /proc/self/clear_refs and reads VmHWM, the same peak resident size per process.
CHILD = r"""
import sys, numpy as np, kelp_v2
def status(key):
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith(key + ":"))
data = open(sys.argv[1], "rb").read()
threads = int(sys.argv[2])
kelp_v2.decode(data, roi=(0, 0, 1, 1))  # imports, pools, zstd context
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS")
image = kelp_v2.decode(data, threads=threads)
print(status("VmHWM") - before, image.nbytes, len(data))
"""


TIMER = r"""
import sys, time, kelp_v2
data = open(sys.argv[1], "rb").read()
threads, repeats = int(sys.argv[2]), int(sys.argv[3])
kelp_v2.decode(data, threads=threads)
best = float("inf")
for _ in range(repeats):
    start = time.perf_counter()
    image = kelp_v2.decode(data, threads=threads)
    best = min(best, time.perf_counter() - start)
    del image
print(best)
"""


def against(containers, older, rounds, path):
    """Best whole-decode time of this build and of the one in `older`, child processes taking
    turns round by round."""
    import os
    builds = {"this build": os.environ.copy(), "older build": dict(os.environ, PYTHONPATH=older)}
    for name in ("mosaic 4MP", "mosaic 12MP"):
        with open(path, "wb") as handle:
            handle.write(containers[name])
        for threads in (1, 2):
            best = {build: float("inf") for build in builds}
            for _ in range(rounds):
                for build, env in builds.items():
                    out = subprocess.run([sys.executable, "-c", TIMER, path, str(threads), "3"],
                                         check=True, capture_output=True, text=True, env=env)
                    best[build] = min(best[build], float(out.stdout))
            ratio = best["older build"] / best["this build"]
            print(f"  {name} threads={threads}: " + ", ".join(
                f"{build} {value * 1e3:8.2f} ms" for build, value in best.items()) +
                f"  ({ratio:.2f}x)")


def peak_memory(data, threads, path):
    with open(path, "wb") as handle:
        handle.write(data)
    out = subprocess.run([sys.executable, "-c", CHILD, path, str(threads)], check=True,
                         capture_output=True, text=True).stdout.split()
    return tuple(int(v) for v in out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--quick", action="store_true", help="skip the 64 MP region case")
    parser.add_argument("--against", metavar="DIR", help="an older build to time against")
    parser.add_argument("--only-against", action="store_true", help="run only --against")
    args = parser.parse_args()
    print(f"kelp_v2 decode bench (decode into out=: {HAS_OUT})")

    images = {name: photo(name) for name in PHOTOS[:3]}
    for name in GREY_PHOTOS:
        images[name] = np.ascontiguousarray(getattr(skdata, name)())
    images["mosaic 4MP"] = mosaic(2048, 2048)
    images["mosaic 12MP"] = mosaic(4096, 3072)
    images["grey mosaic 12MP"] = mosaic(4096, 3072, channels=1)
    containers = {name: encode(image) for name, image in images.items()}

    if args.against:
        print(f"\n== whole decode, this build vs {args.against}")
        against(containers, args.against, args.repeats, "/tmp/bench_decode.kel2")
        if args.only_against:
            return

    print("\n== decode, one thread")
    for name, image in images.items():
        data = containers[name]
        png, png_size = png_decoder(image)
        contenders = {
            "kelp_v2.decode": kelp_decoder(data, 1),
            "Pillow PNG": png,
            "zstd of the tile payloads": zstd_decoder(data),
        }
        pixels = image.shape[0] * image.shape[1]
        report(f"{name} {image.shape}: kelp {len(data)} B, PNG {png_size} B",
               interleaved(contenders, args.repeats), pixels)

    print("\n== two threads vs one")
    for name in ("mosaic 4MP", "mosaic 12MP"):
        data = containers[name]
        pixels = images[name].shape[0] * images[name].shape[1]
        times = interleaved({"1 thread": kelp_decoder(data, 1),
                             "2 threads": kelp_decoder(data, 2)}, args.repeats)
        report(name, times, pixels)
        print(f"    speed-up {min(times['1 thread']) / min(times['2 threads']):.2f}x")

    print("\n== peak memory of one decode (child process)")
    results = {}
    for name in ("mosaic 4MP", "mosaic 12MP"):
        for threads in (1, 2):
            grown, raw, size = peak_memory(containers[name], threads, "/tmp/bench_decode.kel2")
            results[f"{name} t{threads}"] = (grown, raw, size)
            print(f"  {name} threads={threads}: peak growth {grown / 1e6:7.1f} MB = "
                  f"{grown / raw:4.2f} x raw ({raw / 1e6:.1f} MB); raw + container "
                  f"{(raw + size) / 1e6:.1f} MB")

    print("\n== 256 x 256 region, one thread")
    region_images = {"4MP": mosaic(2048, 2048, 1)}
    if not args.quick:
        region_images["64MP"] = mosaic(8192, 8192, 1)
    for name, image in region_images.items():
        data = encode(image, preset="Fast")
        cx, cy = image.shape[1] // 2 + 37, image.shape[0] // 2 + 53
        roi = (cx, cy, 256, 256)
        contenders = {"kelp_v2.decode(roi=)": lambda: kelp_v2.decode(data, roi=roi, threads=1)}
        if hasattr(kelp_v2, "_ext"):
            from kelp_v2 import _ext
            parsed = _ext.Container(data)
            target = np.empty((256, 256), dtype=np.uint8)
            contenders["Container.decode_into"] = (
                lambda: parsed.decode_into(target, roi, threads=1))
        report(f"{name} grey {image.shape}, container {len(data)} B",
               interleaved(contenders, args.repeats * 5))
    json.dumps(results)


if __name__ == "__main__":
    main()
