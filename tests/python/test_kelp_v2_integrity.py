"""The integrity seal, verify, the pixel limit and the package's exception family."""
import struct
import zlib

import numpy as np
import pytest

import kelp_v2
import kelp_v2_cpp
from kelp_v2_samples import photo

SEAL = 12


def test_encode_appends_a_seal_to_the_native_container_which_stays_byte_exact():
    image = photo(24, 40, 3)
    native, _stats = kelp_v2_cpp.encode_image(image, 40, 24, 3, 8, 8, True, "Balanced", "auto", 16)
    sealed = kelp_v2.encode(image, tile_size=16)
    assert sealed[:-SEAL] == native
    assert sealed[-SEAL:] == struct.pack("<4sII", b"K2SL", kelp_v2_cpp.crc32(native), SEAL)
    # A reader that knows nothing of the seal reads the sealed bytes as they are.
    assert kelp_v2_cpp.decode_image(sealed)["pixels"] == image.tobytes()
    assert kelp_v2.info(sealed).sealed and not kelp_v2.info(native).sealed
    assert np.array_equal(kelp_v2.decode(native), image)  # unsealed containers still read


def test_an_unsealed_container_whose_last_payload_ends_like_a_seal_is_refused():
    # The seal is recognised from the last 12 bytes alone, so that no index edit can turn
    # its check off; a container that never had one but ends so (a 2^-64 event) is refused.
    image = photo(16, 16, 0, seed=2)
    image.reshape(-1)[-12:] = np.frombuffer(struct.pack("<4sII", b"K2SL", 1234, SEAL), np.uint8)
    native, _ = kelp_v2_cpp.encode_image(image, 16, 16, 1, 8, 8, True, "Fast", "raw", 16)
    assert native.endswith(image.tobytes()[-12:])
    for read in (kelp_v2.decode, kelp_v2.verify):
        with pytest.raises(kelp_v2.DamagedDataError, match="seal does not match"):
            read(native)


def test_every_single_bit_flip_is_refused_or_decodes_exactly():
    image = photo(16, 16, 0, seed=4) // 32
    data = kelp_v2.encode(image, tile_size=16, codec="palette", metadata=b"m")
    assert len(data) < 200, "keep the sweep small"
    exact = refused = 0
    for bit in range(len(data) * 8):
        flipped = bytearray(data)
        flipped[bit // 8] ^= 1 << (bit % 8)
        try:
            out = kelp_v2.decode(flipped)
        except kelp_v2.DamagedDataError:
            refused += 1
            continue
        assert np.array_equal(out, image), f"bit {bit} decoded to a different image"
        exact += 1
    # Only flips in the seal's magic and length leave the bytes readable: the container then
    # reads as an unsealed one whose content is intact.
    assert exact == 64 and refused == len(data) * 8 - 64


@pytest.mark.parametrize("position,message", [
    (5, "header or index damaged"),  # flags: lossless and decorrelation bits
    (26, "header or index damaged"),  # metadata
    (26 + 1 + 4, "header or index damaged"),  # the first index entry's mode
    (-SEAL - 1, "tile checksum mismatch: tile at x 16, y 16"),  # the last payload byte
    (-SEAL + 4, "header or index damaged"),  # the seal's checksum
])
def test_damage_named_by_decode_info_and_verify(position, message):
    data = bytearray(kelp_v2.encode(photo(32, 32, 3), tile_size=16, codec="raw", metadata=b"m"))
    data[position] ^= 0x04
    for read in (kelp_v2.decode, kelp_v2.info, kelp_v2.verify):
        with pytest.raises(kelp_v2.DamagedDataError, match=message):
            read(data)


def test_verify_checks_every_tile_of_an_unsealed_container_and_optionally_decodes():
    image = photo(40, 40, 3)
    native, _ = kelp_v2_cpp.encode_image(image, 40, 40, 3, 8, 8, True, "Fast", "raw", 16)
    assert not kelp_v2.verify(native).sealed
    assert kelp_v2.verify(kelp_v2.encode(image), decode=True).sealed
    damaged = bytearray(native)
    damaged[-1] ^= 1
    assert kelp_v2.info(damaged).tiles == 9  # info reads no payload
    with pytest.raises(kelp_v2.DamagedDataError,
                       match="tile checksum mismatch: tile at x 32, y 32"):
        kelp_v2.verify(damaged)


def shared_range_container(overlap, tiles_across=16):
    """A grey image of 16 x 16 raw tiles whose index entries all point into one long range of
    the payload area, each with the right checksum. With `overlap` every entry starts one byte
    after the previous one (ranges that overlap without being identical: a damaged index);
    otherwise all share the same range, which is legal and is checked once."""
    side = 16 * tiles_across
    data = bytearray(kelp_v2_cpp.encode_image(bytes(side * side), side, side, 1, 8, 8, True,
                                              "Fast", "raw", 16)[0])
    entries = tiles_across**2
    data_start = 26 + 32 * entries
    span = len(data) - data_start - entries
    for i in range(entries):
        entry = 26 + 32 * i
        offset, size = data_start + (i if overlap else 0), span
        struct.pack_into("<QI", data, entry + 12, offset, size)
        struct.pack_into("<I", data, entry + 28, zlib.crc32(data[offset : offset + size]))
    return data


def test_shared_ranges_are_checked_once_and_overlapping_ones_refused():
    data = shared_range_container(overlap=False)
    assert kelp_v2.verify(data).tiles == 256  # 256 entries sharing one ~66 KB range
    data[26 + 32 * 200 + 28] ^= 1  # the checksum stored for the tile at (128, 192)
    with pytest.raises(kelp_v2.DamagedDataError, match="tile at x 128, y 192"):
        kelp_v2.verify(data)
    sealed = bytearray(kelp_v2.rewrite_metadata(shared_range_container(overlap=False), b""))
    assert len(sealed) < len(data) + 16  # the shared payload is written once
    sealed[26 + 32 * 200 + 28] ^= 1
    with pytest.raises(kelp_v2.DamagedDataError, match="tile at x 128, y 192 \\(and the container's seal"):
        kelp_v2.decode(sealed)
    overlapping = shared_range_container(overlap=True)
    for call in (kelp_v2.verify, kelp_v2.decode):
        with pytest.raises(kelp_v2.DamagedDataError, match="overlapping KEL2 tile payloads"):
            call(overlapping)


def test_rewrite_metadata_keeps_the_container_sealed():
    image = photo(20, 20, 3)
    rewritten = kelp_v2.rewrite_metadata(kelp_v2.encode(image, metadata=b"old"), b"new")
    summary = kelp_v2.verify(rewritten)
    assert summary.sealed and summary.metadata == b"new"
    assert np.array_equal(kelp_v2.decode(rewritten), image)
    damaged = bytearray(kelp_v2.encode(image))
    damaged[5] ^= 1
    with pytest.raises(kelp_v2.DamagedDataError, match="header or index damaged"):
        kelp_v2.rewrite_metadata(damaged, b"new")  # never re-seal damaged bytes


def claims(width, height):
    """A container that is only a header claiming an image of width x height."""
    return b"KEL2\x02\x01\x08\x03" + struct.pack("<IIHII", width, height, 256, 0, 1)


def test_pixel_limit_is_checked_from_the_header_before_anything_is_allocated(monkeypatch):
    with pytest.raises(kelp_v2.ImageTooLargeError,
                       match="65536 x 65536 = 4,294,967,296 pixels exceeds the limit of "
                             "268,435,456 pixels.*max_pixels=None.*kelp_v2.MAX_IMAGE_PIXELS"):
        kelp_v2.decode(claims(65536, 65536))
    # Lifted, the same bytes reach the parser, which finds the index missing.
    with pytest.raises(kelp_v2.DamagedDataError, match="truncated KEL2 index"):
        kelp_v2.decode(claims(65536, 65536), max_pixels=None)

    image = photo(30, 40, 3)
    data = kelp_v2.encode(image)
    with pytest.raises(ValueError, match="40 x 30 = 1,200 pixels exceeds the limit of 1,199"):
        kelp_v2.decode(data, max_pixels=1199)
    assert kelp_v2.decode(data, max_pixels=1200).shape == image.shape
    # A region needs only its own pixels.
    assert kelp_v2.decode(data, roi=(0, 0, 10, 10), max_pixels=100).shape == (10, 10, 3)

    monkeypatch.setattr(kelp_v2, "MAX_IMAGE_PIXELS", 1000)  # read at each call
    with pytest.raises(kelp_v2.ImageTooLargeError, match="limit of 1,000 pixels"):
        kelp_v2.decode(data)
    monkeypatch.setattr(kelp_v2, "MAX_IMAGE_PIXELS", None)
    assert kelp_v2.decode(data).shape == image.shape
    with pytest.raises(TypeError, match="max_pixels must be an integer or None"):
        kelp_v2.decode(data, max_pixels=1e9)


def test_out_of_memory_names_the_size_needed(monkeypatch):
    def no_memory(*args, **kwargs):
        raise ValueError("std::bad_alloc")  # how the codec reports a failed allocation

    real_container = kelp_v2._ext.Container

    class NoMemoryContainer:
        def __init__(self, data):
            self._container = real_container(data)

        def __getattr__(self, name):
            return getattr(self._container, name)

        decode_into = no_memory

    data = kelp_v2.encode(photo(20, 20, 3))
    monkeypatch.setattr(kelp_v2._ext, "Container", NoMemoryContainer)
    monkeypatch.setattr(kelp_v2._ext, "encode_image", no_memory)
    with pytest.raises(MemoryError, match="the image needs 1,200 bytes"):
        kelp_v2.decode(data)
    with pytest.raises(MemoryError, match="the image needs 2,400 bytes"):
        kelp_v2.encode(photo(20, 20, 3, np.uint16))


def test_exception_family():
    assert issubclass(kelp_v2.DamagedDataError, (kelp_v2.KelpError, ValueError))
    assert issubclass(kelp_v2.ImageTooLargeError, (kelp_v2.KelpError, ValueError))
    assert issubclass(kelp_v2.CancelledError, kelp_v2.KelpError)
    assert not issubclass(kelp_v2.CancelledError, ValueError)
    # Requests that can never succeed stay plain ValueError, not damage.
    with pytest.raises(ValueError, match="ROI is outside image") as caught:
        kelp_v2.decode(kelp_v2.encode(photo(8, 8, 3)), roi=(0, 0, 9, 1))
    assert not isinstance(caught.value, kelp_v2.KelpError)
    with pytest.raises(kelp_v2.DamagedDataError, match="not a supported KEL2 container"):
        kelp_v2.info(b"1234")


def test_version():
    assert kelp_v2.__version__[0].isdigit()
