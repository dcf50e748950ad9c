"""KELP v2's lossy targets against JPEG-LS, JPEG 2000, WebP and JPEG XL on real photos, in one run.

Usage: python bench/bench_lossy_targets.py [--quick] [--repeats N]

- near-lossless: bits per sample of max_error=N against JPEG-LS NEAR=N (N = 1, 2, 4), the bound
  checked on every sample, encode and decode times;
- target PSNR: the PSNR reached by target_psnr (38 and 42 dB on 8-bit photos, 70 and 80 dB on
  16-bit ones), and the bytes at that PSNR against today's quality levels and the peers (their
  sizes interpolated at the same PSNR on log bytes from a sweep of their settings);
- decode speed of each kind of file (the decoder is the same);
- bench/rd_lossy_targets.png: PSNR against bits per pixel, 8-bit photos pooled.
Timed runs of all contenders of an image are interleaved, repeat by repeat (the machine is
shared); medians are reported (of `--repeats` encodes and five times as many decodes). Peers and KELP run single-threaded. Writes
bench/results/lossy_targets.md and .json."""
import argparse
import json
import math
import pathlib
import statistics
import sys
import time

import imagecodecs
import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from peers import corpus, plot  # noqa: E402

import kelp_v2_cpp as kelp  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
PSNR_TARGETS = {8: (38.0, 42.0), 16: (70.0, 80.0)}
SWEEP_PSNR = {8: (30.0, 34.0, 38.0, 42.0, 46.0), 16: (60.0, 70.0, 80.0, 90.0)}
NEAR = (1, 2, 4)
QUALITIES = tuple(range(1, 11))
J2K_LEVELS = {8: (30, 34, 38, 40, 42, 44, 46, 50), 16: (60, 66, 70, 74, 80, 84, 90)}
WEBP_QUALITIES = (30, 50, 70, 80, 90, 95, 100)
JXL_DISTANCES = (0.1, 0.25, 0.5, 1.0, 2.0, 4.0)
TILE = 256
DECODE_RUNS = 5


def images(quick):
    names = ("astronaut", "coffee") if quick else ("astronaut", "coffee", "chelsea", "rocket",
                                                   "camera", "moon")
    out = [corpus.bundled(n, corpus.PHOTO) for n in names]
    deep = corpus.linear_light()
    out.append(deep)
    return out


def kelp_encode(image, **options):
    h, w, c = image.pixels.shape
    lossless = options.pop("lossless", False)
    quality = options.pop("quality", 8)
    data, _ = kelp.encode_image(image.pixels, w, h, c, image.bit_depth, quality, lossless,
                                "Balanced", "auto", TILE, threads=1, **options)
    return data


def kelp_decode(data, image):
    return np.frombuffer(kelp.decode_image(data, threads=1)["pixels"],
                         image.pixels.dtype).reshape(image.pixels.shape)


def squeeze(image):
    return image.pixels[:, :, 0] if image.channels == 1 else image.pixels


def peer(name, **options):
    encoder = getattr(imagecodecs, f"{name}_encode")
    decoder = getattr(imagecodecs, f"{name}_decode")

    def encode(image):
        return encoder(squeeze(image), **options)

    def decode(data, image):
        return np.asarray(decoder(data)).reshape(image.pixels.shape)

    return encode, decode


def errors(image, decoded):
    d = image.pixels.astype(np.float64) - decoded.astype(np.float64)
    sse = float(np.sum(d * d))
    peak = 2.0 ** image.bit_depth - 1
    mse = sse / d.size
    return sse, (math.inf if mse == 0 else 10 * math.log10(peak * peak / mse)), int(np.abs(d).max())


def contenders(image):
    """(series, setting, encode, decode) of every measurement on `image`."""
    depth = image.bit_depth
    rows = []
    for n in NEAR:
        rows.append(("KELP v2 near-lossless", n, lambda im, n=n: kelp_encode(im, max_error=n),
                     kelp_decode))
        rows.append(("JPEG-LS (CharLS) NEAR", n, *peer("jpegls", level=n)))
    for q in QUALITIES:
        rows.append(("KELP v2 quality levels", q, lambda im, q=q: kelp_encode(im, quality=q),
                     kelp_decode))
    for p in sorted(set(SWEEP_PSNR[depth]) | set(PSNR_TARGETS[depth])):
        rows.append(("KELP v2 target PSNR", p, lambda im, p=p: kelp_encode(im, target_psnr=p),
                     kelp_decode))
    if image.channels in (1, 3, 4):
        for level in J2K_LEVELS[depth]:
            rows.append(("JPEG 2000 (OpenJPEG)", level,
                         *peer("jpeg2k", level=level, reversible=False, numthreads=1)))
        for d in JXL_DISTANCES:
            rows.append(("JPEG XL (libjxl, effort 7)", d,
                         *peer("jpegxl", distance=d, effort=7, numthreads=1)))
    if depth == 8 and image.channels in (3, 4):
        for q in WEBP_QUALITIES:
            rows.append(("WebP lossy", q, *peer("webp", level=q, lossless=False)))
    return rows


def measure(image, repeats):
    rows = contenders(image)
    results = []
    for series, setting, encode, decode in rows:
        data = encode(image)
        decoded = decode(data, image)
        sse, psnr, worst = errors(image, decoded)
        results.append({"series": series, "setting": setting, "bytes": len(data), "sse": sse,
                        "psnr": psnr, "max_error": worst, "encode_s": [], "decode_s": [],
                        "data": data})
    for _ in range(repeats):  # interleaved: every contender once per round
        for (series, setting, encode, decode), result in zip(rows, results):
            t = time.perf_counter()
            encode(image)
            result["encode_s"].append(time.perf_counter() - t)
            for _ in range(DECODE_RUNS):  # decodes take milliseconds: more samples
                t = time.perf_counter()
                decode(result["data"], image)
                result["decode_s"].append(time.perf_counter() - t)
    for result in results:
        del result["data"]
        result["encode_s"] = statistics.median(result["encode_s"])
        result["decode_s"] = statistics.median(result["decode_s"])
    return results


def bytes_at(results, series, psnr):
    """Bytes of `series` at `psnr`, interpolated on log bytes between the two settings that
    bracket it; None outside the sweep."""
    points = sorted((r["psnr"], r["bytes"]) for r in results
                    if r["series"] == series and math.isfinite(r["psnr"]))
    for (p0, b0), (p1, b1) in zip(points, points[1:]):
        if p0 <= psnr <= p1 and p1 > p0:
            t = (psnr - p0) / (p1 - p0)
            return math.exp(math.log(b0) + t * (math.log(b1) - math.log(b0)))
    return None


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="two photos and the 16-bit one")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args(argv)
    report = {"images": []}
    lines = ["# Lossy targets", ""]
    near_rows, psnr_rows, speed_rows = [], [], []
    pooled = {}
    for image in images(args.quick):
        print(f"{image.name} {image.width}x{image.height}x{image.channels} "
              f"{image.bit_depth}-bit", file=sys.stderr, flush=True)
        results = measure(image, args.repeats)
        report["images"].append({"image": image.describe(), "results": results})
        samples = image.pixels.size
        label = f"{image.name} ({image.channels}ch {image.bit_depth}-bit)"
        find = {(r["series"], r["setting"]): r for r in results}
        for n in NEAR:
            ours = find[("KELP v2 near-lossless", n)]
            theirs = find[("JPEG-LS (CharLS) NEAR", n)]
            near_rows.append(
                f"| {label} | {n} | {8 * ours['bytes'] / samples:.3f} | "
                f"{8 * theirs['bytes'] / samples:.3f} | {ours['bytes'] / theirs['bytes']:.3f} | "
                f"{ours['max_error']} / {theirs['max_error']} | "
                f"{ours['encode_s'] * 1e3:.0f} / {theirs['encode_s'] * 1e3:.0f} | "
                f"{ours['decode_s'] * 1e3:.0f} / {theirs['decode_s'] * 1e3:.0f} |")
        for target in PSNR_TARGETS[image.bit_depth]:
            ours = find[("KELP v2 target PSNR", target)]
            quality = bytes_at(results, "KELP v2 quality levels", target)
            cells = []
            for series in ("JPEG 2000 (OpenJPEG)", "JPEG XL (libjxl, effort 7)", "WebP lossy"):
                b = bytes_at(results, series, target)
                cells.append("-" if b is None else f"{ours['bytes'] / b:.2f}")
            psnr_rows.append(
                f"| {label} | {target:g} | {ours['psnr']:.3f} | {ours['bytes']:,} | "
                + ("-" if quality is None else f"{quality:,.0f} ({1 - ours['bytes'] / quality:+.1%})")
                + f" | {' | '.join(cells)} | {ours['encode_s']:.2f} |")
        for series, setting in (("KELP v2 quality levels", 8), ("KELP v2 target PSNR",
                                                                  PSNR_TARGETS[image.bit_depth][1]),
                                ("KELP v2 near-lossless", 2)):
            r = find[(series, setting)]
            speed_rows.append(f"| {label} | {series} {setting} | {r['bytes']:,} | "
                              f"{image.raw_bytes / r['decode_s'] / 1e6:.0f} |")
        if image.bit_depth == 8:
            for r in results:
                key = (r["series"], r["setting"])
                entry = pooled.setdefault(key, {"bytes": 0, "sse": 0.0, "samples": 0,
                                                "pixels": 0, "images": 0})
                entry["bytes"] += r["bytes"]
                entry["sse"] += r["sse"]
                entry["samples"] += samples
                entry["pixels"] += image.pixel_count
                entry["images"] += 1
    lines += ["## Near-lossless: bits per sample, max_error=N against JPEG-LS NEAR=N", "",
              "| image | N | KELP bits/sample | JPEG-LS bits/sample | KELP / JPEG-LS | "
              "largest error KELP / JPEG-LS | encode ms KELP / JPEG-LS | "
              "decode ms KELP / JPEG-LS |", "|---|---|---|---|---|---|---|---|", *near_rows, "",
              "## Target PSNR: reached, bytes against quality levels and peers at that PSNR", "",
              "| image | target dB | reached dB | bytes | quality levels' bytes at that PSNR "
              "(saving) | / JPEG 2000 | / JPEG XL | / WebP | encode s |",
              "|---|---|---|---|---|---|---|---|---|", *psnr_rows, "",
              "## Decode speed (same decoder; MB/s of decoded samples, one thread)", "",
              "| image | file | bytes | MB/s |", "|---|---|---|---|", *speed_rows, ""]
    # Pooled rate-distortion plot of the 8-bit photos: one panel, series over settings present
    # on every image.
    count = max(e["images"] for e in pooled.values())
    rows = []
    for (series, setting), e in pooled.items():
        if e["images"] != count:
            continue
        mse = e["sse"] / e["samples"]
        rows.append({"rd_series": series, "bpp": 8 * e["bytes"] / e["pixels"],
                     "psnr": math.inf if mse == 0 else 10 * math.log10(255 ** 2 / mse)})
    plot.write_plot({"8-bit photos": {"rows": rows, "images": count}},
                    HERE / "rd_lossy_targets.png")
    (HERE / "results").mkdir(exist_ok=True)
    (HERE / "results" / "lossy_targets.json").write_text(json.dumps(report, indent=1))
    (HERE / "results" / "lossy_targets.md").write_text("\n".join(lines))
    print("\n".join(lines))


if __name__ == "__main__":
    main()
