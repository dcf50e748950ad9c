"""Hostile files that used to get past the integrity checks, each as a small fixture: the seal
switched off through the index, one stored frame shared by every entry, lossy 10-bit output
above 1023, a file cut short under a reader, and a small file declaring gigabytes."""
import asyncio
import pickle
import struct
import subprocess
import sys
import time

import numpy as np
import pytest

import kelp_v2
import kelp_v2_cpp
from kelp_v2_samples import photo

SEAL = 12
HEADER = struct.Struct("<4sBBBBIIHII")
ENTRY = struct.Struct("<HHHHBBBBQIII")


def sealed(body: bytes) -> bytes:
    return body + struct.pack("<4sII", b"K2SL", kelp_v2_cpp.crc32(body), SEAL)


def zstd_frame(payload: bytes, empty_blocks: int = 0, rle: bool = False) -> bytes:
    """A zstd frame without a stated content size: `empty_blocks` empty raw blocks, then
    `payload` as one last raw block (or, with `rle`, as RLE blocks of its first byte)."""
    blocks = b"\0\0\0" * empty_blocks
    if rle:
        chunk = 128 << 10
        sizes = [min(chunk, len(payload) - at) for at in range(0, len(payload), chunk)]
        for i, size in enumerate(sizes):
            last = int(i == len(sizes) - 1)
            blocks += (size << 3 | 1 << 1 | last).to_bytes(3, "little") + payload[:1]
        window = 7  # 128 KiB
    else:
        blocks += (len(payload) << 3 | 1).to_bytes(3, "little") + payload
        window = max(0, (len(payload) - 1).bit_length() - 10)
    return struct.pack("<I", 0xFD2FB528) + bytes([0, window << 3]) + blocks


def shared_frame_container(width: int, height: int, channels: int, bit_depth: int, tile: int,
                           frame: bytes) -> bytes:
    """A raw-mode container whose every entry points at the one stored `frame`."""
    columns, rows = width // tile, height // tile
    raw_size = tile * tile * channels * (1 if bit_depth == 8 else 2)
    data_start = HEADER.size + ENTRY.size * columns * rows
    crc = kelp_v2_cpp.crc32(frame)
    index = b"".join(ENTRY.pack(c * tile, r * tile, tile, tile, 0, 1, 1, 0, data_start,
                                len(frame), raw_size, crc)
                     for r in range(rows) for c in range(columns))
    header = HEADER.pack(b"KEL2", 2, 1, bit_depth, channels, width, height, tile, 0,
                         columns * rows)
    return header + index + frame


def run_isolated(code: str, timeout: float = 60) -> subprocess.CompletedProcess[str]:
    """Runs `code` in a fresh interpreter, so a crash or a hang fails the test instead of
    taking the run down with it."""
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=timeout)


# The seal ------------------------------------------------------------------------------------

def test_an_index_edit_cannot_switch_the_seal_off():
    image = photo(32, 32, 1, seed=3)
    data = bytearray(kelp_v2.encode(image, tile_size=16, codec="raw", metadata=b"m"))
    index_start = HEADER.size + 1
    last = index_start + 3 * ENTRY.size
    size_at = last + 20
    # The last entry's payload now reaches into the seal, and the metadata is changed too.
    size = struct.unpack_from("<I", data, size_at)[0]
    struct.pack_into("<I", data, size_at, size + 4)
    data[26] ^= 1
    for read in (kelp_v2.decode, kelp_v2.info, kelp_v2.verify, kelp_v2.open):
        with pytest.raises(kelp_v2.DamagedDataError, match="seal does not match"):
            read(bytes(data))
    with pytest.raises(kelp_v2.DamagedDataError):
        kelp_v2.decode(bytes(data), roi=(0, 0, 4, 4))


@pytest.mark.parametrize("cut", [1, 4, 8, 11])
def test_a_seal_cut_short_is_not_an_ordinary_unsealed_file(cut, tmp_path):
    data = kelp_v2.encode(photo(32, 32, 3), tile_size=16)
    with pytest.raises(kelp_v2.DamagedDataError, match="seal missing or cut"):
        kelp_v2.verify(data[:-cut])
    path = tmp_path / "cut.kel2"
    path.write_bytes(data[:-cut])
    run = subprocess.run([sys.executable, "-m", "kelp_v2", "verify", str(path)],
                         capture_output=True, text=True)
    assert run.returncode == 1 and "seal missing or cut" in run.stdout


def test_verify_names_the_three_states(tmp_path):
    data = kelp_v2.encode(photo(32, 32, 3), tile_size=16)
    assert kelp_v2.verify(data).integrity == "sealed and intact"
    assert kelp_v2.verify(data[:-SEAL]).integrity == "unsealed"
    damaged = bytearray(data)
    damaged[-SEAL - 1] ^= 1
    files = {"good": data, "plain": data[:-SEAL], "bad": bytes(damaged)}
    for name, content in files.items():
        (tmp_path / f"{name}.kel2").write_bytes(content)
    run = subprocess.run([sys.executable, "-m", "kelp_v2", "verify",
                          *(str(tmp_path / f"{n}.kel2") for n in files)],
                         capture_output=True, text=True)
    lines = run.stdout.splitlines()
    assert run.returncode == 1
    assert "OK (sealed and intact" in lines[0]
    assert "OK (unsealed" in lines[1]
    assert "DAMAGED" in lines[2]


# Decode work ---------------------------------------------------------------------------------

def test_entries_sharing_one_frame_cost_one_decompression():
    # 4096 entries share one frame of ~1 MiB of empty zstd blocks: decompressed per entry
    # that is 4 GiB of frame parsing; once, it is a millisecond.
    tile_bytes = bytes(range(256))
    frame = zstd_frame(tile_bytes, empty_blocks=350_000)
    data = sealed(shared_frame_container(16 * 64, 16 * 64, 1, 8, 16, frame))
    assert len(data) < 1_300_000
    code = f"""
import kelp_v2, numpy as np, sys
data = sys.stdin.buffer.read()
out = kelp_v2.decode(data)
assert (out.reshape(64, 16, 64, 16).transpose(0, 2, 1, 3).reshape(-1, 256)
        == np.frombuffer(bytes(range(256)), np.uint8)).all()
print(kelp_v2.verify(data).integrity)
"""
    started = time.monotonic()
    run = subprocess.run([sys.executable, "-c", code], input=data, capture_output=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr.decode()
    assert run.stdout.decode().strip() == "sealed and intact"
    # Not a speed check: before, this took minutes on any machine.
    assert time.monotonic() - started < 60


def test_entries_sharing_a_frame_with_another_checksum_are_refused():
    frame = zstd_frame(bytes(256))
    data = bytearray(shared_frame_container(32, 32, 1, 8, 16, frame))
    struct.pack_into("<I", data, HEADER.size + 3 * ENTRY.size + 28, 0)  # last entry's CRC
    with pytest.raises(kelp_v2.DamagedDataError, match="checksum mismatch"):
        kelp_v2.decode(bytes(data))
    assert kelp_v2.decode(bytes(data), roi=(0, 0, 16, 16)).sum() == 0


# Output ranges and size guards ---------------------------------------------------------------

def test_lossy_ten_bit_output_stays_within_ten_bits(tmp_path):
    rng = np.random.default_rng(7)
    image = np.clip(1000 + rng.integers(-60, 60, (64, 64, 3)), 0, 1023).astype(np.uint16)
    image[::7] = 1023
    for quality in (1, 10):
        data = kelp_v2.encode(image, bit_depth=10, lossless=False, quality=quality)
        decoded = kelp_v2.decode(data)
        assert decoded.max() <= 1023
        path = tmp_path / f"q{quality}.kel2"
        path.write_bytes(data)
        with kelp_v2.open(path) as lazy:
            assert np.array_equal(np.asarray(lazy), decoded)
        out = tmp_path / f"q{quality}.npy"
        run = subprocess.run([sys.executable, "-m", "kelp_v2", "decode", str(path), str(out)],
                             capture_output=True, text=True)
        assert run.returncode == 0, run.stderr
        assert np.array_equal(np.load(out), decoded)


def test_a_lossy_sixteen_bit_file_relabelled_ten_bit_reads_within_ten_bits():
    image = np.random.default_rng(1).integers(50000, 65535, (32, 32)).astype(np.uint16)
    native = bytearray(kelp_v2.encode(image, lossless=False, quality=3, codec="wavelet")[:-SEAL])
    native[6] = 10
    assert kelp_v2.decode(bytes(native)).max() <= 1023


def test_a_small_file_declaring_eight_gib_is_refused_before_allocating():
    # 16384 x 16384 pixels of 16 channels at 16 bits: within the pixel limit, 8 GiB of output.
    tile = 256
    frame = zstd_frame(bytes(tile * tile * 16 * 2), rle=True)
    data = sealed(shared_frame_container(16384, 16384, 16, 16, tile, frame))
    assert len(data) < 200_000
    assert 16384 * 16384 <= kelp_v2.MAX_IMAGE_PIXELS
    with pytest.raises(kelp_v2.ImageTooLargeError, match="bytes"):
        kelp_v2.decode(data)
    with kelp_v2.open(data) as lazy:
        with pytest.raises(kelp_v2.ImageTooLargeError):
            np.asarray(lazy)
        assert lazy[:16, :16].shape == (16, 16, 16)  # small reads still work
    # The limit lifted, a region of it decodes as the frame says.
    assert kelp_v2.decode(data, roi=(300, 300, 8, 8), max_pixels=None).sum() == 0


# Files changing under a reader ---------------------------------------------------------------

def test_a_file_truncated_under_a_reader_is_damaged_not_a_signal(tmp_path):
    path = tmp_path / "x.kel2"
    path.write_bytes(kelp_v2.encode(photo(256, 256, 3), tile_size=32))
    code = f"""
import os, kelp_v2
image = kelp_v2.open({str(path)!r})
image[:8, :8]
os.truncate({str(path)!r}, os.path.getsize({str(path)!r}) // 2)
try:
    image[200:, 200:]
except kelp_v2.DamagedDataError as error:
    print("refused:", error)
"""
    run = run_isolated(code)
    assert run.returncode == 0, (run.returncode, run.stderr)
    assert "refused:" in run.stdout and "truncated or replaced" in run.stdout


def test_a_pickled_image_refuses_a_changed_file(tmp_path):
    path = tmp_path / "x.kel2"
    first = photo(32, 32, 0, seed=1)
    path.write_bytes(kelp_v2.encode(first, tile_size=16))
    with kelp_v2.open(path) as image:
        saved = pickle.dumps(image)
    with pickle.loads(saved) as again:  # unchanged: opens
        assert np.array_equal(np.asarray(again), first)
    path.write_bytes(kelp_v2.encode(photo(32, 32, 0, seed=2), tile_size=16))
    with pytest.raises(kelp_v2.DamagedDataError, match="changed since"):
        pickle.loads(saved)


def test_the_lazy_reader_raises_the_package_exceptions(tmp_path):
    data = bytearray(kelp_v2.encode(photo(64, 64, 3), tile_size=16))
    data[-SEAL - 1] ^= 1  # the last tile's payload
    path = tmp_path / "x.kel2"
    path.write_bytes(data)
    with pytest.raises(kelp_v2.DamagedDataError):
        kelp_v2.open(path)
    with kelp_v2.open(path, verify=False) as image:
        assert image[:16, :16].shape == (16, 16, 3)
        with pytest.raises(kelp_v2.DamagedDataError, match="checksum"):
            image[48:, 48:]
    path.write_bytes(b"KEL2 but nothing else")
    with pytest.raises(kelp_v2.DamagedDataError):
        kelp_v2.open(path)
    with kelp_v2.open(bytes(kelp_v2.encode(photo(64, 64, 0)))) as image:
        kelp_v2.MAX_IMAGE_PIXELS, saved = 100, kelp_v2.MAX_IMAGE_PIXELS
        try:
            with pytest.raises(kelp_v2.ImageTooLargeError):
                np.asarray(image)
            assert image[:10, :10].shape == (10, 10)
        finally:
            kelp_v2.MAX_IMAGE_PIXELS = saved


def test_the_zarr3_serializer_refuses_a_chunk_of_another_dtype():
    zarr = pytest.importorskip("zarr")
    from kelp_v2.zarr import KelpCodec

    array = zarr.create_array(store={}, shape=(16, 16), chunks=(16, 16), dtype="uint8",
                              serializer=KelpCodec(), compressors=None)
    layout = array._async_array._chunk_spec if hasattr(array._async_array, "_chunk_spec") else None
    if layout is None:
        from zarr.core.array_spec import ArrayConfig, ArraySpec
        from zarr.core.buffer import default_buffer_prototype
        from zarr.core.dtype import UInt8

        layout = ArraySpec(shape=(16, 16), dtype=UInt8(), fill_value=0,
                           config=ArrayConfig.from_dict({}), prototype=default_buffer_prototype())
    chunk = layout.prototype.nd_buffer.from_numpy_array(np.full((16, 16), 300, np.uint16))
    with pytest.raises(TypeError, match="dtype uint16 for an array of dtype uint8"):
        asyncio.run(KelpCodec()._encode_single(chunk, layout))
