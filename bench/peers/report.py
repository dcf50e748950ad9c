"""Aggregates per image class and the Markdown and JSON reports."""
import dataclasses
import math
import os
import platform

import imagecodecs
import numpy as np
import PIL
import zstandard
from PIL import features

import kelp_v2_cpp as kelp

from .corpus import CLASSES

MB = 1e6  # throughput is in MB/s of raw samples, 1 MB = 10^6 bytes
MIB = 1 << 20
TABLE_COLUMNS = ("Codec", "Setting", "Thr", "bpp", "Ratio", "Enc MB/s", "Dec MB/s", "PSNR dB",
                 "Enc peak MiB", "Dec peak MiB")


def sample_peak(image):
    return float((1 << image.bit_depth) - 1)


def summarise(contender, pairs):
    """One table row over (image, outcome) pairs: size and time totals, pooled error."""
    raw = sum(image.raw_bytes for image, _ in pairs)
    pixels = sum(image.pixel_count for image, _ in pairs)
    compressed = sum(outcome.compressed_bytes for _, outcome in pairs)
    samples = sum(image.pixels.size for image, _ in pairs)
    # Errors pooled as a share of each image's peak, so one PSNR covers the whole class.
    relative = sum(outcome.mse / sample_peak(image) ** 2 * image.pixels.size
                   for image, outcome in pairs) / samples
    encode_peaks = [o.encode_peak_bytes for _, o in pairs if o.encode_peak_bytes is not None]
    decode_peaks = [o.decode_peak_bytes for _, o in pairs if o.decode_peak_bytes is not None]
    return {
        **contender.describe(),
        "images": len(pairs),
        "bpp": 8.0 * compressed / pixels,
        "ratio": raw / compressed,
        "encode_mb_s": raw / sum(o.encode_median for _, o in pairs) / MB,
        "decode_mb_s": raw / sum(o.decode_median for _, o in pairs) / MB,
        "psnr": math.inf if relative == 0 else -10.0 * math.log10(relative),
        "encode_peak_bytes": max(encode_peaks) if encode_peaks else None,
        "decode_peak_bytes": max(decode_peaks) if decode_peaks else None,
    }


def aggregate(images, contenders, outcomes):
    """{class: {"images": n, "rows": [...]}} over the images each contender handled."""
    found = {(o.image, o.contender): o for o in outcomes if o.ok}
    classes = {}
    for klass in CLASSES:
        members = [image for image in images if image.klass == klass]
        if not members:
            continue
        rows = []
        for contender in contenders:
            pairs = [(image, found[(image.name, contender.key)]) for image in members
                     if (image.name, contender.key) in found]
            if pairs:
                rows.append(summarise(contender, pairs))
        classes[klass] = {"images": len(members),
                          "megapixels": sum(image.pixel_count for image in members) / 1e6,
                          "rows": rows}
    return classes


def per_image(images, contenders, outcomes):
    found = {(o.image, o.contender): o for o in outcomes if o.ok}
    table = {}
    for image in images:
        table[image.name] = [summarise(c, [(image, found[(image.name, c.key)])])
                             for c in contenders if (image.name, c.key) in found]
    return table


# ---- Markdown --------------------------------------------------------------------------------

def plural(count, noun):
    return f"{count} {noun}" + ("" if count == 1 else "s")


def fmt_number(value, digits=2):
    if value is None:
        return "n/a"
    return f"{value:.{digits}f}" if value < 1000 else f"{value:.0f}"


def fmt_psnr(row):
    if not row["lossy"] or math.isinf(row["psnr"]):
        return "exact"
    return f"{row['psnr']:.2f}"


def fmt_mib(value):
    return "n/a" if value is None else f"{value / MIB:.1f}"


def markdown_table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return "\n".join(lines)


def result_cells(row):
    return [row["codec"], row["setting"], row["threads"], fmt_number(row["bpp"], 3),
            fmt_number(row["ratio"]), fmt_number(row["encode_mb_s"], 1),
            fmt_number(row["decode_mb_s"], 1), fmt_psnr(row),
            fmt_mib(row["encode_peak_bytes"]), fmt_mib(row["decode_peak_bytes"])]


def corpus_table(images):
    rows = [[image.name, image.klass, f"{image.width} x {image.height}", image.channels,
             image.bit_depth, f"{image.raw_bytes / 1024:.0f}", image.source] for image in images]
    return markdown_table(("Image", "Class", "Size", "Channels", "Bits", "Raw KiB", "Source"),
                          rows)


def class_section(klass, summary):
    rows = []
    for row in summary["rows"]:
        cells = result_cells(row)
        if row["images"] != summary["images"]:
            cells[1] += f" ({row['images']} of {plural(summary['images'], 'image')})"
        rows.append(cells)
    title = (f"### {klass}: {plural(summary['images'], 'image')}, "
             f"{summary['megapixels']:.2f} megapixels")
    return title + "\n\n" + markdown_table(TABLE_COLUMNS, rows)


def bpp_matrix(images, contenders, table):
    header = ["Codec, setting, threads"] + [image.name for image in images]
    by_key = {name: {row["key"]: row for row in rows} for name, rows in table.items()}
    rows = []
    for contender in contenders:
        cells = [f"{contender.codec}, {contender.setting}, {contender.threads}t"]
        for image in images:
            row = by_key[image.name].get(contender.key)
            cells.append("-" if row is None else fmt_number(row["bpp"], 3))
        rows.append(cells)
    return markdown_table(header, rows)


def roi_section(roi):
    image = roi["image"]
    origins = list(roi["origins"])
    side = roi["region"]
    header = ["Case", "Size MiB", "Full decode ms"]
    header += [f"{side}x{side} {where} ms" for where in origins]
    header += [f"Speed-up {where}" for where in origins]
    header.append("Note")
    rows = []
    for row in roi["rows"]:
        full, regions = row["full_seconds"], row["region_seconds"]
        cells = [row["case"], f"{row['compressed_bytes'] / MIB:.1f}", f"{full * 1e3:.1f}"]
        cells += [f"{regions[where] * 1e3:.2f}" for where in origins]
        cells += [f"{full / regions[where]:.1f}x" for where in origins]
        cells.append(row["note"])
        rows.append(cells)
    origin_text = ", ".join(f"{where} at (x, y) = {xy}" for where, xy in roi["origins"].items())
    return (f"Image: {image['name']}, {image['width']} x {image['height']}, "
            f"{image['channels']} channel(s), {image['bit_depth']}-bit. Regions: {origin_text}. "
            "Single-threaded decodes, median of the timed runs.\n\n"
            + markdown_table(header, rows))


def failures_section(outcomes):
    failed = [o for o in outcomes if not o.ok]
    if not failed:
        return "None: every lossless round trip was exact and every contender ran."
    return markdown_table(("Image", "Contender", "Error"),
                          [[o.image, o.contender, o.error] for o in failed])


def environment(started, finished, load_before, load_after, argv, repeats, tile_size):
    info = kelp.runtime_info()
    return {
        "date_utc": started,
        "finished_utc": finished,
        "command": " ".join(argv),
        "repeats": repeats,
        "tile_size": tile_size,
        "cpu": cpu_model(),
        "cores": os.cpu_count(),
        "memory_gib": memory_gib(),
        "platform": platform.platform(),
        "python": platform.python_version(),
        "load_average_before": load_before,
        "load_average_after": load_after,
        "kelp": {key: info[key] for key in ("codec_version", "simd", "zstandard_version")},
        "pillow": PIL.__version__,
        "pillow_libs": {lib: features.version(lib) for lib in ("zlib", "webp")},
        "imagecodecs": imagecodecs.__version__,
        "imagecodecs_libs": [imagecodecs.jpeg2k_version(), imagecodecs.jpegxl_version(),
                             imagecodecs.qoi_version()],
        "zstandard": f"{zstandard.__version__} "
                     f"(libzstd {'.'.join(map(str, zstandard.ZSTD_VERSION))})",
        "numpy": np.__version__,
    }


def cpu_model():
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def memory_gib():
    try:
        with open("/proc/meminfo") as meminfo:
            return round(int(meminfo.readline().split()[1]) / (1 << 20), 1)
    except (OSError, ValueError, IndexError):
        return None


def environment_text(env):
    kelp_info = env["kelp"]
    load = lambda values: ", ".join(f"{v:.2f}" for v in values)
    return "\n".join([
        f"- Date: {env['date_utc']} (UTC), run finished {env['finished_utc']}",
        f"- Machine: {env['cpu']}, {env['cores']} cores, {env['memory_gib']} GiB, "
        f"{env['platform']}, Python {env['python']}",
        f"- Load average before / after (1, 5, 15 min): {load(env['load_average_before'])} / "
        f"{load(env['load_average_after'])}",
        f"- KELP v2 {kelp_info['codec_version']} ({kelp_info['simd']} kernels, libzstd "
        f"{kelp_info['zstandard_version']}), tile size {env['tile_size']}; Pillow "
        f"{env['pillow']} (zlib {env['pillow_libs']['zlib']}, libwebp "
        f"{env['pillow_libs']['webp']}); imagecodecs {env['imagecodecs']} "
        f"({', '.join(env['imagecodecs_libs'])}); zstandard {env['zstandard']}",
        f"- Command: `{env['command']}`; median of {env['repeats']} timed runs after one "
        f"warm-up, contenders interleaved round by round; {env['seconds']:.0f} s in all",
    ])


NOTES = """Notes: bpp = bits per pixel of the compressed file; ratio = raw bytes / compressed bytes;
MB/s = raw sample bytes (10^6) per second, median of the timed runs, one thread unless the Thr
column says otherwise. Class rows total the bytes and times over the class's images; PSNR pools
the squared error of all the class's samples (relative to each image's peak). Peak MiB = growth of
the process's resident set during the warm-up call (Linux VmHWM), output included. Grey images go
to WebP and QOI as RGB, which have no grey mode; bpp still counts per image pixel. A setting that
could not take every image of a class says how many it took."""


def markdown(env, images, contenders, outcomes, classes, table, roi):
    parts = ["# KELP v2 against peer codecs", environment_text(env), "## Corpus",
             corpus_table(images), "## Results per image class", NOTES]
    parts += [class_section(klass, summary) for klass, summary in classes.items()]
    if roi is not None:
        parts += ["## Region-of-interest decoding", roi_section(roi)]
    parts += ["## Bits per pixel per image", bpp_matrix(images, contenders, table),
              "## Failures and refusals", failures_section(outcomes),
              "## Every image in detail"]
    for image in images:
        rows = [result_cells(row) for row in table[image.name]]
        parts += [f"### {image.name} ({image.klass}, {image.width} x {image.height} x "
                  f"{image.channels}, {image.bit_depth}-bit)", markdown_table(TABLE_COLUMNS, rows)]
    return "\n\n".join(parts) + "\n"


def json_ready(value):
    """inf is not JSON: write it as the string "inf"."""
    if isinstance(value, float) and math.isinf(value):
        return "inf"
    if isinstance(value, dict):
        return {str(k): json_ready(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [json_ready(v) for v in value]
    return value


def raw_numbers(env, images, contenders, outcomes, classes, table, roi):
    return json_ready({
        "environment": env,
        "images": [image.describe() for image in images],
        "contenders": [contender.describe() for contender in contenders],
        "outcomes": [dataclasses.asdict(outcome) for outcome in outcomes],
        "classes": classes,
        "per_image": table,
        "roi": roi,
    })
