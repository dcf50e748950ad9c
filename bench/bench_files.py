"""Whole-file work: `kelp2 info` and `kelp2 verify` of a large file, `kelp_v2.write` from a
memmap, and the peak memory of `kelp_v2.encode`, each against the way it was done before.

Usage: python bench/bench_files.py [--gigabytes G] [--repeats N] [--folder DIR]

Every measurement runs in its own interpreter, so that its peak resident memory (VmHWM of
the child, over its level before the work) is its own; before and after alternate within each repeat (the machine is shared),
and the table gives the best time and the largest peak of the repeats.

- info, before: the file read whole, then `kelp_v2.info(bytes)` (what kelp2 info did);
  after: `kelp_v2._info.info_file(path)` (header, index and last bytes only).
- verify, before: the file read whole, then `kelp_v2.verify(bytes)`; after:
  `kelp_v2._info.verify_file(path)` (streamed in 16 MiB pieces).
- write: `kelp_v2.write(path, memmap)`, before with each band read in line (as it was),
  after with the next band read on a helper thread during the encode; CPU = process CPU
  time / wall time (2.0 = both cores busy all along).
- encode: peak memory over the image itself, before with one native encode of the whole
  image, after with the band-by-band assembly; both give the same bytes (checked).
"""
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
import json, os, sys, time
import numpy as np
import kelp_v2
from kelp_v2 import _info, _writer
task, path, variant = sys.argv[1:4]
extra = json.loads(sys.argv[4]) if len(sys.argv) > 4 else {}
def high_water_kib():
    # The process's peak resident set so far (VmHWM), in KiB.
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0
base = high_water_kib()
result = {}
if task == "info":
    start = time.perf_counter()
    if variant == "before":
        summary = kelp_v2.info(open(path, "rb").read())
    else:
        summary = _info.info_file(path)
    result["seconds"] = time.perf_counter() - start
    result["tiles"] = summary.tiles
elif task == "verify":
    start = time.perf_counter()
    if variant == "before":
        summary = kelp_v2.verify(open(path, "rb").read())
    else:
        summary = _info.verify_file(path)
    result["seconds"] = time.perf_counter() - start
    result["integrity"] = summary.integrity
elif task == "write":
    image = np.load(path, mmap_mode="r")
    if variant == "before":
        def serial(image, height, rows):
            for top in range(0, height, rows):
                yield top, np.asarray(image[top:min(top + rows, height)])
        _writer._bands = serial
    out = extra["out"]
    cpu = time.process_time()
    start = time.perf_counter()
    length = kelp_v2.write(out, image, preset=extra.get("preset", "Balanced"))
    result["seconds"] = time.perf_counter() - start
    result["cpu"] = (time.process_time() - cpu) / result["seconds"]
    result["mb_per_s"] = image.nbytes / result["seconds"] / 1e6
    result["bytes"] = length
elif task == "encode":
    image = np.load(path)
    base = high_water_kib()  # the image counted out
    if variant == "before":
        _writer.ENCODE_IN_BANDS_ABOVE = 1 << 62
    start = time.perf_counter()
    data = kelp_v2.encode(image)
    result["seconds"] = time.perf_counter() - start
    result["container"] = len(data)
    import zlib
    result["crc"] = zlib.crc32(data)
result["peak_mb"] = (high_water_kib() - base) / 1024
print(json.dumps(result))
"""


def child(*args: str) -> dict:
    run = subprocess.run([sys.executable, "-c", CHILD, *args], capture_output=True, text=True)
    if run.returncode != 0:
        raise SystemExit(run.stderr)
    return json.loads(run.stdout.strip().splitlines()[-1])


def photo_like(height: int, width: int, seed: int = 0) -> np.ndarray:
    """A smooth colour field with fine noise: compresses like a photograph, not like noise."""
    rng = np.random.default_rng(seed)
    y = np.linspace(0, 6, height, dtype=np.float32)[:, None]
    x = np.linspace(0, 9, width, dtype=np.float32)[None, :]
    channels = [np.sin(x * (1 + c) + y * (2 - c)) * 90 + 128 for c in range(3)]
    image = np.stack(channels, axis=-1)
    image += rng.normal(0, 6, image.shape).astype(np.float32)
    return np.clip(image, 0, 255).astype(np.uint8)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--gigabytes", type=float, default=1.0)
    parser.add_argument("--write-megabytes", type=int, default=400)
    parser.add_argument("--write-preset", default="Balanced")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--parts", default="info,write,encode",
                        help="comma-separated: info (info and verify), write, encode")
    parser.add_argument("--folder", type=Path, default=Path(tempfile.gettempdir()) / "kelp-bench")
    args = parser.parse_args()
    args.folder.mkdir(parents=True, exist_ok=True)

    parts = set(args.parts.split(","))
    rows = []
    if "info" in parts:
        rows += bench_info(args)
    if "write" in parts:
        rows += bench_write(args)
    if "encode" in parts:
        rows += bench_encode(args)
    print("| work | variant | time | peak memory | notes |")
    print("|---|---|---|---|---|")
    for row in rows:
        print("| " + " | ".join(row) + " |")


def bench_info(args: argparse.Namespace) -> list[tuple[str, ...]]:
    import kelp_v2

    rows = []
    # A large file: raw tiles of a photo-like image, written band by band from a memmap.
    side = int((args.gigabytes * 1e9 / 3) ** 0.5)
    big = args.folder / f"big-{side}.kel2"
    if not big.exists():
        source = np.lib.format.open_memmap(args.folder / "big.npy", mode="w+", dtype=np.uint8,
                                           shape=(side, side, 3))
        band = photo_like(1024, side)
        for top in range(0, side, 1024):
            source[top:top + 1024] = band[:min(1024, side - top)]
        source.flush()
        kelp_v2.write(big, source, codec="raw", preset="Fast")
        del source
        os.unlink(args.folder / "big.npy")
    size = big.stat().st_size
    for task in ("info", "verify"):
        results = {"before": [], "after": []}
        for _ in range(args.repeats):
            for variant in ("before", "after"):
                results[variant].append(child(task, str(big), variant))
        for variant, runs in results.items():
            rows.append((f"kelp2 {task} ({size / 1e9:.2f} GB, {side} x {side} RGB)", variant,
                         f"{min(r['seconds'] for r in runs):.3f} s",
                         f"{max(r['peak_mb'] for r in runs):,.0f} MB", ""))
    return rows


def bench_write(args: argparse.Namespace) -> list[tuple[str, ...]]:
    rows = []
    wside = int((args.write_megabytes * 1e6 / 3) ** 0.5)
    source_path = args.folder / f"write-{wside}.npy"
    if not source_path.exists():
        # Made band by band: a photo-like field of this size would not fit in memory whole.
        source = np.lib.format.open_memmap(source_path, mode="w+", dtype=np.uint8,
                                           shape=(wside, wside, 3))
        for top in range(0, wside, 512):
            band = photo_like(min(512, wside - top), wside, seed=top)
            source[top:top + len(band)] = band
        source.flush()
        del source
    results = {"before": [], "after": []}
    for _ in range(args.repeats):
        for variant in ("before", "after"):
            out = args.folder / f"write-{variant}.kel2"
            results[variant].append(child("write", str(source_path), variant,
                                          json.dumps({"out": str(out),
                                                      "preset": args.write_preset})))
    same = (args.folder / "write-before.kel2").read_bytes() == \
        (args.folder / "write-after.kel2").read_bytes()
    for variant, runs in results.items():
        best = min(runs, key=lambda r: r["seconds"])
        rows.append((f"kelp_v2.write from a memmap ({wside * wside * 3 / 1e6:.0f} MB, "
                     f"{args.write_preset})",
                     variant, f"{best['seconds']:.2f} s, {best['mb_per_s']:.1f} MB/s",
                     f"{max(r['peak_mb'] for r in runs):,.0f} MB",
                     f"CPU {best['cpu']:.2f} cores" + ("" if variant == "before"
                                                       else f"; same bytes: {same}")))
    return rows


def bench_encode(args: argparse.Namespace) -> list[tuple[str, ...]]:
    rows = []
    # encode peak memory on a 28 MP photo-like image
    photo_path = args.folder / "photo-28mp.npy"
    if not photo_path.exists():
        np.save(photo_path, photo_like(4480, 6250, seed=2))
    image_mb = 4480 * 6250 * 3 / 2**20
    results = {"before": [], "after": []}
    for _ in range(args.repeats):
        for variant in ("before", "after"):
            results[variant].append(child("encode", str(photo_path), variant))
    same = len({r["crc"] for runs in results.values() for r in runs}) == 1
    for variant, runs in results.items():
        best = min(runs, key=lambda r: r["seconds"])
        container_mb = best["container"] / 2**20
        rows.append((f"kelp_v2.encode, 28 MP photo-like ({image_mb:.0f} MiB of samples)",
                     variant, f"{best['seconds']:.2f} s",
                     f"{max(r['peak_mb'] for r in runs):,.0f} MB over the image",
                     f"container {container_mb:.0f} MiB" + ("" if variant == "before"
                                                            else f"; same bytes: {same}")))
    return rows


if __name__ == "__main__":
    main()
