"""Pillow plugin: Image.open and Image.save of .kel2 files for every mode that maps onto the
codec."""
import io

import numpy as np
import pytest
from PIL import Image, UnidentifiedImageError

import kelp_v2
import kelp_v2.pillow  # noqa: F401  (registers the format)
from kelp_v2_samples import photo

MODES = [
    # mode, array that Image.fromarray turns into that mode
    ("L", photo(33, 45, 0)),
    ("LA", photo(33, 45, 2)),
    ("RGB", photo(33, 45, 3)),
    ("RGBA", photo(33, 45, 4)),
    ("I;16", photo(33, 45, 0, np.uint16)),
]


@pytest.mark.parametrize("mode,array", MODES, ids=[m[0] for m in MODES])
def test_save_and_open_every_supported_mode(tmp_path, mode, array):
    image = Image.fromarray(array)
    assert image.mode == mode
    path = tmp_path / "picture.kel2"
    image.save(path, tile_size=16)
    assert kelp_v2.info(path.read_bytes()).tile_size == 16
    with Image.open(path) as opened:
        assert (opened.format, opened.mode, opened.size) == ("KEL2", mode, (45, 33))
        assert np.array_equal(np.asarray(opened), array)


def test_lossy_save_options_and_metadata_through_a_file_object():
    image = Image.fromarray(photo(64, 64, 0, seed=2))
    lossless, lossy = io.BytesIO(), io.BytesIO()
    image.save(lossless, format="KEL2")
    image.save(lossy, format="KEL2", lossless=False, quality=3, codec="wavelet",
               metadata=b"note")
    assert len(lossy.getvalue()) < len(lossless.getvalue())
    lossy.seek(0)
    with Image.open(lossy) as opened:
        assert opened.info["metadata"] == b"note"
        result = kelp_v2.compare(np.asarray(image), np.asarray(opened))
        assert 0 < result.maximum_error and result.psnr > 35


def test_ten_bit_save_and_open_as_i16(tmp_path):
    array = photo(20, 30, 0, np.uint16, top=1023)
    path = tmp_path / "ten.kel2"
    Image.fromarray(array).save(path, bit_depth=10)
    assert kelp_v2.info(path.read_bytes()).bit_depth == 10
    with Image.open(path) as opened:
        assert opened.mode == "I;16" and np.array_equal(np.asarray(opened), array)


@pytest.mark.parametrize("mode", ["CMYK", "F", "I", "RGBX", "YCbCr"])
def test_modes_without_a_mapping_cannot_be_saved(tmp_path, mode):
    with pytest.raises(OSError, match=f"cannot write mode {mode} as KEL2; the modes it takes "
                                      "are L, LA, RGB, RGBA, I;16, 1, P, PA"):
        Image.new(mode, (8, 8)).save(tmp_path / "x.kel2")
    assert not (tmp_path / "x.kel2").exists() or (tmp_path / "x.kel2").stat().st_size == 0


def palette_image(mode, transparency):
    image = Image.fromarray(photo(12, 17, 0, seed=3) % 7).convert(mode)  # 7 distinct levels
    if transparency:
        image.info["transparency"] = 3
    return image


CONVERSIONS = [
    # image, mode it opens as
    (lambda: Image.fromarray(photo(12, 17, 0) > 128), "L"),
    (lambda: palette_image("P", False), "RGB"),
    (lambda: palette_image("P", True), "RGBA"),
    (lambda: palette_image("PA", False), "RGBA"),
]


@pytest.mark.parametrize("make,opened_mode", CONVERSIONS, ids=["1", "P", "P-transparent", "PA"])
def test_modes_1_p_and_pa_are_saved_without_loss(tmp_path, make, opened_mode):
    image = make()
    path = tmp_path / "converted.kel2"
    image.save(path, tile_size=16, metadata=b"options reach the encoder")
    expected = np.asarray(image.convert(opened_mode))
    with Image.open(path) as opened:
        assert opened.mode == opened_mode
        assert opened.info["metadata"] == b"options reach the encoder"
        assert np.array_equal(np.asarray(opened), expected)
    assert kelp_v2.info(path.read_bytes()).tile_size == 16


@pytest.mark.parametrize("array,reason", [
    (photo(8, 8, 3, np.uint16), "an image of 3 channels at 16 bits has no Pillow mode"),
    (photo(8, 8, 5), "an image of 5 channels at 8 bits has no Pillow mode"),
])
def test_layouts_without_a_pillow_mode_say_why(tmp_path, array, reason):
    path = tmp_path / "deep-colour.kel2"
    path.write_bytes(kelp_v2.encode(array))
    with pytest.raises(UnidentifiedImageError, match=reason):
        Image.open(path)


def test_extension_and_a_damaged_file(tmp_path):
    assert Image.registered_extensions()[".kel2"] == "KEL2"
    data = bytearray(kelp_v2.encode(photo(20, 20, 0), codec="raw"))
    data[-13] ^= 0xFF  # the last payload byte
    sealed, unsealed = tmp_path / "sealed.kel2", tmp_path / "unsealed.kel2"
    sealed.write_bytes(data)
    unsealed.write_bytes(data[:-12])
    with Image.open(unsealed) as opened:  # the header and index are fine
        with pytest.raises(ValueError, match="KELP v2 tile checksum mismatch"):
            opened.load()
    # The seal covers the header as well: the file is refused at once, saying why.
    with pytest.raises(UnidentifiedImageError, match="sealed.kel2.*tile checksum mismatch"):
        Image.open(sealed)


def test_pillow_saves_sealed_files_and_uses_its_own_pixel_limit(monkeypatch):
    out = io.BytesIO()
    Image.fromarray(photo(20, 30, 3)).save(out, format="KEL2")
    assert kelp_v2.info(out.getvalue()).sealed
    monkeypatch.setattr(kelp_v2, "MAX_IMAGE_PIXELS", 100)  # Pillow's limit governs Image.open
    out.seek(0)
    with Image.open(out) as opened:
        assert np.asarray(opened).shape == (20, 30, 3)
