"""Big images: write() streams band by band to the bytes of encode(); open() reads regions
lazily; decode has no output ceiling of its own."""
import os
import pickle
import threading

import numpy as np
import pytest

import kelp_v2
import kelp_v2_cpp
import kelp_v2._codec
import kelp_v2._lazy
from kelp_v2 import _container, _integrity
from kelp_v2_samples import photo


def expected_file(image, **options):
    """What write() must produce: the package's encode, sealed as every file it writes is."""
    data = kelp_v2.encode(image, **options)
    return data if _integrity.is_sealed(memoryview(data)) else _integrity.seal(data)


def sample(shape, dtype=np.uint8, top=None, seed=1):
    channels = shape[2] if len(shape) == 3 else 0
    return photo(shape[0], shape[1], channels, dtype, seed=seed, top=top).reshape(shape)


# shape, dtype, options, band_rows: partial last bands, tile sizes that do not divide the
# image, 1 to 16 channels, 8/10/16 bits, lossless and lossy, forced modes and metadata.
WRITES = [
    ((70, 90, 3), np.uint8, dict(tile_size=16), 1),
    ((70, 90, 3), np.uint8, dict(tile_size=16), 3),
    ((129, 64, 4), np.uint8, dict(tile_size=64, lossless=False, quality=4), 1),
    ((100, 37), np.uint16, dict(tile_size=32, lossless=False, quality=7), 2),
    ((33, 20, 16), np.uint16, dict(tile_size=16, bit_depth=10), 1),
    ((50, 50, 2), np.uint8, dict(tile_size=24, metadata=b"scan 7"), 1),
    ((300, 40), np.uint16, dict(tile_size=256, preset="Fast"), 1),
    ((45, 61, 5), np.uint8, dict(tile_size=16, codec="raw"), 2),
    ((64, 64, 3), np.uint16, dict(tile_size=16, codec="wavelet", lossless=False), 1),
    ((1, 1), np.uint8, dict(tile_size=16), 1),
    ((90, 70, 3), np.uint8, dict(tile_size=16), None),
]


@pytest.mark.parametrize("shape,dtype,options,band_rows", WRITES)
def test_write_gives_the_bytes_of_encode(tmp_path, shape, dtype, options, band_rows):
    top = 1023 if options.get("bit_depth") == 10 else None
    image = sample(shape, dtype, top)
    path = tmp_path / "out.kel2"
    length = kelp_v2.write(path, image, band_rows=band_rows, **options)
    written = path.read_bytes()
    assert length == len(written)
    assert written == expected_file(image, **options)
    channels = shape[2] if len(shape) == 3 else 1
    depth = options.get("bit_depth", 8 * np.dtype(dtype).itemsize)
    native, _ = kelp_v2_cpp.encode_image(
        np.ascontiguousarray(image, dtype=image.dtype.newbyteorder("<")), shape[1], shape[0],
        channels, depth,
        options.get("quality", 8), options.get("lossless", True),
        options.get("preset", "Balanced"), options.get("codec", "auto"),
        options["tile_size"], metadata=options.get("metadata", b""))
    assert written == _integrity.seal(native)
    assert list(tmp_path.iterdir()) == [path]


SOURCES = {
    "memmap": lambda image, tmp: _memmap(image, tmp),
    "fortran order": lambda image, tmp: np.asfortranarray(image),
    "zarr": lambda image, tmp: _zarr(image, tmp),
    "dask": lambda image, tmp: pytest.importorskip("dask.array").from_array(image,
                                                                            chunks=(13, 17, 3)),
}


def _memmap(image, tmp):
    mapped = np.memmap(tmp / "samples.raw", dtype=image.dtype, mode="w+", shape=image.shape)
    mapped[:] = image
    return mapped


def _zarr(image, tmp):
    zarr = pytest.importorskip("zarr")
    array = zarr.create_array(tmp / "z.zarr", shape=image.shape, chunks=(20, 20, 3),
                              dtype=image.dtype)
    array[:] = image
    return array


@pytest.mark.parametrize("kind", sorted(SOURCES))
def test_write_takes_arrays_it_reads_band_by_band(tmp_path, kind):
    image = sample((75, 66, 3), seed=3)
    path = tmp_path / "out.kel2"
    kelp_v2.write(path, SOURCES[kind](image, tmp_path), tile_size=16, band_rows=2)
    assert path.read_bytes() == expected_file(image, tile_size=16)


class Slicing:
    """Records which row bands a writer asked for."""

    def __init__(self, image):
        self.image, self.shape, self.dtype, self.asked = image, image.shape, image.dtype, []

    def __getitem__(self, key):
        self.asked.append((key.start, key.stop))
        return self.image[key]


def test_write_reads_whole_tile_rows_once_each(tmp_path):
    source = Slicing(sample((100, 40), np.uint16))
    kelp_v2.write(tmp_path / "out.kel2", source, tile_size=32)
    assert source.asked == [(0, 100)]
    source.asked.clear()
    kelp_v2.write(tmp_path / "out.kel2", source, tile_size=32, band_rows=1)
    assert source.asked == [(0, 32), (32, 64), (64, 96), (96, 100)]


def test_write_reports_progress_over_the_whole_image(tmp_path):
    seen = []
    kelp_v2.write(tmp_path / "out.kel2", sample((64, 48, 3)), tile_size=16, band_rows=1,
                  progress=lambda *report: seen.append(report))
    encode = [r for r in seen if r[0] == "encode"]
    assert all(total == 12 for _, _, total in seen)
    assert [c for _, c, _ in encode] == sorted(c for _, c, _ in encode)
    assert encode[-1] == ("encode", 12, 12) and seen[-1] == ("container", 12, 12)


class FailingBand(Slicing):
    def __getitem__(self, key):
        if key.start >= 32:
            raise OSError("disk went away")
        return super().__getitem__(key)


def last_row_too_deep():
    image = np.full((40, 20), 7, np.uint16)
    image[-1, -1] = 1024
    return image


BAD_WRITES = [
    (np.zeros((20, 20), np.float32), {}, TypeError, "uint8 or uint16"),
    (np.zeros((4, 20, 20, 3), np.uint8), {}, ValueError, "shape \\(height, width\\)"),
    (np.zeros((20, 20, 17), np.uint8), {}, ValueError, "1 to 16 channels"),
    (np.zeros((0, 20), np.uint8), {}, ValueError, "empty"),
    ([[1, 2], [3, 4]], {}, TypeError, "shape and dtype"),
    (np.zeros((20, 20), np.uint8), dict(bit_depth=16), ValueError, "bit_depth=16"),
    (np.zeros((20, 20), np.uint8), dict(quality=11), ValueError, "quality"),
    # The bands before the one that fails have been written by then.
    (last_row_too_deep(), dict(bit_depth=10), ValueError, "at most 1023"),
    (FailingBand(np.zeros((64, 20), np.uint8)), {}, OSError, "disk went away"),
]


@pytest.mark.parametrize("image,options,error,message", BAD_WRITES)
def test_a_failed_write_leaves_no_file_and_keeps_an_old_one(tmp_path, image, options, error,
                                                            message):
    fresh = tmp_path / "fresh.kel2"
    old = tmp_path / "old.kel2"
    old.write_bytes(b"previous contents")
    for path in (fresh, old):
        with pytest.raises(error, match=message):
            kelp_v2.write(path, image, tile_size=16, band_rows=1, **options)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["old.kel2"]
    assert old.read_bytes() == b"previous contents"


def test_crc32_combine_matches_a_crc_over_the_joined_bytes():
    import zlib

    rng = np.random.default_rng(5)
    for a_len, b_len in [(0, 0), (1, 0), (0, 1), (26, 12_345), (1000, 1), (7, 1 << 16)]:
        a = rng.integers(0, 256, a_len, dtype=np.uint8).tobytes()
        b = rng.integers(0, 256, b_len, dtype=np.uint8).tobytes()
        assert _container.crc32_combine(zlib.crc32(a), zlib.crc32(b), len(b)) == zlib.crc32(a + b)


# --- open(): lazy regions ----------------------------------------------------------------


@pytest.fixture(scope="module")
def colour_file(tmp_path_factory):
    image = sample((150, 130, 3), seed=8)
    path = tmp_path_factory.mktemp("lazy") / "colour.kel2"
    kelp_v2.write(path, image, tile_size=32, metadata=b"m")
    return path, image


@pytest.fixture(scope="module")
def grey_file(tmp_path_factory):
    image = sample((70, 90), np.uint16, seed=9)
    path = tmp_path_factory.mktemp("lazy") / "grey.kel2"
    kelp_v2.write(path, image, tile_size=16, lossless=False, quality=6)
    return path, kelp_v2.decode(path.read_bytes())


SLICES = [
    np.s_[:, :],
    np.s_[5:20, 7:40],
    np.s_[31:33, 31:33],             # four tiles meeting at a corner
    np.s_[-5:, -3:],                 # bottom-right edge tiles
    np.s_[:1],                       # a single row
    np.s_[:, -1],                    # a single column, dropped
    np.s_[17],                       # one row by integer
    np.s_[-1, -1],                   # the last pixel
    np.s_[::7, ::-3],                # steps, one reversed
    np.s_[140:3:-9, 100:200],        # reversed rows, a stop past the edge
    np.s_[10:50:4, 1:99:5, 1],       # steps and one channel
    np.s_[..., 0],
    np.s_[..., -2:],
    np.s_[3:3, :],                   # empty
    np.s_[50:10, 5],                 # empty rows, dropped column
]


@pytest.mark.parametrize("key", SLICES, ids=str)
def test_lazy_slices_equal_the_same_slice_of_a_whole_decode(colour_file, grey_file, key):
    for path, whole in (colour_file, grey_file):
        if whole.ndim == 2 and isinstance(key, tuple) and len(key) == 3:
            continue
        with kelp_v2.open(path) as image:
            got = image[key]
        want = whole[key]
        assert got.shape == want.shape and got.dtype == want.dtype
        assert np.array_equal(got, want)


def test_lazy_image_describes_the_container(colour_file):
    path, whole = colour_file
    summary = kelp_v2.info(path.read_bytes())
    with kelp_v2.open(path) as image:
        assert (image.shape, image.dtype, image.ndim) == (whole.shape, whole.dtype, 3)
        assert (image.bit_depth, image.tile_size, image.metadata) == (8, 32, b"m")
        assert image.lossless and image.tiles == 25
        assert image.tile_modes == summary.tile_modes
        assert np.array_equal(np.asarray(image), whole)
        out = np.zeros((10, 20, 3), np.uint8)
        assert image.read((100, 140, 20, 10), out=out) is out
        assert np.array_equal(out, whole[140:150, 100:120])
    assert image.closed
    with pytest.raises(ValueError, match="closed"):
        image[0]


class CountingContainer:
    """Records how many tiles each read decoded."""

    def __init__(self, container):
        self.container, self.decoded = container, []

    def decode_into(self, out, roi, **kw):
        stats = self.container.decode_into(out, roi, **kw)
        self.decoded.append(sum(stats[m] for m in kelp_v2.MODES))
        return stats

    def __getattr__(self, name):
        return getattr(self.container, name)


def test_a_region_decodes_only_the_tiles_it_touches(colour_file):
    path, _ = colour_file
    with kelp_v2.open(path) as image:
        image._container = counting = CountingContainer(image._container)
        image[31:33, 31:33]
        image[40:41, 0:5]
        image[::40, ::40]
        image[:]
        rows = list(image)
    assert counting.decoded == [4, 1, 16, 25, 5, 5, 5, 5, 5]
    assert np.array_equal(np.stack(rows), colour_file[1])


def test_a_large_read_goes_in_bands_of_tile_rows(colour_file, monkeypatch):
    path, whole = colour_file
    monkeypatch.setattr(kelp_v2._lazy, "_BAND_BYTES", 1)  # one row of tiles per band
    with kelp_v2.open(path) as image:
        image._container = counting = CountingContainer(image._container)
        assert np.array_equal(image[20:150:3, 5:], whole[20:150:3, 5:])
    assert counting.decoded == [5, 5, 5, 5, 5]


def test_lazy_image_takes_a_buffer_and_travels_by_pickle(colour_file):
    path, whole = colour_file
    data = path.read_bytes()
    for source in (path, str(path), data, bytearray(data), np.frombuffer(data, np.uint8)):
        with kelp_v2.open(source) as image:
            copy = pickle.loads(pickle.dumps(image))
            assert np.array_equal(copy[100:, 3:9], whole[100:, 3:9])
            assert copy.path == image.path
            copy.close()


def test_concurrent_reads_match(colour_file):
    path, whole = colour_file
    errors = []
    with kelp_v2.open(path) as image:
        def work(seed):
            rng = np.random.default_rng(seed)
            for _ in range(20):
                y, x = rng.integers(0, 140), rng.integers(0, 120)
                if not np.array_equal(image[y:y + 10, x:x + 10], whole[y:y + 10, x:x + 10]):
                    errors.append((y, x))

        threads = [threading.Thread(target=work, args=(s,)) for s in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert errors == []


def damage(data, at):
    data = bytearray(data)
    data[at] ^= 0x40
    return bytes(data)


def test_a_damaged_tile_fails_only_the_reads_that_touch_it(colour_file, tmp_path):
    path, whole = colour_file
    data = path.read_bytes()
    entry = kelp_v2_cpp.inspect_container(data[:-_integrity.SEAL_SIZE])["entries"][6]
    x, y, offset = entry[0], entry[1], entry[8]  # the tile at (32, 32)
    bad = tmp_path / "bad.kel2"
    bad.write_bytes(damage(data, offset + 3))
    with pytest.raises(ValueError, match="seal"):
        kelp_v2.open(bad)
    with kelp_v2.open(bad, verify=False) as image:
        assert np.array_equal(image[:32], whole[:32])
        with pytest.raises(ValueError, match="checksum mismatch.*x 30..40, y 30..40"):
            image[30:40, 30:40]
        assert np.array_equal(image[64:, 64:], whole[64:, 64:])


BAD_OPENS = [
    (lambda d: b"", "not a supported KEL2 container"),
    (lambda d: b"PNG0" + d[4:], "not a supported KEL2 container"),
    (lambda d: d[:40], "truncated KEL2 index"),
    (lambda d: d[:26 + 1 + 3 * 32], "truncated KEL2 index"),
    (lambda d: d[:22] + (7).to_bytes(4, "little") + d[26:], "tile count mismatch"),
    (lambda d: d[:27 + 8] + b"\x09" + d[27 + 9:], "invalid KEL2 tile entry"),  # mode 9
    (lambda d: d[:-_integrity.SEAL_SIZE - 1], "invalid KEL2 tile entry"),  # payload past end
]


@pytest.mark.parametrize("make,message", BAD_OPENS)
def test_open_refuses_a_bad_container(colour_file, tmp_path, make, message):
    path, _ = colour_file
    bad = tmp_path / "bad.kel2"
    bad.write_bytes(make(path.read_bytes()))
    with pytest.raises(ValueError, match=message):
        kelp_v2.open(bad, verify=False)
    # The native parser agrees on every refusal.
    with pytest.raises((ValueError, RuntimeError)):
        kelp_v2_cpp.inspect_container(bad.read_bytes())


def test_open_a_missing_file():
    with pytest.raises(FileNotFoundError):
        kelp_v2.open("/nonexistent/x.kel2")


BAD_READS = [
    (lambda im: im[0, 0, 0, 0], IndexError, "too many indices"),
    (lambda im: im[150], IndexError, "out of bounds"),
    (lambda im: im[[1, 2]], TypeError, "integers and slices"),
    (lambda im: im.read((0, 0, 0, 5)), ValueError, "ROI is outside image"),
    (lambda im: im.read((120, 0, 11, 5)), ValueError, "ROI is outside image"),
    (lambda im: im.read((0, 0, 5, 5), out=np.zeros((5, 5, 3), np.uint16)), ValueError, "out"),
    (lambda im: im.read((0, 0, 5, 5), out=np.zeros((5, 5, 3), np.uint8)[::-1]), ValueError,
     "out"),
]


@pytest.mark.parametrize("read,error,message", BAD_READS)
def test_bad_reads_are_refused(colour_file, read, error, message):
    with kelp_v2.open(colour_file[0]) as image:
        with pytest.raises(error, match=message):
            read(image)


class Mosaic:
    """A large image made on request, band by band, from a small photo-like block."""

    def __init__(self, height, width):
        self.shape, self.dtype = (height, width, 3), np.dtype(np.uint8)
        self.block = photo(1000, 1000, 3, seed=11)

    def __getitem__(self, key):
        rows = np.arange(*key.indices(self.shape[0])) % 1000
        return self.block[rows][:, np.arange(self.shape[1]) % 1000]


@pytest.mark.skipif(not os.environ.get("KELP_BIG_TESTS"),
                    reason="writes and reads 1.2 GB; set KELP_BIG_TESTS=1 to run")
def test_an_image_over_1_gib_round_trips(tmp_path):
    source = Mosaic(20000, 20000)  # 1.2 GB of samples
    path = tmp_path / "big.kel2"
    kelp_v2.write(path, source, preset="Fast")
    with kelp_v2.open(path) as image:
        whole = np.asarray(image)
        assert np.array_equal(image[19000:, 19500:], source[19000:20000][:, 19500:])
    for y in range(0, 20000, 2000):
        assert np.array_equal(whole[y:y + 2000], source[y:y + 2000])
    del whole
    assert np.array_equal(kelp_v2.decode(path.read_bytes(), roi=(0, 19990, 20000, 10)),
                          source[19990:20000])
