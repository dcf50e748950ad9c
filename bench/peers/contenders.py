"""The codecs under test and their settings: KELP v2 and its peers, each as an encode function,
a decode function and the images it can take. Peers run single-threaded."""
import dataclasses
import io
from typing import Callable, Optional

import imagecodecs
import numpy as np
import zstandard
from PIL import Image as PILImage

import kelp_v2_cpp as kelp

OURS = "KELP v2"
MAX_KELP_EDGE = 65535
MAX_KELP_CHANNELS = 16
KELP_PRESETS = ("Fast", "Balanced", "Extreme")
# Balanced ranks a tile of at most 256 colours (every 8-bit grey tile) as palette and then
# never tries the wavelet; Extreme tries every mode, so both lossy curves are shown.
KELP_LOSSY_PRESETS = ("Balanced", "Extreme")
KELP_QUALITIES = tuple(range(1, 11))
JXL_EFFORTS = (3, 7)
JXL_DISTANCES = (0.1, 0.25, 0.5, 1.0, 2.0, 4.0)
QUICK_JXL_DISTANCES = (0.25, 1.0, 4.0)
# OpenJPEG's lossy rate control aims at a PSNR (dB) measured against the image's own peak,
# so 16-bit images need targets as far above 8-bit ones as their extra 48 dB of range.
J2K_TARGETS = {8: (30, 34, 38, 42, 46, 50), 16: (60, 68, 76, 84, 92, 100)}
QUICK_J2K_TARGETS = {8: (32, 40, 48), 16: (64, 80, 96)}
ZSTD_LEVELS = (3, 9, 19)
PNG_LEVELS = (6, 9)
# --quick keeps every codec with its cheaper settings; the slowest (KELP v2 Extreme lossless,
# JPEG XL effort 7, PNG level 9, zstd level 19) dominate a full run's time.
QUICK_KELP_PRESETS = ("Fast", "Balanced")
QUICK_KELP_QUALITIES = (1, 4, 7, 10)
QUICK_JXL_EFFORTS = (3,)
QUICK_ZSTD_LEVELS = (3, 9)
QUICK_PNG_LEVELS = (6,)


@dataclasses.dataclass(frozen=True)
class Contender:
    codec: str
    setting: str
    lossy: bool
    threads: int
    encode: Callable  # (Image) -> bytes
    decode: Callable  # (bytes, Image) -> array of the image's shape and type
    supports: Callable  # (Image) -> bool
    rd_series: Optional[str] = None  # the rate-distortion line a lossy setting belongs to

    @property
    def key(self):
        return f"{self.codec} | {self.setting} | {self.threads}t"

    def describe(self):
        return {"key": self.key, "codec": self.codec, "setting": self.setting,
                "lossy": self.lossy, "threads": self.threads, "rd_series": self.rd_series}


def shaped(array, image):
    return np.ascontiguousarray(np.asarray(array).reshape(image.pixels.shape))


def any_image(image):
    return True


def eight_bit(*channel_counts):
    return lambda image: image.bit_depth == 8 and image.channels in channel_counts


def up_to_four_channels(image):
    return image.channels <= 4


# ---- KELP v2 ---------------------------------------------------------------------------------

def kelp_contender(setting, preset, lossless, quality, threads, tile_size, rd_series=None):
    synchronous = threads == 1

    def encode(image):
        data, _ = kelp.encode_image(image.pixels, image.width, image.height, image.channels,
                                    image.bit_depth, quality, lossless, preset, "auto", tile_size,
                                    threads=threads, synchronous=synchronous)
        return data

    def decode(data, image):
        out = kelp.decode_image(data, threads=threads, synchronous=synchronous)
        return shaped(np.frombuffer(out["pixels"], image.pixels.dtype), image)

    def supports(image):
        return (image.width <= MAX_KELP_EDGE and image.height <= MAX_KELP_EDGE
                and image.channels <= MAX_KELP_CHANNELS)

    return Contender(OURS, setting, not lossless, threads, encode, decode, supports, rd_series)


def kelp_contenders(tile_size, quick):
    rows = []
    for threads in (1, 2):
        for preset in QUICK_KELP_PRESETS if quick else KELP_PRESETS:
            rows.append(kelp_contender(f"{preset} lossless", preset, True, 10, threads, tile_size))
    for preset in KELP_LOSSY_PRESETS:
        series = f"{OURS} lossy ({preset})"
        for quality in QUICK_KELP_QUALITIES if quick else KELP_QUALITIES:
            rows.append(kelp_contender(f"{preset} lossy q{quality}", preset, False, quality, 1,
                                       tile_size, series))
    rows.append(kelp_contender("Balanced lossy q7", "Balanced", False, 7, 2, tile_size))
    return rows


# ---- Pillow: PNG and WebP ----------------------------------------------------------------------

def pillow_mode(image):
    if image.bit_depth == 16:
        return "I;16" if image.channels == 1 else None
    return {1: "L", 2: "LA", 3: "RGB", 4: "RGBA"}.get(image.channels)


def as_rgb(image):
    """WebP and QOI have no grey mode: a grey image goes in as RGB and comes back as channel 0."""
    return np.repeat(image.pixels, 3, axis=2) if image.channels == 1 else image.pixels


def pillow_save(array, fmt, **options):
    buffer = io.BytesIO()
    PILImage.fromarray(array[:, :, 0] if array.shape[2] == 1 else array).save(buffer, fmt,
                                                                               **options)
    return buffer.getvalue()


def png_contender(level):
    def encode(image):
        return pillow_save(image.pixels, "PNG", compress_level=level)

    def decode(data, image):
        return shaped(np.asarray(PILImage.open(io.BytesIO(data))).astype(image.pixels.dtype),
                      image)

    return Contender("PNG (Pillow)", f"level {level}", False, 1, encode, decode,
                     lambda image: pillow_mode(image) is not None)


def webp_lossless_contender():
    def encode(image):
        return pillow_save(as_rgb(image), "WEBP", lossless=True, exact=True)

    def decode(data, image):
        # libwebp drops an alpha channel that is opaque everywhere; it comes back as 255.
        mode = "RGBA" if image.channels == 4 else "RGB"
        rgb = np.asarray(PILImage.open(io.BytesIO(data)).convert(mode))
        return shaped(rgb[:, :, :1] if image.channels == 1 else rgb, image)

    return Contender("WebP (Pillow)", "lossless, method 4", False, 1, encode, decode,
                     eight_bit(1, 3, 4))


# ---- imagecodecs: JPEG 2000, JPEG XL, QOI -----------------------------------------------------

def imagecodecs_contender(codec, name, setting, lossy, supports, rd_series=None, **options):
    """`name` picks imagecodecs' `{name}_encode` and `{name}_decode`, run on one thread."""
    encoder = getattr(imagecodecs, f"{name}_encode")
    decoder = getattr(imagecodecs, f"{name}_decode")

    def encode(image):
        return encoder(image.pixels, numthreads=1, **options)

    def decode(data, image):
        return shaped(decoder(data, numthreads=1), image)

    return Contender(codec, setting, lossy, 1, encode, decode, supports, rd_series)


def j2k_contenders(quick):
    codec = "JPEG 2000 (OpenJPEG)"
    rows = [imagecodecs_contender(codec, "jpeg2k", "lossless", False, up_to_four_channels,
                                  reversible=True)]
    targets = QUICK_J2K_TARGETS if quick else J2K_TARGETS
    for depth, levels in targets.items():
        for level in levels:
            rows.append(imagecodecs_contender(
                codec, "jpeg2k", f"lossy, target {level} dB", True,
                lambda image, depth=depth: up_to_four_channels(image) and image.bit_depth == depth,
                "JPEG 2000 lossy", level=level, reversible=False))
    return rows


def jxl_contenders(quick):
    codec = "JPEG XL (libjxl)"
    efforts = QUICK_JXL_EFFORTS if quick else JXL_EFFORTS
    rows = [imagecodecs_contender(codec, "jpegxl", f"lossless, effort {effort}", False,
                                  up_to_four_channels, lossless=True, effort=effort)
            for effort in efforts]
    for effort in efforts:
        for distance in QUICK_JXL_DISTANCES if quick else JXL_DISTANCES:
            rows.append(imagecodecs_contender(
                codec, "jpegxl", f"lossy, effort {effort}, distance {distance:g}", True,
                up_to_four_channels, f"JPEG XL lossy, effort {effort}", distance=distance,
                effort=effort))
    return rows


def qoi_contender():
    def encode(image):
        return imagecodecs.qoi_encode(np.ascontiguousarray(as_rgb(image)))

    def decode(data, image):
        rgb = imagecodecs.qoi_decode(data)
        return shaped(rgb[:, :, :1] if image.channels == 1 else rgb, image)

    return Contender("QOI (imagecodecs)", "lossless", False, 1, encode, decode,
                     eight_bit(1, 3, 4))


# ---- zstd of the raw samples: the no-modelling baseline ----------------------------------------

def zstd_contender(level):
    compressor = zstandard.ZstdCompressor(level=level)
    decompressor = zstandard.ZstdDecompressor()

    def encode(image):
        return compressor.compress(image.pixels)

    def decode(data, image):
        return shaped(np.frombuffer(decompressor.decompress(data), image.pixels.dtype), image)

    return Contender("zstd of raw samples", f"level {level}", False, 1, encode, decode, any_image)


def all_contenders(tile_size, quick=False):
    return (kelp_contenders(tile_size, quick)
            + [png_contender(level) for level in (QUICK_PNG_LEVELS if quick else PNG_LEVELS)]
            + [webp_lossless_contender()]
            + j2k_contenders(quick)
            + jxl_contenders(quick)
            + [qoi_contender()]
            + [zstd_contender(level) for level in (QUICK_ZSTD_LEVELS if quick else ZSTD_LEVELS)])
