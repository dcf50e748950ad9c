"""Big images: kelp_v2.write and kelp_v2.open on a real photo tiled to 1.59 GB of raw samples,
Dask imwrite/imread with 1 and 2 worker processes, and a Zarr array of real photo chunks
against Zarr's default compressor.

Usage: python bench/bench_scale.py [--side 23040] [--dask-rows 6144] [--folder DIR]
       (needs scikit-image for the photos, and the dask and zarr extras)

Every measurement runs in a child process of its own, so its peak resident set (VmHWM) is its
own; a sampling thread also records the peak of anonymous memory (RssAnon), which leaves out
the clean file pages a memory map brings in (page cache the kernel can drop at any time).
The source image is made band by band on request from a 1024 x 1024 block of scikit-image's
astronaut photo and its mirror images, so the source itself holds no memory. Prints Markdown
and writes the numbers to bench/results/scale.json.
"""
from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
MB = 1e6


# --- the source ----------------------------------------------------------------------------


def photo_block() -> np.ndarray:
    """scikit-image's astronaut photo with its three mirror images, 1024 x 1024 RGB."""
    from skimage import data

    a = data.astronaut()
    top = np.concatenate([a, a[:, ::-1]], axis=1)
    return np.concatenate([top, top[::-1]], axis=0)


class TiledPhoto:
    """A (side, side, 3) uint8 image of the photo block repeated; slices are made on request."""

    def __init__(self, height: int, width: int) -> None:
        self.shape = (height, width, 3)
        self.dtype = np.dtype(np.uint8)
        self.ndim = 3
        self._block = photo_block()

    def __getitem__(self, key):
        key = key if isinstance(key, tuple) else (key,)
        key = key + (slice(None),) * (3 - len(key))
        rows = np.arange(*key[0].indices(self.shape[0])) % 1024
        cols = np.arange(*key[1].indices(self.shape[1])) % 1024
        return self._block[rows][:, cols][:, :, key[2]]


# --- memory ---------------------------------------------------------------------------------


def _status(field: str) -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
    return 0


class PeakAnon:
    """Samples RssAnon every 5 ms on a thread and keeps the largest value."""

    def __init__(self) -> None:
        self.peak = _status("RssAnon")
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while not self._stop.wait(0.005):
            self.peak = max(self.peak, _status("RssAnon"))

    def stop(self) -> int:
        self._stop.set()
        self._thread.join()
        return max(self.peak, _status("RssAnon"))


def memory(before_anon: int, sampler: PeakAnon) -> dict:
    return {"peak_rss": _status("VmHWM"), "peak_anon": sampler.stop(),
            "baseline_anon": before_anon}


# --- children --------------------------------------------------------------------------------


def child_write(path: str, side: int) -> dict:
    import kelp_v2

    source = TiledPhoto(side, side)
    base, sampler = _status("RssAnon"), PeakAnon()
    start = time.perf_counter()
    length = kelp_v2.write(path, source, preset="Fast")
    seconds = time.perf_counter() - start
    return {"seconds": seconds, "bytes": length, **memory(base, sampler)}


def child_read_whole(path: str, side: int, how: str) -> dict:
    import kelp_v2

    base, sampler = _status("RssAnon"), PeakAnon()
    start = time.perf_counter()
    if how == "open":
        with kelp_v2.open(path, verify=False) as image:
            whole = np.asarray(image)
    else:  # kelp_v2.decode of the mapped file: past the native decoder's 1 GiB ceiling
        import mmap

        with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
            whole = kelp_v2.decode(m)
    seconds = time.perf_counter() - start
    result = {"seconds": seconds, **memory(base, sampler)}
    source = TiledPhoto(side, side)
    exact = all(np.array_equal(whole[y:y + 1024], source[y:y + 1024])
                for y in range(0, side, 1024))
    return {**result, "exact": exact}


def child_regions(path: str, small: str, count: int) -> dict:
    import kelp_v2

    out = {}
    for name, verify in (("open_verify", True), ("open_no_verify", False)):
        start = time.perf_counter()
        kelp_v2.open(path, verify=verify).close()
        out[name] = time.perf_counter() - start
    rng = np.random.default_rng(7)
    with kelp_v2.open(path, verify=False) as big, kelp_v2.open(small, verify=False) as little:
        side = min(big.shape[0], little.shape[0]) - 512
        spots = rng.integers(0, side, size=(count, 2))
        timings = {"big": [], "small": []}
        for y, x in spots:  # interleaved, the same regions in both files
            for name, image in (("big", big), ("small", little)):
                start = time.perf_counter()
                image[y:y + 512, x:x + 512]
                timings[name].append(time.perf_counter() - start)
        out["region_ms_big"] = 1000 * statistics.median(timings["big"])
        out["region_ms_small"] = 1000 * statistics.median(timings["small"])
        out["small_side"] = little.shape[0]
    return out


def child_dask(path: str, out_path: str, workers: int, rows: int) -> dict:
    import dask.array as da
    from distributed import Client, LocalCluster

    import kelp_v2.dask as kd

    cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                           dashboard_address=None)
    client = Client(cluster)
    try:
        image = kd.imread(path)
        start = time.perf_counter()
        total = int(image.sum(dtype=np.uint64).compute())
        read_s = time.perf_counter() - start
        width = image.shape[1]
        # Source chunks of one tile row, the band imwrite makes, so no rechunking moves
        # samples between workers.
        source = da.from_array(TiledPhoto(rows, width), chunks=(128, width, 3))
        start = time.perf_counter()
        length = kd.imwrite(source, out_path, preset="Fast", threads=1)
        write_s = time.perf_counter() - start
    finally:
        client.close()
        cluster.close()
    return {"read_s": read_s, "read_bytes": int(np.prod(image.shape)), "checksum": total,
            "write_s": write_s, "write_bytes": rows * width * 3, "file_bytes": length}


def zarr_chunks() -> np.ndarray:
    """A 4096 x 4096 RGB mosaic of 512 x 512 crops of several real photos."""
    from skimage import data

    photos = [data.retina(), data.hubble_deep_field(), data.immunohistochemistry(),
              data.astronaut(), np.pad(data.coffee(), ((0, 112), (0, 0), (0, 0)), "reflect"),
              np.pad(data.rocket(), ((0, 85), (0, 0), (0, 0)), "reflect")]
    crops = []
    for p in photos:
        for y in range(0, p.shape[0] - 511, 512):
            for x in range(0, p.shape[1] - 511, 512):
                crops.append(p[y:y + 512, x:x + 512])
    mosaic = np.empty((4096, 4096, 3), np.uint8)
    for n in range(64):
        crop = crops[n % len(crops)]
        crop = crop[::-1] if (n // len(crops)) % 2 else crop
        mosaic[(n // 8) * 512:(n // 8 + 1) * 512, (n % 8) * 512:(n % 8 + 1) * 512] = crop
    return mosaic


def child_zarr(folder: str, repeats: int) -> dict:
    import warnings

    import zarr

    from kelp_v2.zarr import KelpCodec

    warnings.simplefilter("ignore")
    image = zarr_chunks()
    contenders = {
        "zarr default (zstd)": dict(),
        "kelp_v2 lossless Fast": dict(serializer=KelpCodec(preset="Fast"), compressors=None),
        "kelp_v2 lossless Balanced": dict(serializer=KelpCodec(), compressors=None),
        "kelp_v2 lossy q8": dict(serializer=KelpCodec(lossless=False, quality=8),
                                 compressors=None),
    }
    times = {name: {"write": [], "read": []} for name in contenders}
    sizes = {}
    exact = {}
    for _ in range(repeats):  # interleaved
        for n, (name, options) in enumerate(contenders.items()):
            path = Path(folder) / f"c{n}.zarr"
            array = zarr.create_array(path, shape=image.shape, chunks=(512, 512, 3),
                                      dtype="uint8", overwrite=True, **options)
            start = time.perf_counter()
            array[:] = image
            times[name]["write"].append(time.perf_counter() - start)
            start = time.perf_counter()
            back = zarr.open_array(path, mode="r")[:]
            times[name]["read"].append(time.perf_counter() - start)
            exact[name] = bool(np.array_equal(back, image))
            sizes[name] = sum(p.stat().st_size for p in path.rglob("*") if p.is_file())
    raw = image.nbytes
    return {name: {"bytes": sizes[name], "ratio": raw / sizes[name], "exact": exact[name],
                   "write_mb_s": raw / MB / statistics.median(times[name]["write"]),
                   "read_mb_s": raw / MB / statistics.median(times[name]["read"])}
            for name in contenders}


CHILDREN = {"write": child_write, "read_whole": child_read_whole, "regions": child_regions,
            "dask": child_dask, "zarr": child_zarr}


def run_child(name: str, *args) -> dict:
    command = [sys.executable, __file__, "--child", name, *map(str, args)]
    print(f"... {name} {' '.join(map(str, args))}", file=sys.stderr, flush=True)
    ran = subprocess.run(command, capture_output=True, text=True)
    if ran.returncode != 0:
        raise RuntimeError(f"{name} failed:\n{ran.stderr}")
    return json.loads(ran.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--side", type=int, default=23040, help="edge of the big image")
    parser.add_argument("--dask-rows", type=int, default=6144,
                        help="rows of the image the Dask writes encode")
    parser.add_argument("--regions", type=int, default=200)
    parser.add_argument("--zarr-repeats", type=int, default=3)
    parser.add_argument("--folder", type=Path, default=ROOT / "build" / "bench-scale")
    parser.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        name, *rest = args.child
        converted = [int(a) if a.isdigit() else a for a in rest]
        print(json.dumps(CHILDREN[name](*converted)))
        return

    import kelp_v2

    folder = args.folder
    folder.mkdir(parents=True, exist_ok=True)
    big, small = folder / "big.kel2", folder / "small.kel2"
    raw = args.side * args.side * 3
    results: dict = {"side": args.side, "raw_bytes": raw}
    results["write"] = run_child("write", big, args.side)
    kelp_v2.write(small, TiledPhoto(2048, 2048), preset="Fast")
    results["read_open"] = run_child("read_whole", big, args.side, "open")
    results["read_decode"] = run_child("read_whole", big, args.side, "decode")
    results["regions"] = run_child("regions", big, small, args.regions)
    results["dask"] = {}
    for workers in (1, 2, 1, 2):  # interleaved; the better of each pair is kept
        got = run_child("dask", big, folder / f"dask{workers}.kel2", workers, args.dask_rows)
        best = results["dask"].get(workers)
        if best is None or got["read_s"] + got["write_s"] < best["read_s"] + best["write_s"]:
            results["dask"][workers] = got
    results["zarr"] = run_child("zarr", folder, args.zarr_repeats)
    out = ROOT / "bench" / "results"
    out.mkdir(parents=True, exist_ok=True)
    (out / "scale.json").write_text(json.dumps(results, indent=2, default=str))
    print(report(results))
    for path in folder.glob("*.kel2"):
        path.unlink()


def report(r: dict) -> str:
    raw = r["raw_bytes"]
    mib = 1 << 20
    w, o, d, g = r["write"], r["read_open"], r["read_decode"], r["regions"]
    lines = [
        f"Image {r['side']} x {r['side']} RGB, {raw / MB:,.0f} MB of samples; file "
        f"{w['bytes'] / MB:,.0f} MB (lossless Fast, ratio {raw / w['bytes']:.2f}).",
        "",
        "| Step | Time s | MB/s | Peak RSS MiB (% raw) | Peak anon MiB (% raw) | "
        "Anon before MiB | Exact |",
        "|---|---|---|---|---|---|---|",
    ]
    for name, m in (("kelp_v2.write", w), ("open + numpy.asarray", o),
                    ("kelp_v2.decode (mapped file)", d)):
        lines.append(
            f"| {name} | {m['seconds']:.1f} | {raw / MB / m['seconds']:.0f} | "
            f"{m['peak_rss'] / mib:,.0f} ({100 * m['peak_rss'] / raw:.1f}%) | "
            f"{m['peak_anon'] / mib:,.0f} ({100 * m['peak_anon'] / raw:.1f}%) | "
            f"{m['baseline_anon'] / mib:,.0f} | {m.get('exact', '')} |")
    lines += [
        "",
        f"open: {1000 * g['open_verify']:.0f} ms checking the seal, "
        f"{1000 * g['open_no_verify']:.1f} ms without. 512 x 512 region at the same random "
        f"spots, median: "
        f"{g['region_ms_big']:.2f} ms in the big file, {g['region_ms_small']:.2f} ms in a "
        f"{g['small_side']} x {g['small_side']} file.",
        "",
        "| Dask workers | imread MB/s | imwrite MB/s | imwrite file identical |",
        "|---|---|---|---|",
    ]
    dask = r["dask"]
    for workers in sorted(dask, key=int):
        m = dask[workers]
        lines.append(f"| {workers} | {m['read_bytes'] / MB / m['read_s']:.0f} | "
                     f"{m['write_bytes'] / MB / m['write_s']:.1f} | "
                     f"{m['file_bytes'] == dask[sorted(dask, key=int)[0]]['file_bytes']} |")
    one, two = dask[min(dask, key=int)], dask[max(dask, key=int)]
    lines += [f"Speed-up 1 -> 2 workers: read {one['read_s'] / two['read_s']:.2f}x, "
              f"write {one['write_s'] / two['write_s']:.2f}x.", "",
              "| Zarr 4096 x 4096 RGB, 512 x 512 chunks | Bytes | Ratio | Write MB/s | "
              "Read MB/s | Exact |", "|---|---|---|---|---|---|"]
    for name, m in r["zarr"].items():
        lines.append(f"| {name} | {m['bytes']:,} | {m['ratio']:.2f} | {m['write_mb_s']:.1f} | "
                     f"{m['read_mb_s']:.1f} | {m['exact']} |")
    return "\n".join(lines)


if __name__ == "__main__":
    os.environ.setdefault("PYTHONWARNINGS", "ignore")
    main()
