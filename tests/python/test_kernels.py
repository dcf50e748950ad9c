"""Tile kernels: classify, predictive and palette coding, the wavelet transform."""
import random
import subprocess
import sys

import pytest

import kelp_v2_cpp as k

np = pytest.importorskip("numpy")

TILE_KERNELS = [k.classify, k.encode_predictive, k.encode_palette]


def random_tile(width, height, channels, bps, seed=0):
    rng = random.Random(seed)
    return bytes(rng.randrange(256) for _ in range(width * height * channels * bps))


def smooth_tile(width, height, channels, bps):
    """Ramps, steps and flat runs, so every predictor gets chosen somewhere."""
    top = 256**bps
    out = bytearray()
    for y in range(height):
        for x in range(width):
            for c in range(channels):
                value = (x * (c + 1) + (y // 3) * 7 + (x > width // 2) * 90) % top
                out += value.to_bytes(bps, "little")
    return bytes(out)


# ---- registration and the buffer rule ------------------------------------------------


def test_kernels_are_registered_in_order():
    names = [n for n in vars(k) if not n.startswith("__")]
    kernels = ["classify", "encode_predictive", "decode_predictive", "encode_palette",
               "decode_palette", "wavelet_forward", "wavelet_inverse"]
    start = names.index("runtime_info") + 1
    assert names[start : start + len(kernels)] == kernels
    assert names[start + len(kernels)] == "crc32"


@pytest.mark.parametrize("kernel", TILE_KERNELS + [k.decode_predictive, k.decode_palette])
def test_tile_kernels_are_positional_only(kernel):
    with pytest.raises(TypeError):
        kernel(b"\0", w=1, h=1, ch=1, bps=1)


@pytest.mark.parametrize("kernel", TILE_KERNELS)
@pytest.mark.parametrize(
    "w, h, ch, bps", [(0, 4, 1, 1), (4, 0, 1, 1), (4, 4, 0, 1), (4, 4, 17, 1), (4, 4, 1, 3)]
)
def test_invalid_views_keep_the_codec_message(kernel, w, h, ch, bps):
    with pytest.raises(ValueError, match="^invalid image view$"):
        kernel(bytes(16), w, h, ch, bps)


@pytest.mark.parametrize("kernel", TILE_KERNELS)
def test_raw_buffers_must_cover_the_tile(kernel):
    with pytest.raises(ValueError, match="shorter"):
        kernel(bytes(15), 4, 4, 1, 1)
    with pytest.raises(ValueError, match="shorter"):
        kernel(bytes(31), 4, 4, 1, 2)
    with pytest.raises(ValueError, match="C-contiguous"):
        kernel(memoryview(bytes(64))[::2], 4, 4, 2, 1)
    with pytest.raises(ValueError, match="C-contiguous"):
        kernel(np.zeros((4, 8), np.uint8)[:, ::2], 4, 4, 1, 1)


def test_longer_and_wide_item_buffers_are_read_from_the_first_byte():
    tile = smooth_tile(5, 4, 2, 1)
    expected = k.encode_predictive(tile, 5, 4, 2, 1)
    assert k.encode_predictive(tile + b"\xff" * 9, 5, 4, 2, 1) == expected
    assert k.encode_predictive(bytearray(tile), 5, 4, 2, 1) == expected
    wide = np.frombuffer(tile, dtype=np.uint16).reshape(4, 5)
    assert k.encode_predictive(wide, 5, 4, 2, 1) == expected
    assert k.encode_palette(wide, 5, 4, 2, 1) == k.encode_palette(tile, 5, 4, 2, 1)


def test_module_imports_and_codes_tiles_without_numpy():
    script = (
        "import sys\n"
        "sys.modules['numpy'] = None\n"
        "import kelp_v2_cpp as k\n"
        "assert k.encode_palette(b'ab', 2, 1, 1, 1) == b'\\x02\\x00ab\\x00\\x01'\n"
        "for call in (lambda: k.wavelet_forward(b'abcd', 2, 2, 1, True, 1, 1.0),\n"
        "             lambda: k.wavelet_inverse([0, 0, 0, 0], 2, 2, 1, True, 1, 1.0)):\n"
        "    try:\n"
        "        call()\n"
        "    except ImportError:\n"
        "        pass\n"
        "    else:\n"
        "        raise SystemExit('wavelet ran without numpy')\n"
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr


# ---- predictive ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "tile, w, h, ch, bps, payload",
    [
        # one sample: all four costs are 56, the smallest kind wins
        (b"\xc8", 1, 1, 1, 1, b"\x00\xc8"),
        # constant 7: row 0 left, later rows up (ties with Paeth, smaller kind)
        (b"\x07" * 6, 3, 2, 1, 1, b"\x01\x07\x00\x00\x02\x00\x00\x00"),
        # width 1: every cost of row 0 is 7, so none
        (b"\x07\x07", 1, 2, 1, 1, b"\x00\x07\x02\x00"),
        (bytes(6), 3, 2, 1, 1, b"\x00\x00\x00\x00\x00\x00\x00\x00"),
        # the same ramp on every row
        (bytes([0, 1, 2, 3]) * 2, 4, 2, 1, 1, b"\x01\x00\x01\x01\x01\x02\x00\x00\x00\x00"),
        # 2-byte: 0x8000 then 0x7FFF; the left residual 0xFFFF costs 1, low byte first
        (b"\x00\x80\xff\x7f", 2, 1, 1, 2, b"\x01\x00\x80\xff\xff"),
        # three channels: three planes, each row record with its own kind
        (bytes([10, 20, 30, 10, 20, 31]), 2, 1, 3, 1, bytes([1, 10, 0, 1, 20, 0, 1, 30, 1])),
    ],
)
def test_predictive_worked_examples(tile, w, h, ch, bps, payload):
    assert k.encode_predictive(tile, w, h, ch, bps) == payload
    assert k.decode_predictive(payload, w, h, ch, bps) == tile


@pytest.mark.parametrize("bps", [1, 2])
@pytest.mark.parametrize("channels", range(1, 17))
def test_predictive_round_trips_every_channel_count(channels, bps):
    for w, h in [(1, 1), (7, 3), (33, 5)]:
        for tile in (random_tile(w, h, channels, bps, seed=channels), smooth_tile(w, h, channels, bps)):
            payload = k.encode_predictive(tile, w, h, channels, bps)
            assert len(payload) == (w * bps + 1) * h * channels
            assert k.decode_predictive(payload, w, h, channels, bps) == tile


def test_predictive_round_trips_large_tiles():
    for w, h, ch, bps in [(256, 256, 1, 1), (256, 256, 3, 1), (100, 64, 4, 2), (65, 2, 1, 1)]:
        tile = smooth_tile(w, h, ch, bps)
        assert k.decode_predictive(k.encode_predictive(tile, w, h, ch, bps), w, h, ch, bps) == tile


def test_predictive_decoder_errors():
    payload = k.encode_predictive(smooth_tile(4, 3, 2, 1), 4, 3, 2, 1)
    for bad in (payload[:-1], payload + b"\0", b""):
        with pytest.raises(RuntimeError, match="^invalid predictive payload$"):
            k.decode_predictive(bad, 4, 3, 2, 1)
    with pytest.raises(RuntimeError, match="^invalid predictor$"):
        k.decode_predictive(b"\x04" + payload[1:], 4, 3, 2, 1)
    with pytest.raises(RuntimeError, match="^invalid predictor$"):
        k.decode_predictive(payload[:-5] + b"\x04" + payload[-4:], 4, 3, 2, 1)
    with pytest.raises(ValueError):
        k.decode_predictive(payload, 4, 3, 2, 3)


def test_predictive_degenerate_sizes():
    # width 0: the kind bytes alone, each still checked
    assert k.decode_predictive(b"\x00\x03\x02", 0, 3, 1, 1) == b""
    with pytest.raises(RuntimeError, match="^invalid predictor$"):
        k.decode_predictive(b"\x00\x09", 0, 1, 2, 1)
    assert k.decode_predictive(b"", 5, 0, 1, 1) == b""
    assert k.decode_predictive(b"", 5, 3, 0, 2) == b""
    with pytest.raises(RuntimeError, match="^invalid predictive payload$"):
        k.decode_predictive(b"\x00", 5, 0, 1, 1)
    # sizes whose payload length would not fit in 64 bits match no payload
    with pytest.raises(RuntimeError, match="^invalid predictive payload$"):
        k.decode_predictive(b"\x00", 2**32 - 1, 2**32 - 1, 255, 2)


# ---- palette -------------------------------------------------------------------------


def test_palette_worked_examples():
    assert k.encode_palette(bytes([10, 20, 30, 10, 20, 31]), 2, 1, 3, 1) == bytes.fromhex(
        "02000a141e0a141f0001"
    )
    assert k.encode_palette(b"\x05\x06" * 6, 3, 2, 1, 2) == b"\x01\x00\x05\x06" + bytes(6)


def test_palette_limit_is_256_colours():
    colours = bytes(x for i in range(256) for x in (i, 255 - i))
    payload = k.encode_palette(colours, 16, 16, 2, 1)
    assert payload[:2] == b"\x00\x01"
    assert k.decode_palette(payload, 16, 16, 2, 1) == colours
    assert k.encode_palette(colours + b"\x00\x00", 257, 1, 2, 1) == b""


def test_palette_compares_whole_pixel_bytes():
    # 16-bit samples that differ only in the high byte of one channel
    tile = b"\x01\x00\x02\x00" + b"\x01\x00\x02\x01" + b"\x01\x00\x02\x00"
    payload = k.encode_palette(tile, 3, 1, 2, 2)
    assert payload == b"\x02\x00" + tile[:8] + b"\x00\x01\x00"


@pytest.mark.parametrize("bps", [1, 2])
@pytest.mark.parametrize("channels", [1, 2, 3, 4, 7, 16])
def test_palette_round_trips(channels, bps):
    rng = random.Random(channels)
    colours = [random_tile(1, 1, channels, bps, seed=i) for i in range(40)]
    tile = b"".join(rng.choice(colours) for _ in range(13 * 9))
    payload = k.encode_palette(tile, 13, 9, channels, bps)
    assert k.decode_palette(payload, 13, 9, channels, bps) == tile


@pytest.mark.parametrize(
    "payload, message",
    [
        (b"", "truncated palette"),
        (b"\x01", "truncated palette"),
        (b"\x00\x00" + bytes(4), "invalid palette"),
        (b"\x01\x01" + bytes(300), "invalid palette"),  # 257 entries
        (b"\x01\x00\x07" + bytes(3), "invalid palette payload"),
        (b"\x01\x00\x07" + bytes(5), "invalid palette payload"),
        (b"\x02\x00\x07\x08" + b"\x00\x01\x02\x00", "palette index out of range"),
    ],
)
def test_palette_decoder_errors(payload, message):
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        k.decode_palette(payload, 2, 2, 1, 1)


# ---- classify ------------------------------------------------------------------------


def gray_tile(profile, height):
    """3-channel 8-bit rows whose gray values are `profile`. Each pixel is (g+t, g+s, g-t-s)
    with (t, s) distinct per pixel: the gray stays exact and there are more than 256 colours."""
    width = len(profile)
    out = np.empty((height, width, 3), np.int32)
    for y in range(height):
        for x, g in enumerate(profile):
            i = y * width + x
            t, s = i % 17 - 8, (i // 17) % 17 - 8
            out[y, x] = (g + t, g + s, g - t - s)
    assert out.min() >= 0 and out.max() <= 255
    return out.astype(np.uint8)


GRADIENT_28 = gray_tile([100, 132] * 4, 40)  # 7 steps of 32 over 8 pixels
GRADIENT_29_FLAT = gray_tile([100, 130] * 15, 10)  # variance 225
GRADIENT_29_VARIED = gray_tile([20, 32, 20, 32, 20, 214, 202, 214, 202, 214], 30)
GRADIENT_30 = gray_tile([20, 32, 20, 32, 20, 224, 212, 224, 212, 224], 30)


@pytest.mark.parametrize(
    "tile, mode",
    [
        (GRADIENT_28, 3),  # not above 28: straight to the correlation test
        (GRADIENT_29_FLAT, 1),
        (GRADIENT_29_VARIED, 3),
        (GRADIENT_30, 1),  # never wavelet from 30 on
    ],
)
def test_classify_thresholds(tile, mode):
    h, w, ch = tile.shape
    assert k.classify(tile, w, h, ch, 1) == mode


def test_classify_alpha_steps_choose_predictive():
    h, w, _ = GRADIENT_28.shape
    rgba = np.concatenate([GRADIENT_28, np.full((h, w, 1), 255, np.uint8)], axis=2)
    assert k.classify(rgba, w, h, 4, 1) == 3
    rgba[:, 1::2, 3] = 55  # 200 per horizontal step
    assert k.classify(rgba, w, h, 4, 1) == 1


def test_classify_counts_sampled_colours():
    assert k.classify(bytes(64), 8, 8, 1, 1) == 2
    assert k.classify(np.arange(256, dtype=np.uint16), 16, 16, 1, 2) == 2
    values = np.arange(17 * 16, dtype=np.uint16) * 3
    assert k.classify(values, 17, 16, 1, 2) != 2

    # Sides above 127 are sampled every (side >> 6) pixels: distinct values off the grid
    # are never seen.
    grid = np.arange(128 * 128, dtype=np.uint16).reshape(128, 128)
    grid[::2, ::2] = 1000
    assert k.classify(grid, 128, 128, 1, 2) == 2
    assert k.classify(grid[:127, :127].copy(), 127, 127, 1, 2) != 2


# ---- wavelet -------------------------------------------------------------------------


def test_wavelet_forward_returns_a_fresh_int64_vector():
    plane = bytes(range(48))
    coefficients = k.wavelet_forward(plane, 8, 6, 1, True, 2, 1.0)
    assert coefficients.dtype == np.int64 and coefficients.ndim == 1
    assert coefficients.shape == (48,)
    assert coefficients.flags.c_contiguous and coefficients.flags.writeable
    assert coefficients.flags.owndata


@pytest.mark.parametrize("bps", [1, 2])
@pytest.mark.parametrize(
    "w, h, levels", [(2, 2, 1), (3, 5, 1), (5, 3, 2), (16, 16, 4), (37, 21, 3), (129, 130, 8)]
)
def test_wavelet_53_round_trip_is_exact(w, h, levels, bps):
    plane = random_tile(w, h, 1, bps, seed=w * h)
    coefficients = k.wavelet_forward(plane, w, h, bps, True, levels, 1.0)
    assert k.wavelet_inverse(coefficients, w, h, bps, True, levels, 1.0) == plane


def test_wavelet_level_zero_is_quantisation_only():
    plane = bytes([1, 2, 3, 5])
    assert k.wavelet_forward(plane, 2, 2, 1, False, 0, 2.0).tolist() == [1, 1, 2, 3]
    assert k.wavelet_inverse([1, 1, 2, 3], 2, 2, 1, False, 0, 2.0) == bytes([2, 2, 4, 6])


@pytest.mark.parametrize("rev", [True, False])
@pytest.mark.parametrize(
    "coefficient, q, bps, expected",
    [(1, 254.5, 1, b"\xff"), (1, 2.5, 1, b"\x03"), (3, 0.5, 1, b"\x02"), (1, 7.3, 2, b"\x07\x00"),
     (-1, 2.5, 1, b"\x00"), (1, 511.5, 2, b"\x00\x02")],
)
def test_wavelet_level_zero_rounds_halves_away_from_zero(coefficient, q, bps, expected, rev):
    # With no level nothing is lifted, so nothing truncates the dequantised product.
    assert k.wavelet_inverse(np.array([coefficient]), 1, 1, bps, rev, 0, q) == expected


def test_wavelet_97_stays_close():
    plane = smooth_tile(32, 32, 1, 1)
    coefficients = k.wavelet_forward(plane, 32, 32, 1, False, 3, 1.0)
    back = np.frombuffer(k.wavelet_inverse(coefficients, 32, 32, 1, False, 3, 1.0), np.uint8)
    assert np.abs(back.astype(int) - np.frombuffer(plane, np.uint8)).max() <= 2


def test_wavelet_inverse_accepts_array_likes():
    plane = bytes(range(16))
    coefficients = k.wavelet_forward(plane, 4, 4, 1, True, 1, 1.0)
    assert k.wavelet_inverse(coefficients.tolist(), 4, 4, 1, True, 1, 1.0) == plane
    assert k.wavelet_inverse(coefficients.reshape(4, 4), 4, 4, 1, True, 1, 1.0) == plane
    assert k.wavelet_inverse(coefficients.astype(np.float64), 4, 4, 1, True, 1, 1.0) == plane
    with pytest.raises(TypeError):
        k.wavelet_inverse("not numbers", 4, 4, 1, True, 1, 1.0)


@pytest.mark.parametrize(
    "args",
    [
        (4, 4, 1, True, 1, 0.0),
        (4, 4, 1, True, 1, -0.0),
        (4, 4, 1, True, 9, 1.0),
        (0, 4, 1, True, 1, 1.0),
        (4, 4, 1, True, 3, 1.0),  # a 4-sample side cannot take 3 levels
    ],
)
def test_wavelet_forward_refusals(args):
    with pytest.raises(ValueError, match="^invalid wavelet input$"):
        k.wavelet_forward(bytes(32), *args)


def test_wavelet_forward_reads_only_covered_buffers():
    with pytest.raises(ValueError, match="shorter"):
        k.wavelet_forward(bytes(31), 4, 4, 2, True, 1, 1.0)
    with pytest.raises(ValueError, match="C-contiguous"):
        k.wavelet_forward(memoryview(bytes(32))[::2], 4, 4, 1, True, 1, 1.0)
    assert len(k.wavelet_forward(bytes(40), 4, 4, 2, True, 1, 1.0)) == 16


@pytest.mark.parametrize(
    "count, bps, levels", [(15, 1, 1), (17, 1, 1), (16, 0, 1), (16, 1, 3)]
)
def test_wavelet_inverse_refusals(count, bps, levels):
    with pytest.raises(ValueError, match="^invalid coefficient count$"):
        k.wavelet_inverse(np.zeros(count, np.int64), 4, 4, bps, True, levels, 1.0)
