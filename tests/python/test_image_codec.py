"""Whole-image encode and decode: round trips, options, regions, tokens."""
import struct
import threading
import zlib

import pytest

import kelp_v2_cpp as k
from conftest import make_image

STATS_KEYS = ["raw", "predictive", "palette", "wavelet", "effective_threads"]


def encode(pixels, w, h, ch, depth, **kw):
    args = dict(quality=8, lossless=True, preset="Balanced", codec="auto", tile_size=64)
    args.update(kw)
    return k.encode_image(pixels, w, h, ch, depth, **args)


ROUND_TRIPS = [
    # width, height, channels, bit_depth, tile_size
    (1, 1, 1, 8, 16),
    (250, 3, 3, 8, 100),
    (257, 129, 4, 8, 256),
    (40, 33, 1, 16, 16),
    (37, 20, 2, 10, 16),
    (33, 17, 5, 8, 16),
    (20, 18, 16, 16, 16),
    (64, 64, 3, 16, 100),
]


@pytest.mark.parametrize("w,h,ch,depth,tile", ROUND_TRIPS)
@pytest.mark.parametrize("synchronous", [True, False])
def test_lossless_round_trip(w, h, ch, depth, tile, synchronous):
    pixels = make_image(w, h, ch, depth)
    data, stats = encode(pixels, w, h, ch, depth, tile_size=tile, synchronous=synchronous)
    assert list(stats) == STATS_KEYS
    tiles = -(-w // tile) * -(-h // tile)
    assert sum(stats[key] for key in STATS_KEYS[:4]) == tiles
    if synchronous:
        assert stats["effective_threads"] == 1
    out = k.decode_image(data, synchronous=synchronous)
    assert list(out) == ["pixels", "width", "height", "channels", "bit_depth", "metadata", "stats"]
    assert out["pixels"] == pixels
    assert (out["width"], out["height"], out["channels"], out["bit_depth"]) == (w, h, ch, depth)


@pytest.mark.parametrize("codec", ["auto", "raw", "predictive", "palette", "wavelet"])
@pytest.mark.parametrize("preset", ["Fast", "Balanced", "Extreme"])
def test_every_codec_and_preset_is_lossless(codec, preset):
    pixels = make_image(70, 45, 3, 8, seed=7)
    data, stats = encode(pixels, 70, 45, 3, 8, codec=codec, preset=preset, tile_size=32)
    assert k.decode_image(data)["pixels"] == pixels
    if codec == "raw":
        assert stats["raw"] == 6
    # A forced codec only ever competes with raw.
    forced = {"predictive": "predictive", "palette": "palette", "wavelet": "wavelet"}
    if codec in forced:
        assert stats[forced[codec]] + stats["raw"] == 6


@pytest.mark.parametrize("quality,floor", [(1, 25.0), (5, 30.0), (10, 38.0)])
@pytest.mark.parametrize("channels,depth", [(1, 8), (3, 8), (1, 16)])
def test_lossy_round_trip_meets_psnr_floor(quality, floor, channels, depth):
    w, h = 96, 80
    pixels = make_image(w, h, channels, depth, seed=3)
    data, _ = encode(pixels, w, h, channels, depth, lossless=False, quality=quality,
                     codec="wavelet", tile_size=32)
    out = k.decode_image(data)["pixels"]
    assert len(out) == len(pixels)
    result = k.compare_images(pixels, out, w, h, channels, depth)
    assert result["psnr"] >= floor


def test_lossy_quality_trades_size_for_error():
    w, h = 128, 128
    pixels = make_image(w, h, 1, 8, seed=5)
    sizes, errors = [], []
    for quality in (2, 9):
        data, _ = encode(pixels, w, h, 1, 8, lossless=False, quality=quality, codec="wavelet")
        sizes.append(len(data))
        errors.append(k.compare_images(pixels, k.decode_image(data)["pixels"], w, h, 1, 8)["mse"])
    assert sizes[0] <= sizes[1]
    assert errors[0] >= errors[1]


def test_raw_container_holds_decorrelated_samples():
    w, h = 4, 2
    pixels = bytes([10, 20, 30] * (w * h))
    data, _ = encode(pixels, w, h, 3, 8, codec="raw", tile_size=16)
    info = k.inspect_container(data)
    assert info["flags"] & 2
    (tile,) = info["entries"]
    offset, size = tile[8], tile[9]
    assert data[offset : offset + size] == bytes([246, 20, 10] * (w * h))
    assert k.decode_image(data)["pixels"] == pixels


@pytest.mark.parametrize(
    "ch,depth,lossless,flags",
    [(3, 8, True, 3), (4, 8, True, 3), (3, 16, True, 1), (1, 8, True, 1), (5, 8, True, 1),
     (3, 8, False, 0), (4, 8, False, 0)],
)
def test_colour_flag(ch, depth, lossless, flags):
    pixels = make_image(20, 20, ch, depth)
    data, _ = encode(pixels, 20, 20, ch, depth, codec="raw", tile_size=16, lossless=lossless)
    assert k.inspect_container(data)["flags"] == flags
    assert k.decode_image(data)["pixels"] == pixels


def test_lossy_colour_has_no_wrap_around_errors():
    # Difference channels of a colour image cross zero; coded lossily they must not come
    # back as errors near 255.
    w, h = 64, 64
    pixels = bytearray()
    for y in range(h):
        for x in range(w):
            g = 100 + (x + y) // 2
            pixels += bytes([g + (x % 7) - 3, g, g - (y % 5) + 2])
    data, _ = encode(bytes(pixels), w, h, 3, 8, lossless=False, quality=5, codec="wavelet")
    result = k.compare_images(bytes(pixels), k.decode_image(data)["pixels"], w, h, 3, 8)
    assert result["maximum_error"] < 64


def test_metadata_is_carried():
    pixels = make_image(10, 10, 1, 8)
    data, _ = encode(pixels, 10, 10, 1, 8, metadata=b"\x00exif\xff")
    assert k.decode_image(data)["metadata"] == b"\x00exif\xff"


OPTION_ERRORS = [
    # keyword overrides, message
    (dict(bit_depth=12), "invalid encode options"),
    (dict(quality=0), "invalid encode options"),
    (dict(quality=11), "invalid encode options"),
    (dict(tile_size=15), "invalid encode options"),
    (dict(tile_size=257), "invalid encode options"),
    (dict(preset="balanced"), "unknown preset"),
    (dict(codec="Auto"), "unknown codec"),
    (dict(preset="x", codec="y"), "unknown preset"),
]


@pytest.mark.parametrize("overrides,message", OPTION_ERRORS)
def test_option_errors(overrides, message):
    args = dict(pixels=bytes(16 * 16), width=16, height=16, channels=1, bit_depth=8, quality=5,
                lossless=True, preset="Balanced", codec="auto", tile_size=16)
    args.update(overrides)
    if args["bit_depth"] != 8:
        args["pixels"] = bytes(16 * 16 * 2)
    with pytest.raises(ValueError, match=f"^{message}$"):
        k.encode_image(**args)


def test_buffer_checks_come_first():
    np = pytest.importorskip("numpy")
    with pytest.raises(ValueError, match="^pixels must be a contiguous buffer$"):
        encode(np.zeros((16, 16), dtype=np.uint8, order="F")[:, :8], 8, 16, 1, 8)
    with pytest.raises(ValueError, match="^pixels must be a contiguous buffer$"):
        encode(np.uint8(5), 1, 1, 1, 8)
    with pytest.raises(ValueError, match="^pixel buffer length does not match image properties$"):
        encode(bytes(255), 16, 16, 1, 8)
    with pytest.raises(ValueError, match="^pixel buffer length does not match image properties$"):
        encode(bytes(256), 2**31, 2**31, 16, 16)
    wide = np.arange(16 * 16, dtype=np.uint16)
    data, _ = encode(wide, 16, 16, 1, 16)
    assert k.decode_image(data)["pixels"] == wide.tobytes()
    # The token is resolved before the preset is looked up.
    with pytest.raises(RuntimeError):
        encode(bytes(256), 16, 16, 1, 8, preset="nope", token=5)


def test_width_limit():
    with pytest.raises(ValueError, match="^invalid encode options$"):
        encode(bytes(65536), 65536, 1, 1, 8)
    data, _ = encode(bytes(65535), 65535, 1, 1, 8, tile_size=256)
    assert k.decode_image(data)["width"] == 65535


def test_region_of_interest():
    w, h = 100, 70
    pixels = make_image(w, h, 3, 8)
    data, _ = encode(pixels, w, h, 3, 8, tile_size=32)
    full = k.decode_image(data)
    assert k.decode_image(data, roi=(0, 0, w, h))["pixels"] == full["pixels"]
    row = w * 3

    def crop(x, y, cw, ch):
        return b"".join(pixels[(y + r) * row + x * 3 : (y + r) * row + (x + cw) * 3] for r in range(ch))

    for roi in [(5, 7, 40, 30), (99, 69, 1, 1), (31, 31, 2, 2), [0, 0, 1, 70]]:
        out = k.decode_image(data, roi=roi)
        assert (out["width"], out["height"]) == (roi[2], roi[3])
        assert out["pixels"] == crop(*roi)
    corner = k.decode_image(data, roi=(99, 69, 1, 1))
    assert sum(corner["stats"][key] for key in STATS_KEYS[:4]) == 1
    assert corner["stats"]["effective_threads"] == 1


@pytest.mark.parametrize(
    "roi,error,message",
    [
        ((0, 0, 0, 5), ValueError, "^ROI is outside image$"),
        ((1, 0, 100, 5), ValueError, "^ROI is outside image$"),
        ((0, 0, 5), ValueError, "^ROI must contain four values$"),
        ((0, -1, 5, 5), RuntimeError, None),
        ((0, 1.5, 5, 5), RuntimeError, None),
        (5, TypeError, None),
    ],
)
def test_region_errors(roi, error, message):
    data, _ = encode(bytes(100 * 70), 100, 70, 1, 8)
    with pytest.raises(error, match=message):
        k.decode_image(data, roi=roi)


def test_target_layer_is_ignored():
    pixels = make_image(30, 30, 1, 8)
    data, _ = encode(pixels, 30, 30, 1, 8)
    assert k.decode_image(data, target_layer=0)["pixels"] == pixels
    assert k.decode_image(data, target_layer=255)["pixels"] == pixels


def test_damaged_tile_fails_but_other_regions_decode():
    w, h = 64, 32
    pixels = make_image(w, h, 1, 8)
    data, _ = encode(pixels, w, h, 1, 8, tile_size=32)
    info = k.inspect_container(data)
    second = next(t for t in info["entries"] if t[0] == 32)
    damaged = bytearray(data)
    damaged[second[8]] ^= 0x40
    with pytest.raises(ValueError, match="^KELP v2 tile checksum mismatch$"):
        k.decode_image(bytes(damaged))
    left = k.decode_image(bytes(damaged), roi=(0, 0, 32, 32))
    assert left["pixels"] == b"".join(pixels[r * w : r * w + 32] for r in range(32))
    assert k.inspect_container(bytes(damaged))["width"] == w


@pytest.mark.parametrize(
    "data",
    [b"", b"KEL2", bytearray(b"KEL1" + bytes(40)), memoryview(bytes(30))],
)
def test_decode_refuses_garbage(data):
    with pytest.raises(ValueError, match="^not a supported KEL2 container$"):
        k.decode_image(data)


def test_decode_byte_buffer_rule():
    np = pytest.importorskip("numpy")
    pixels = make_image(20, 20, 1, 8)
    data, _ = encode(pixels, 20, 20, 1, 8)
    assert k.decode_image(bytearray(data))["pixels"] == pixels
    assert k.decode_image(memoryview(data))["pixels"] == pixels
    for bad in (np.zeros(8, dtype=np.uint16), np.zeros((2, 4), dtype=np.uint8),
                memoryview(data)[::2]):
        with pytest.raises(ValueError, match="^KEL2 data must be a contiguous byte buffer$"):
            k.decode_image(bad)


def test_token_initial_state_and_reset():
    token = k.OperationToken()
    assert (token.cancelled, token.completed, token.total, token.stage) == (False, 0, 0, "")
    token.cancel()
    assert token.cancelled is True
    token.reset()
    assert token.cancelled is False
    for name in ("cancelled", "completed", "total", "stage"):
        with pytest.raises(AttributeError):
            setattr(token, name, 1)


@pytest.mark.parametrize("synchronous", [True, False])
def test_token_progress_after_encode_and_decode(synchronous):
    pixels = make_image(100, 50, 1, 8)
    token = k.OperationToken()
    data, _ = encode(pixels, 100, 50, 1, 8, tile_size=16, token=token, synchronous=synchronous)
    assert (token.stage, token.completed, token.total) == ("container", 28, 28)
    k.decode_image(data, roi=(0, 0, 20, 20), token=token, synchronous=synchronous)
    assert (token.stage, token.completed, token.total) == ("decode", 4, 4)
    token.reset()
    k.decode_image(data, token=token)
    assert (token.stage, token.completed, token.total) == ("decode", 28, 28)


def test_cancelled_token_stops_before_any_work():
    token = k.OperationToken()
    token.cancel()
    pixels = make_image(40, 40, 1, 8)
    with pytest.raises(ValueError, match="^operation cancelled$"):
        encode(pixels, 40, 40, 1, 8, token=token)
    assert token.stage == ""
    token.reset()
    data, _ = encode(pixels, 40, 40, 1, 8, token=token)
    token.cancel()
    with pytest.raises(ValueError, match="^operation cancelled$"):
        k.decode_image(data, token=token)
    # Validation comes first: bad options win over a pending cancellation.
    with pytest.raises(ValueError, match="^invalid encode options$"):
        encode(pixels, 40, 40, 1, 8, quality=0, token=token)


def test_cancel_from_another_thread_ends_a_long_encode():
    w, h = 1024, 1024
    pixels = bytes((x * 7 + y * 13 + (x * y) % 251) & 0xFF for y in range(h) for x in range(w))
    token = k.OperationToken()
    outcome = {}

    def run():
        try:
            encode(pixels, w, h, 1, 8, preset="Extreme", tile_size=16, token=token, threads=2)
            outcome["result"] = "finished"
        except ValueError as error:
            outcome["result"] = str(error)

    worker = threading.Thread(target=run)
    worker.start()
    while token.completed == 0 and worker.is_alive():
        threading.Event().wait(0.005)
    token.cancel()
    worker.join()
    assert outcome["result"] == "operation cancelled"
    assert token.stage == "encode" and token.completed < token.total


def test_encode_accepts_keywords_and_defaults():
    pixels = make_image(17, 17, 2, 8)
    data, stats = k.encode_image(
        pixels=pixels, width=17, height=17, channels=2, bit_depth=8, quality=3, lossless=True,
        preset="Fast", codec="auto", tile_size=16, threads=1,
    )
    assert stats["effective_threads"] == 1
    assert k.decode_image(data=data)["pixels"] == pixels


def test_thread_count_is_capped_by_tiles():
    pixels = make_image(32, 16, 1, 8)
    _, stats = encode(pixels, 32, 16, 1, 8, tile_size=16, threads=64)
    assert stats["effective_threads"] == 2


@pytest.mark.parametrize("preset", ["Fast", "Balanced", "Extreme"])
def test_lossy_grey_follows_quality_with_auto_codec(preset):
    # 8-bit grey tiles always rank as palette; a lossy request must still reach the wavelet.
    w, h = 96, 96
    pixels = make_image(w, h, 1, 8, seed=11)
    lossless, _ = encode(pixels, w, h, 1, 8, preset=preset, tile_size=32)
    coarse, stats = encode(pixels, w, h, 1, 8, lossless=False, quality=1, preset=preset,
                           tile_size=32)
    assert stats["wavelet"] > 0
    assert len(coarse) < len(lossless)
    result = k.compare_images(pixels, k.decode_image(coarse)["pixels"], w, h, 1, 8)
    assert 0 < result["mse"] and result["psnr"] > 25
