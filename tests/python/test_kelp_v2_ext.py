"""kelp_v2._ext and decode(out=): containers read in place, decoded into caller memory; entries
sharing or overlapping stored bytes; 10-bit containers holding larger samples."""
import mmap
import struct
import threading

import numpy as np
import pytest

import kelp_v2
import kelp_v2_cpp as native
from kelp_v2 import _ext
from kelp_v2_samples import photo

HEADER, ENTRY = 26, 32


def little(dtype):
    """The native functions take and give two-byte samples little-endian on every host."""
    return np.dtype(dtype).newbyteorder("<")


def native_encode(image, bit_depth=None, tile_size=16, metadata=b"m"):
    array = np.ascontiguousarray(image, dtype=little(image.dtype))
    height, width = array.shape[:2]
    channels = array.shape[2] if array.ndim == 3 else 1
    depth = bit_depth or (8 if array.dtype == np.uint8 else 16)
    data, _stats = native.encode_image(array, width, height, channels, depth, 8, True,
                                       "Fast", "auto", tile_size, metadata=metadata)
    return data


CONTAINERS = [
    # image, bit depth
    (photo(37, 50, 3), None),
    (photo(40, 33, 1, np.uint16), 16),
    (photo(20, 18, 4, np.uint16, top=1023), 10),
]


@pytest.mark.parametrize("image,bit_depth", CONTAINERS)
def test_container_reports_the_header_and_decodes_whole_and_regions(image, bit_depth):
    data = native_encode(image, bit_depth)
    container = _ext.Container(data)
    header = kelp_v2.info(data)
    channels = image.shape[2] if image.ndim == 3 else 1
    assert (container.width, container.height, container.channels, container.tile_size) == (
        image.shape[1], image.shape[0], channels, 16)
    assert container.bit_depth == header.bit_depth == (bit_depth or 8)
    assert container.flags == (1 | (2 if channels > 2 and image.dtype == np.uint8 else 0))
    assert container.metadata == b"m"
    assert container.tile_count == header.tiles == sum(container.mode_counts)
    assert container.mode_counts == tuple(header.tile_modes.values())
    assert container.payload_end == len(data)

    out = np.empty(image.shape, little(image.dtype))
    stats = container.decode_into(out, threads=2)
    assert np.array_equal(out, image)
    assert stats == native.decode_image(data, threads=2)["stats"]
    part = np.empty((7, 11) + image.shape[2:], little(image.dtype))
    container.decode_into(part, (3, 5, 11, 7), synchronous=True)
    assert np.array_equal(part, image[5:12, 3:14])
    once = np.empty_like(part)
    _ext.decode_into(data, once, (3, 5, 11, 7))
    assert np.array_equal(once, part)


def test_container_reads_any_byte_buffer_in_place_and_holds_it_until_released(tmp_path):
    image = photo(30, 41, 3)
    data = native_encode(image)
    path = tmp_path / "image.kel2"
    path.write_bytes(data)
    with open(path, "rb") as handle, mmap.mmap(handle.fileno(), 0, access=mmap.ACCESS_READ) as m:
        buffers = [data, bytearray(data), memoryview(data), np.frombuffer(data, np.uint8), m]
        for buffer in buffers:
            out = np.empty_like(image)
            _ext.Container(buffer).decode_into(out)
            assert np.array_equal(out, image)
        held = _ext.Container(m)
        with pytest.raises(BufferError):
            m.close()  # still exported to the container
        held.release()
    growing = bytearray(data)
    held = _ext.Container(growing)
    with pytest.raises(BufferError):
        growing += b"x"
    held.release()
    growing += b"x"  # released: the buffer is the caller's again
    with pytest.raises(ValueError, match="released"):
        held.decode_into(np.empty_like(image))
    assert held.width == 41


@pytest.mark.parametrize("out,message", [
    (np.empty((30, 41, 3), np.uint8)[:, ::-1], "C-contiguous buffer of exactly 3690 bytes"),
    (np.empty((30, 41, 2), np.uint8), "exactly 3690 bytes"),
    (np.empty(3691, np.uint8), "exactly 3690 bytes"),
    (bytes(3690), "read-only"),
])
def test_decode_into_refuses_targets_that_do_not_fit(out, message):
    container = _ext.Container(native_encode(photo(30, 41, 3)))
    with pytest.raises(ValueError, match=message):
        container.decode_into(out)


@pytest.mark.parametrize("data,roi,message", [
    (b"KEL2", None, "not a supported KEL2 container"),
    (bytes(native_encode(photo(10, 10, 1))), (5, 0, 6, 1), "ROI is outside image"),
    (np.zeros((2, 40), np.uint8), None, "contiguous byte buffer"),
])
def test_decode_into_reports_the_codec_messages(data, roi, message):
    with pytest.raises(ValueError, match=message):
        _ext.decode_into(data, bytearray(100), roi)


@pytest.mark.parametrize("args,kwargs", [
    ((photo(40, 37, 3), 37, 40, 3, 8, 8, True, "Balanced", "auto", 16), {}),
    ((photo(30, 20, 2, np.uint16), 20, 30, 2, 16, 5, False, "Fast", "wavelet", 16),
     dict(metadata=b"m", max_error=0)),
    ((photo(24, 24, 1), 24, 24, 1, 8, 8, False, "Extreme", "auto", 16), dict(max_error=2)),
])
def test_encode_image_reads_in_place_and_gives_the_public_bytes(args, kwargs):
    pixels = np.ascontiguousarray(args[0], dtype=little(args[0].dtype))
    data, stats = _ext.encode_image(pixels, *args[1:], **kwargs)
    assert (data, stats) == native.encode_image(pixels, *args[1:], **kwargs)


@pytest.mark.parametrize("pixels,message", [
    (np.zeros((16, 16), dtype=np.uint8, order="F")[:, :8], "pixels must be a contiguous buffer"),
    (bytes(127), "pixel buffer length does not match image properties"),
])
def test_encode_image_keeps_the_public_buffer_rules(pixels, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        _ext.encode_image(pixels, 8, 16, 1, 8, 8, True, "Fast", "auto", 16)


def test_tokens_of_kelp_v2_cpp_follow_and_cancel():
    image = photo(48, 64, 3)
    container = _ext.Container(native_encode(image))
    token = native.OperationToken()
    out = np.empty_like(image)
    container.decode_into(out, token=token, threads=2)
    assert (token.stage, token.completed, token.total) == ("decode", 12, 12)
    token.reset()
    token.cancel()
    with pytest.raises(ValueError, match="operation cancelled"):
        container.decode_into(out, token=token)
    with pytest.raises(RuntimeError):
        container.decode_into(out, token=object())


def test_one_container_serves_several_threads_at_once():
    image = photo(96, 80, 3, seed=7)
    container = _ext.Container(native_encode(image))
    results, errors = [], []

    def work(k):
        try:
            for _ in range(20):
                out = np.empty((40, 30, 3), np.uint8)
                container.decode_into(out, (k, k, 30, 40), threads=1)
                results.append(np.array_equal(out, image[k:k + 40, k:k + 30]))
        except Exception as error:  # reported below
            errors.append(error)

    threads = [threading.Thread(target=work, args=(k * 9,)) for k in range(4)]
    for thread in threads:
        thread.start()
    container.release()  # while they run: their decodes keep the buffer until they end
    for thread in threads:
        thread.join()
    assert all(results) and all(isinstance(e, ValueError) for e in errors)


def test_package_decode_returns_owned_writable_arrays_or_fills_out():
    image = photo(33, 70, 3)
    data = kelp_v2.encode(image, tile_size=16)
    decoded = kelp_v2.decode(data)
    assert decoded.flags.writeable and decoded.flags.owndata
    decoded[0, 0, 0] ^= 1  # writable in place
    out = np.zeros((21, 40, 3), np.uint8)
    assert kelp_v2.decode(data, roi=(5, 3, 40, 21), out=out) is out
    assert np.array_equal(out, image[3:24, 5:45])


@pytest.mark.parametrize("out,error,message", [
    (np.zeros((33, 70, 3), np.uint16), TypeError, "dtype uint8"),
    (np.zeros((70, 33, 3), np.uint8), ValueError, "shape \\(33, 70, 3\\)"),
    (np.zeros((33, 70), np.uint8), ValueError, "shape \\(33, 70, 3\\)"),
    (np.zeros((33, 140, 3), np.uint8)[:, ::2], ValueError, "C-contiguous"),
    (np.zeros((33, 70, 3), np.uint8).setflags(write=False), None, None),
    (bytearray(33 * 70 * 3), TypeError, "NumPy array"),
])
def test_package_decode_refuses_outs_that_do_not_fit(out, error, message):
    data = kelp_v2.encode(photo(33, 70, 3), tile_size=16)
    if out is None:  # setflags returns None: build the read-only case here
        out = np.zeros((33, 70, 3), np.uint8)
        out.setflags(write=False)
        error, message = ValueError, "writable"
    with pytest.raises(error, match=message):
        kelp_v2.decode(data, out=out)


# Two-byte samples land in `out` in its own byte order, whichever the host's is; the bytes
# prove it, not only the values.
@pytest.mark.parametrize("order", ["<", ">", "="])
def test_package_decode_fills_outs_of_either_byte_order(order):
    image = photo(9, 8, 2, np.uint16)
    data = kelp_v2.encode(image)
    out = np.zeros((9, 8, 2), f"{order}u2")
    assert kelp_v2.decode(data, out=out) is out
    assert np.array_equal(out, image)
    assert out.tobytes() == image.astype(out.dtype).tobytes()
    region = np.zeros((3, 4, 2), f"{order}u2")
    with kelp_v2.open(data) as lazy:
        assert lazy.read((2, 1, 4, 3), out=region) is region
    assert np.array_equal(region, image[1:4, 2:6])


def test_package_decode_refuses_outs_of_other_sample_types():
    data = kelp_v2.encode(photo(9, 8, 0, np.uint16))
    for dtype in (np.uint8, np.int16, ">i2", np.uint32):
        with pytest.raises(TypeError, match="dtype uint16"):
            kelp_v2.decode(data, out=np.zeros((9, 8), dtype))


def relabelled_ten_bit():
    """A 16-bit container whose header now claims 10 bits: samples up to 65,535 inside."""
    image = photo(20, 24, 0, np.uint16, top=1023)
    image[3, 5] = 65044
    data = bytearray(native_encode(image, 16))
    data[6] = 10
    return bytes(data), image


def test_ten_bit_container_with_larger_samples_is_damaged_for_the_package():
    data, image = relabelled_ten_bit()
    with pytest.raises(ValueError, match="sample exceeds the bit depth"):
        kelp_v2.decode(data)
    with pytest.raises(ValueError, match="sample exceeds the bit depth"):
        _ext.decode_into(data, np.empty(image.shape, little(image.dtype)))
    # A region without such samples decodes; the fixed native function keeps its contract.
    assert np.array_equal(kelp_v2.decode(data, roi=(8, 0, 16, 20)), image[:, 8:])
    assert native.decode_image(data)["pixels"] == image.astype("<u2").tobytes()


def test_ten_bit_lossy_wavelet_overshoot_is_clamped_by_the_package_only():
    # The lossy inverse transform rings past the input's range. The native module returns
    # what the codec decodes; the package clamps to 1023, so its own files read back as
    # valid 10-bit images everywhere (kelp2 decode, transcoding).
    image = np.random.default_rng(3).integers(0, 1024, size=(40, 70, 3), dtype=np.uint16)
    data = kelp_v2.encode(image, bit_depth=10, lossless=False, quality=6, codec="wavelet",
                          tile_size=16)
    raw = np.frombuffer(native.decode_image(data)["pixels"], "<u2").reshape(image.shape)
    assert raw.max() > 1023  # the case this test is about
    assert np.array_equal(kelp_v2.decode(data), np.minimum(raw, 1023))


def entries(data):
    count = struct.unpack_from("<I", data, 22)[0]
    start = HEADER + struct.unpack_from("<I", data, 18)[0]
    return [start + ENTRY * n for n in range(count)], count


def point(data, entry, offset, size):
    """Points index entry `entry` at [offset, offset + size) with a matching checksum."""
    struct.pack_into("<QII", data, entry + 12, offset, size, 0)
    struct.pack_into("<I", data, entry + 28, native.crc32(bytes(data[offset:offset + size])))


def test_entries_sharing_one_payload_decode_and_rewrite_without_growing():
    # 4,096 raw 16 x 16 tiles over one stored copy: the rewrite once took 4,096 copies of it.
    tile = photo(16, 16, 1).reshape(16, 16)
    tiles = [(x, y, 16, 16, 0, 0, 1, 256, tile.tobytes() if x == y == 0 else b"")
             for y in range(0, 1024, 16) for x in range(0, 1024, 16)]
    data = bytearray(native.write_container(0, 8, 1, 1024, 1024, 16, b"", tiles))
    offsets, count = entries(data)
    first = HEADER + ENTRY * count
    for entry in offsets:
        point(data, entry, first, 256)
    data = bytes(data)
    assert np.array_equal(kelp_v2.decode(data), np.tile(tile, (64, 64)))
    rewritten = native.rewrite_metadata(data, b"new metadata")
    assert len(rewritten) == len(data) + len(b"new metadata")
    assert np.array_equal(kelp_v2.decode(rewritten), np.tile(tile, (64, 64)))


@pytest.mark.parametrize("shift,size,refused", [
    (100, 256, True),    # starts inside the first tile's bytes
    (-10, 256, True),    # ends inside the third tile's bytes
    (0, 256, False),     # the first tile's bytes exactly: shared
])
def test_ranges_overlapping_without_being_identical_are_a_damaged_index(shift, size, refused):
    tile = photo(16, 16, 1).reshape(16, 16)
    tiles = [(x, y, 16, 16, 0, 0, 1, 256, tile.tobytes()) for y in (0, 16) for x in (0, 16)]
    data = bytearray(native.write_container(0, 8, 1, 32, 32, 16, b"", tiles))
    offsets, count = entries(data)
    first = HEADER + ENTRY * count
    target = first + shift if shift >= 0 else first + 2 * 256 + shift
    point(data, offsets[1], target, size)
    data = bytes(data)
    if refused:
        for call in (lambda: kelp_v2.decode(data), lambda: native.decode_image(data),
                     lambda: native.rewrite_metadata(data, b"")):
            with pytest.raises(ValueError, match="overlapping KEL2 tile payloads"):
                call()
    else:
        assert np.array_equal(kelp_v2.decode(data), np.tile(tile, (2, 2)))
