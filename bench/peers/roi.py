"""Region-of-interest decoding on a large image made by tiling a photo: the time to decode a
256x256 region against a full decode, for KELP v2 and for JPEG 2000."""
import dataclasses
import statistics
from typing import Callable, Dict

import imagecodecs
import numpy as np

import kelp_v2_cpp as kelp

from .corpus import PHOTO, Image, bundled, interleaved
from .measure import timed

REGION = 256
TILE_COUNT = 8  # 8 x 8 copies of a 512 x 512 photo give 4096 x 4096
PHOTOS = {False: "astronaut", True: "camera"}  # --quick: grey, a third of the bytes
KELP_LOSSY_QUALITY = 7
J2K_LOSSY_TARGET = 42
# A region on the tile grid touches one tile; one off it touches four.
REGION_ORIGINS = {"on the tile grid": (2048, 2048), "off the tile grid": (1000, 1000)}


@dataclasses.dataclass
class Case:
    name: str
    compressed_bytes: int
    full: Callable
    regions: Dict[str, Callable]  # origin name -> decode of that region
    note: str = ""


def large_image(name):
    photo = bundled(name, PHOTO)
    pixels = interleaved(np.tile(photo.pixels, (TILE_COUNT, TILE_COUNT, 1)))
    return Image(f"{photo.name} tiled {TILE_COUNT}x{TILE_COUNT}", photo.klass, pixels,
                 f"{photo.source}, tiled {TILE_COUNT} x {TILE_COUNT}")


def kelp_cases(image, tile_size):
    cases = []
    for label, lossless in (("lossless", True), (f"lossy q{KELP_LOSSY_QUALITY}", False)):
        data, _ = kelp.encode_image(image.pixels, image.width, image.height, image.channels,
                                    image.bit_depth, KELP_LOSSY_QUALITY, lossless, "Balanced",
                                    "auto", tile_size)
        check_kelp_regions(image, data, lossless)
        regions = {where: (lambda data=data, x=x, y=y: kelp.decode_image(
                       data, roi=(x, y, REGION, REGION), threads=1, synchronous=True))
                   for where, (x, y) in REGION_ORIGINS.items()}
        cases.append(Case(f"KELP v2 Balanced {label}, tile {tile_size}", len(data),
                          lambda data=data: kelp.decode_image(data, threads=1, synchronous=True),
                          regions))
    return cases


def check_kelp_regions(image, data, lossless):
    """A region decode must return exactly that region of the full decode."""
    full = np.frombuffer(kelp.decode_image(data)["pixels"], image.pixels.dtype)
    full = full.reshape(image.pixels.shape)
    if lossless and not np.array_equal(full, image.pixels):
        raise RuntimeError("KELP v2 lossless decode of the large image is not exact")
    for x, y in REGION_ORIGINS.values():
        out = kelp.decode_image(data, roi=(x, y, REGION, REGION))
        region = np.frombuffer(out["pixels"], image.pixels.dtype).reshape(REGION, REGION, -1)
        if not np.array_equal(region, full[y:y + REGION, x:x + REGION]):
            raise RuntimeError("KELP v2 region decode differs from the full decode")


def j2k_cases(image):
    """The binding decodes whole images only, so a region costs the full decode (the crop that
    follows takes microseconds)."""
    cases = []
    for label, options in (("lossless", {"reversible": True}),
                           (f"lossy, target {J2K_LOSSY_TARGET} dB",
                            {"reversible": False, "level": J2K_LOSSY_TARGET})):
        data = imagecodecs.jpeg2k_encode(image.pixels, numthreads=2, **options)
        cases.append(Case(f"JPEG 2000 {label}", len(data),
                          lambda data=data: imagecodecs.jpeg2k_decode(data, numthreads=1), {},
                          "no region decoding in the binding: a region costs the full decode"))
    return cases


def run_roi(photo_name, tile_size, repeats):
    image = large_image(photo_name)
    cases = kelp_cases(image, tile_size) + j2k_cases(image)
    samples = {case.name: {key: [] for key in ("full", *case.regions)} for case in cases}
    for case in cases:  # warm-up
        case.full()
        for decode in case.regions.values():
            decode()
    for _ in range(repeats):
        for case in cases:
            samples[case.name]["full"].append(timed(case.full))
            for where, decode in case.regions.items():
                samples[case.name][where].append(timed(decode))
    rows = []
    for case in cases:
        medians = {key: statistics.median(values) for key, values in samples[case.name].items()}
        region_medians = {where: medians.get(where, medians["full"]) for where in REGION_ORIGINS}
        rows.append({"case": case.name, "note": case.note,
                     "compressed_bytes": case.compressed_bytes, "full_seconds": medians["full"],
                     "region_seconds": region_medians, "samples": samples[case.name]})
    return {"image": image.describe(), "region": REGION, "origins": REGION_ORIGINS,
            "rows": rows}
