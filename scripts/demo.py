"""KELP v2 demo: encodes and decodes a generated photo-like image (and any PPM/PGM files
given on the command line) losslessly and lossily with every preset, and prints one table."""
import argparse
import sys
import time

import numpy as np

import kelp_v2_cpp as kelp


def photo_like(width, height, seed=2026):
    """Smooth gradients, film-grain noise, soft blobs and a flat few-colour panel."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width].astype(np.float64)
    base = np.stack(
        [
            120 + 90 * np.sin(x / 97.0) * np.cos(y / 131.0),
            110 + 80 * np.cos((x + y) / 150.0),
            100 + 70 * np.sin(y / 61.0 + x / 300.0),
        ],
        axis=-1,
    )
    for _ in range(6):
        cx, cy, r = rng.uniform(0, width), rng.uniform(0, height), rng.uniform(20, 90)
        blob = np.exp(-((x - cx) ** 2 + (y - cy) ** 2) / (2 * r * r))
        base += blob[..., None] * rng.uniform(-60, 60, size=3)
    base += rng.normal(0, 3.0, size=base.shape)
    img = np.clip(base, 0, 255)
    # A few-colour panel, like a logo or a screenshot region.
    py0, px0 = height // 8, width // 8
    panel = img[py0 : py0 + height // 4, px0 : px0 + width // 3]
    palette = np.array([[250, 250, 250], [30, 30, 30], [200, 40, 40], [40, 90, 200]])
    stripes = ((np.arange(panel.shape[1])[None, :] // 9 + np.arange(panel.shape[0])[:, None] // 13) % 4)
    panel[...] = palette[stripes]
    rgb8 = img.astype(np.uint8)
    grey16 = (img.mean(axis=-1) * 257.0 + rng.normal(0, 40, size=(height, width)))
    grey16 = np.clip(grey16, 0, 65535).astype(np.uint16)
    return rgb8, grey16


def read_pnm(path):
    """Binary PGM (P5) or PPM (P6), 8 or 16 bits; 16-bit samples become little-endian."""
    with open(path, "rb") as f:
        data = f.read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos : pos + 1].isspace():
            pos += 1
        if data[pos : pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        end = pos
        while not data[end : end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    pos += 1
    magic, width, height, maxval = fields[0], int(fields[1]), int(fields[2]), int(fields[3])
    if magic not in (b"P5", b"P6"):
        raise ValueError(f"{path}: only binary PGM/PPM (P5/P6) is supported")
    channels = 1 if magic == b"P5" else 3
    dtype = np.dtype(">u2") if maxval > 255 else np.dtype(np.uint8)
    count = width * height * channels
    samples = np.frombuffer(data, dtype=dtype, count=count, offset=pos)
    samples = samples.astype(np.uint16 if maxval > 255 else np.uint8).reshape(height, width, channels)
    return samples


def describe(array):
    height, width = array.shape[:2]
    channels = 1 if array.ndim == 2 else array.shape[2]
    depth = 8 if array.dtype == np.uint8 else 16
    return width, height, channels, depth


def run(name, array, tile_size, repeats):
    width, height, channels, depth = describe(array)
    pixels = np.ascontiguousarray(array)
    raw_bytes = pixels.nbytes
    rows = []
    settings = [("lossless", True, 8)] + [(f"lossy q{q}", False, q) for q in (3, 6, 9)]
    for preset in ("Fast", "Balanced", "Extreme"):
        for label, lossless, quality in settings:
            best_enc = best_dec = float("inf")
            for _ in range(repeats):
                t0 = time.perf_counter()
                data, stats = kelp.encode_image(pixels, width, height, channels, depth, quality,
                                                lossless, preset, "auto", tile_size)
                t1 = time.perf_counter()
                out = kelp.decode_image(data)
                t2 = time.perf_counter()
                best_enc, best_dec = min(best_enc, t1 - t0), min(best_dec, t2 - t1)
            cmp = kelp.compare_images(pixels, out["pixels"], width, height, channels, depth)
            if lossless and out["pixels"] != pixels.tobytes():
                raise SystemExit(f"{name}: lossless round trip is not exact")
            psnr = "exact" if cmp["maximum_error"] == 0 else f"{cmp['psnr']:.2f}"
            modes = "/".join(str(stats[key]) for key in ("raw", "predictive", "palette", "wavelet"))
            rows.append(
                (name, preset, label, len(data), 8.0 * len(data) / (width * height),
                 raw_bytes / len(data), psnr, raw_bytes / best_enc / 1e6, raw_bytes / best_dec / 1e6,
                 modes)
            )
    return rows


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("files", nargs="*", help="PPM/PGM images to add to the demo")
    parser.add_argument("--size", default="768x512", help="generated image size, WxH")
    parser.add_argument("--tile-size", type=int, default=128)
    parser.add_argument("--repeats", type=int, default=1)
    args = parser.parse_args(argv)

    width, height = (int(v) for v in args.size.lower().split("x"))
    rgb8, grey16 = photo_like(width, height)
    images = [("generated rgb8", rgb8), ("generated grey16", grey16)]
    for path in args.files:
        images.append((path, read_pnm(path)))

    info = kelp.runtime_info()
    print(f"{kelp.__doc__}: codec {info['codec_version']}, {info['simd']} kernels, "
          f"{info['hardware_threads']} hardware threads, zstd {info['zstandard_version']}")
    header = ("image", "preset", "mode", "bytes", "bpp", "ratio", "PSNR dB", "enc MB/s",
              "dec MB/s", "raw/pred/pal/wav")
    rows = []
    for name, array in images:
        w, h, c, d = describe(array)
        print(f"  {name}: {w}x{h}, {c} channel(s), {d}-bit", file=sys.stderr)
        rows.extend(run(name, array, args.tile_size, args.repeats))
    widths = [max(len(header[i]), *(len(fmt(row[i])) for row in rows)) for i in range(len(header))]
    print("  ".join(h.rjust(w) if i >= 3 else h.ljust(w) for i, (h, w) in enumerate(zip(header, widths))))
    for row in rows:
        print("  ".join(fmt(v).rjust(w) if i >= 3 else fmt(v).ljust(w)
                        for i, (v, w) in enumerate(zip(row, widths))))


def fmt(value):
    if isinstance(value, float):
        return f"{value:.2f}"
    return str(value)


if __name__ == "__main__":
    main()
