"""compare_images and rewrite_metadata."""
import math

import pytest

import kelp_v2_cpp as k
from kel2_samples import small_container


def test_identical_images():
    pixels = bytes(range(60))
    result = k.compare_images(pixels, bytearray(pixels), 5, 4, 3, 8)
    assert list(result) == ["difference", "mse", "maximum_error", "psnr"]
    assert result["difference"] == bytes(60)
    assert result["mse"] == 0.0
    assert result["maximum_error"] == 0
    assert result["psnr"] == math.inf


@pytest.mark.parametrize("count", [1, 7, 1000])
def test_one_sample_off_by_one(count):
    first = bytes([200]) * count
    second = bytes([201]) + first[1:]
    result = k.compare_images(first, second, count, 1, 1, 8)
    assert result["mse"] == 1 / count
    assert result["maximum_error"] == 1
    assert result["psnr"] == 10 * math.log10(255.0**2 / (1 / count))
    assert result["psnr"] == pytest.approx(10 * math.log10(65025 * count), rel=1e-14)
    assert result["difference"] == b"\x01" + bytes(count - 1)


def test_sixteen_bit_differences():
    np = pytest.importorskip("numpy")
    first = np.array([[0, 1000], [7, 65535]], dtype="<u2")
    second = np.array([[65535, 998], [7, 0]], dtype="<u2")
    result = k.compare_images(first, second, 2, 2, 1, 16)
    assert result["difference"] == bytes([0xFF, 0xFF, 2, 0, 0, 0, 0xFF, 0xFF])
    assert result["maximum_error"] == 65535
    assert result["mse"] == (2 * 65535**2 + 4) / 4
    assert result["psnr"] == 10 * math.log10(65535.0**2 / result["mse"])


def test_ten_bit_samples_are_compared_as_stored():
    # 0x0FFF does not fit in ten bits; it is compared all the same, against a peak of 1023.
    result = k.compare_images(b"\xff\x0f", b"\x00\x00", 1, 1, 1, 10)
    assert result["maximum_error"] == 4095
    assert result["psnr"] == 10 * math.log10(1023.0**2 / 4095**2)


def test_arguments_by_keyword():
    result = k.compare_images(
        bit_depth=8, channels=1, height=1, width=2, second=b"\x00\x05", first=b"\x00\x00"
    )
    assert result["maximum_error"] == 5


def test_comparison_buffer_rule():
    np = pytest.importorskip("numpy")
    good = np.zeros((4, 6), dtype=np.uint8)
    bad = [
        (np.asfortranarray(good), good),  # not C-contiguous
        (good, np.asfortranarray(good)),
        (np.zeros((4, 12), dtype=np.uint8)[:, ::2], good),  # strided
        (good, good[:, ::-1]),
        (good.tobytes()[:-1], good),  # one byte short
        (good, good.tobytes() + b"\x00"),  # one byte long
        (good.astype(np.uint16), good),  # right count, twice the bytes
    ]
    for first, second in bad:
        with pytest.raises(ValueError, match="^comparison buffers do not match image properties$"):
            k.compare_images(first, second, 6, 4, 1, 8)
    # A bit depth other than 8 counts two bytes per sample.
    assert k.compare_images(good, good, 3, 4, 1, 16)["difference"] == bytes(24)
    # A size whose product does not fit in 64 bits matches no buffer.
    with pytest.raises(ValueError, match="^comparison buffers do not match image properties$"):
        k.compare_images(b"", b"", 2**32 - 1, 2**32 - 1, 255, 16)


def test_zero_dimensional_buffers_reach_the_comparison():
    np = pytest.importorskip("numpy")
    result = k.compare_images(np.uint8(3), np.array(9, dtype=np.uint8), 1, 1, 1, 8)
    assert result["difference"] == b"\x06"


@pytest.mark.parametrize(
    "width, channels, bit_depth, message",
    [
        (2, 1, 12, "images are not comparable"),
        (1, 17, 8, "invalid image view"),
        (0, 1, 8, "invalid image view"),
    ],
)
def test_codec_refusals_arrive_as_value_error(width, channels, bit_depth, message):
    length = width * channels * (1 if bit_depth == 8 else 2)
    with pytest.raises(ValueError, match=f"^{message}$"):
        k.compare_images(bytes(length), bytes(length), width, 1, channels, bit_depth)


def stored_tiles(container):
    """Each entry without its offset, with the stored bytes it points at."""
    entries = k.inspect_container(container)["entries"]
    return [e[:8] + e[9:] + (container[e[8] : e[8] + e[9]],) for e in entries]


@pytest.mark.parametrize("metadata", [b"", b"a much longer metadata block" * 10])
def test_rewrite_keeps_every_stored_tile(metadata):
    container, _ = small_container(b"meta")
    rewritten = k.rewrite_metadata(container, metadata)
    before, after = k.inspect_container(container), k.inspect_container(rewritten)
    assert after["metadata"] == metadata
    header = ["flags", "bit_depth", "channels", "width", "height", "tile_size"]
    assert [after[key] for key in header] == [before[key] for key in header]
    assert stored_tiles(rewritten) == stored_tiles(container)
    assert len(rewritten) == len(container) - 4 + len(metadata)


def test_rewrite_accepts_byte_buffers_and_refuses_others():
    container, _ = small_container()
    expected = k.rewrite_metadata(container, b"new")
    assert k.rewrite_metadata(bytearray(container), b"new") == expected
    assert k.rewrite_metadata(data=memoryview(container), metadata=b"new") == expected
    np = pytest.importorskip("numpy")
    with pytest.raises(ValueError, match="^KEL2 data must be a contiguous byte buffer$"):
        k.rewrite_metadata(np.zeros(8, dtype=np.uint16), b"new")
    with pytest.raises(TypeError):
        k.rewrite_metadata(container, bytearray(b"new"))


def test_rewrite_refuses_a_damaged_payload():
    container, _ = small_container()
    offset = k.inspect_container(container)["entries"][3][8]
    damaged = bytearray(container)
    damaged[offset + 2] ^= 0x40
    with pytest.raises(ValueError, match="^KELP v2 tile checksum mismatch$"):
        k.rewrite_metadata(damaged, b"new")


def test_rewrite_metadata_size_limit_comes_first():
    container, _ = small_container()
    limit = 0x1000000
    rewritten = k.rewrite_metadata(container, bytes(limit))
    assert k.inspect_container(rewritten)["metadata"] == bytes(limit)
    for data in (container, b"not a container"):
        with pytest.raises(ValueError, match="^metadata is too large$"):
            k.rewrite_metadata(data, bytes(limit + 1))


def test_rewrite_reports_parse_errors_as_value_error():
    container, _ = small_container()
    with pytest.raises(ValueError, match="^not a supported KEL2 container$"):
        k.rewrite_metadata(b"KEL1" + container[4:], b"")
    with pytest.raises(ValueError, match="^truncated KEL2 index$"):
        k.rewrite_metadata(container[:60], b"")
