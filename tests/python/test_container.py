"""write_container and inspect_container."""
import zlib

import pytest

import kelp_v2_cpp as k
from kel2_samples import grid_tiles, small_container

HEADER, ENTRY = 26, 32


def test_round_trip_reports_the_writers_layout():
    container, tiles = small_container(b"meta")
    info = k.inspect_container(container)
    assert list(info) == [
        "flags", "bit_depth", "channels", "width", "height", "tile_size", "metadata", "entries"
    ]
    assert (info["flags"], info["bit_depth"], info["channels"]) == (1, 8, 1)
    assert (info["width"], info["height"], info["tile_size"]) == (100, 100, 64)
    assert info["metadata"] == b"meta"

    offset = HEADER + 4 + ENTRY * len(tiles)  # the first payload follows the index
    assert len(info["entries"]) == len(tiles)
    for entry, tile in zip(info["entries"], tiles):
        payload = tile[8]
        assert len(entry) == 12
        assert entry[:7] == tile[:7]
        assert entry[7] == 0
        assert entry[8:] == (offset, len(payload), tile[7], zlib.crc32(payload))
        assert container[offset : offset + len(payload)] == payload
        offset += len(payload)
    assert len(container) == offset


def test_payload_kinds_and_list_tiles():
    tiles = grid_tiles(40, 16, 32)
    tiles[0] = list(tiles[0][:8]) + ["é€"]  # a list of nine, with a str payload
    tiles[1] = tiles[1][:8] + (bytearray(b"\x00\xff"),)
    container = k.write_container(0, 8, 3, 40, 16, 32, b"", tiles)
    entries = k.inspect_container(container)["entries"]
    stored = [container[e[8] : e[8] + e[9]] for e in entries]
    assert stored == ["é€".encode(), b"\x00\xff"]


def test_entries_keep_index_order():
    container = k.write_container(0, 16, 2, 100, 100, 64, b"", grid_tiles(100, 100, 64)[::-1])
    positions = [e[:2] for e in k.inspect_container(container)["entries"]]
    assert positions == [(64, 64), (0, 64), (64, 0), (0, 0)]


def test_empty_tile_list_is_header_and_metadata():
    container = k.write_container(0, 8, 1, 100, 100, 64, b"xyz", [])
    assert len(container) == HEADER + 3
    assert container[:4] == b"KEL2" and container[HEADER:] == b"xyz"
    with pytest.raises(RuntimeError, match="^KEL2 tile count mismatch$"):
        k.inspect_container(container)


@pytest.mark.parametrize(
    "tile, error, message",
    [
        ((0, 0, 64, 64, 0, 0, 1, 0), ValueError, "^tile tuple must contain nine fields$"),
        ((0, 0, 64, 64, 0, 0, 1, 0, b"", b""), ValueError, "^tile tuple must contain nine"),
        ([], ValueError, "^tile tuple must contain nine fields$"),
        ((70000, 0, 64, 64, 0, 0, 1, 0, b""), RuntimeError, None),
        ((0, -1, 64, 64, 0, 0, 1, 0, b""), RuntimeError, None),
        ((0, 0, 64, 64, 256, 0, 1, 0, b""), RuntimeError, None),
        ((0, 0, 64, 64, 0, 0, 1, 2**32, b""), RuntimeError, None),
        ((0, 0, 64.0, 64, 0, 0, 1, 0, b""), RuntimeError, None),
        ((0, 0, 64, 64, 0, 0, 1, 0, memoryview(b"ab")), RuntimeError, None),
        ((0, 0, 64, 64, 0, 0, 1, 0, 5), RuntimeError, None),
        (7, TypeError, None),
    ],
)
def test_tile_tuple_rules(tile, error, message):
    with pytest.raises(error, match=message):
        k.write_container(0, 8, 1, 100, 100, 64, b"", [tile])


def test_writer_checks_only_the_header():
    with pytest.raises(ValueError, match="^invalid KEL2 container$"):
        k.write_container(0, 12, 1, 100, 100, 64, b"", grid_tiles(100, 100, 64))
    with pytest.raises(ValueError, match="^invalid KEL2 container$"):
        k.write_container(0, 8, 1, 100, 100, 64, bytes(0x1000001), [])
    # An inconsistent tile list is written as given and refused only when read.
    container = k.write_container(0, 8, 1, 100, 100, 64, b"", [(1, 2, 3, 4, 9, 9, 9, 5, b"z")])
    with pytest.raises(RuntimeError, match="^KEL2 tile count mismatch$"):
        k.inspect_container(container)


@pytest.mark.parametrize(
    "args",
    [
        (256, 8, 1, 100, 100, 64, b"", []),  # flags beyond a byte
        (0, 8, 1, 100, 100, 65536, b"", []),  # tile size beyond 16 bits
        (0, 8, 1, 100, 100, 64, bytearray(b"m"), []),  # metadata must be bytes
        (0, 8, 1, 100, 100, 64, b"", ()),  # tiles must be a list
    ],
)
def test_writer_argument_kinds(args):
    with pytest.raises(TypeError):
        k.write_container(*args)


def test_functions_are_positional_only():
    container, _ = small_container()
    with pytest.raises(TypeError):
        k.inspect_container(value=container)
    with pytest.raises(TypeError):
        k.write_container(0, 8, 1, 100, 100, 64, b"", tiles=[])


def test_inspect_accepts_byte_buffers():
    container, _ = small_container()
    expected = k.inspect_container(container)
    assert k.inspect_container(bytearray(container)) == expected
    assert k.inspect_container(memoryview(container)) == expected
    np = pytest.importorskip("numpy")
    assert k.inspect_container(np.frombuffer(container, dtype=np.uint8)) == expected


def test_inspect_refuses_other_buffers():
    container, _ = small_container()
    np = pytest.importorskip("numpy")
    padded = container + b"\x00" * (len(container) % 2)
    for value in (
        np.frombuffer(padded, dtype=np.uint16),
        np.frombuffer(padded, dtype=np.uint8).reshape(2, -1),
        memoryview(container)[::2],
    ):
        with pytest.raises(ValueError, match="^KEL2 data must be a contiguous byte buffer$"):
            k.inspect_container(value)


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda b: b"\x01\x02\x03\x04", "not a supported KEL2 container"),
        (lambda b: b[:4] + b"\x03" + b[5:], "not a supported KEL2 container"),
        (lambda b: b[:6] + b"\x0c" + b[7:], "invalid KEL2 properties"),
        (lambda b: b[: HEADER + 4 + ENTRY * 4 - 1], "truncated KEL2 index"),
        (lambda b: b[:-1], "invalid KEL2 tile entry"),  # the last payload runs past the end
    ],
)
def test_inspect_reports_parse_errors_as_runtime_error(change, message):
    container, _ = small_container(b"meta")
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        k.inspect_container(change(container))


def test_inspect_does_not_verify_checksums():
    container, _ = small_container()
    info = k.inspect_container(container)
    offset = info["entries"][2][8]
    damaged = bytearray(container)
    damaged[offset] ^= 0xFF
    assert k.inspect_container(damaged) == info

