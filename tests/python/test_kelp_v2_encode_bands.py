"""encode of a large image is assembled band by band in one buffer, and write reads each band
ahead of its encode: both give exactly the bytes of one native encode of the whole image."""
import io

import numpy as np
import pytest

import kelp_v2
import kelp_v2_cpp
from kelp_v2 import _writer
from kelp_v2_samples import photo


@pytest.fixture
def small_bands(monkeypatch):
    # Bands of one or two tile rows on small images, so the fixtures stay tiny.
    monkeypatch.setattr(_writer, "ENCODE_BAND_BYTES", 4096)
    monkeypatch.setattr(_writer, "ENCODE_IN_BANDS_ABOVE", 1000)


@pytest.mark.parametrize("image,options", [
    (photo(100, 70, 3, seed=1), dict(tile_size=16)),  # colour decorrelated, partial last band
    (photo(64, 40, 4, seed=2), dict(tile_size=16, preset="Fast", codec="palette")),
    ((photo(90, 33, 0, seed=3).astype(np.uint16) * 4), dict(tile_size=32, bit_depth=10,
                                                            lossless=False, quality=4)),
    (photo(50, 50, 2, seed=4).astype(np.uint16) * 257, dict(tile_size=16,
                                                            metadata=b"band by band")),
])
def test_encode_in_bands_gives_the_native_bytes(small_bands, image, options):
    data = kelp_v2.encode(image, **options)
    layout = (image.shape[1], image.shape[0], 1 if image.ndim == 2 else image.shape[2])
    bit_depth = options.get("bit_depth", 8 if image.dtype == np.uint8 else 16)
    lossless = options.get("lossless", True)
    native, _ = kelp_v2_cpp.encode_image(
        image, *layout, bit_depth, options.get("quality", 8), lossless,
        options.get("preset", "Balanced"), options.get("codec", "auto"), options["tile_size"],
        metadata=options.get("metadata", b""))
    assert data[:-12] == native
    assert kelp_v2.verify(data).integrity == "sealed and intact"


@pytest.mark.parametrize("image,options", [
    # Pieces of 4 tiles (64 columns) and a last piece of 6 columns; a partial last tile row.
    (photo(100, 134, 3, seed=7), dict(tile_size=16, threads=1)),
    # Pieces of 8 tiles, 16-bit, error-bounded, the last piece a whole number of tiles.
    (photo(40, 256, 2, seed=8).astype(np.uint16) * 257, dict(tile_size=16, threads=2,
                                                             max_error=3)),
])
def test_tile_rows_wider_than_a_band_are_encoded_in_pieces(monkeypatch, image, options):
    monkeypatch.setattr(_writer, "ENCODE_BAND_BYTES", 512)
    monkeypatch.setattr(_writer, "ENCODE_IN_BANDS_ABOVE", 1000)
    pieces = []
    real_add = _writer.ContainerStream.add_band
    monkeypatch.setattr(_writer.ContainerStream, "add_band",
                        lambda self, y, band, x=0: pieces.append((y, x)) or real_add(
                            self, y, band, x))
    data = kelp_v2.encode(image, **options)
    monkeypatch.undo()
    assert data == kelp_v2.encode(image, **options)  # one native encode
    width = image.shape[1]
    assert len(pieces) > len({y for y, _ in pieces}) and pieces[-1][1] < width


def test_pieces_that_do_not_continue_the_image_are_refused():
    image = photo(32, 48, 3, seed=9)
    left, right = (kelp_v2.encode(image[:16, a:b], tile_size=16) for a, b in ((0, 16), (16, 48)))
    stream = _writer.ContainerStream(None, image.shape, 16, b"", sink=io.BytesIO())
    with pytest.raises(ValueError, match="does not continue"):
        stream.add_band(0, right, 16)  # a gap on the left
    stream.add_band(0, left, 0)
    with pytest.raises(ValueError, match="does not continue"):
        stream.add_band(16, right, 16)  # the first tile row is not finished
    stream.add_band(0, right, 16)
    with pytest.raises(ValueError, match="cover 16 of 32 rows"):
        stream.finish()


def test_encode_in_bands_reports_progress_and_can_be_cancelled(small_bands):
    image = photo(128, 64, 3, seed=5)
    seen = []
    kelp_v2.encode(image, tile_size=16, progress=lambda *a: seen.append(a))
    assert seen[-1] == ("container", 32, 32)
    token = kelp_v2.OperationToken()
    token.cancel()
    with pytest.raises(kelp_v2.CancelledError):
        kelp_v2.encode(image, tile_size=16, token=token)


def test_write_from_a_memmap_reads_ahead_and_gives_the_same_bytes(tmp_path):
    image = photo(200, 96, 3, seed=6)
    np.save(tmp_path / "in.npy", image)
    mapped = np.load(tmp_path / "in.npy", mmap_mode="r")
    kelp_v2.write(tmp_path / "out.kel2", mapped, tile_size=16, band_rows=2)
    assert (tmp_path / "out.kel2").read_bytes() == kelp_v2.encode(image, tile_size=16)
