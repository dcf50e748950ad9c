"""Lossy targets: max_error (near-lossless), target_psnr and target_size through the package,
its writers and the CLI, on real photos; and the Fast lossy search on colour photos."""
import numpy as np
import pytest

import kelp_v2
import kelp_v2_cpp
from kelp_v2.cli import main
from kelp_v2_samples import photo

skimage_data = pytest.importorskip("skimage.data")


def photos():
    astronaut = skimage_data.astronaut()[100:260, 120:330]
    camera = skimage_data.camera()[150:330, 100:310]
    coffee = skimage_data.coffee()[50:200, 200:420]
    return {
        "astronaut-rgb8": (astronaut, None),
        "camera-grey8": (camera, None),
        "astronaut-rgba8": (np.dstack([astronaut, camera[:160, :210]]), None),
        "coffee-rgb16": (coffee.astype(np.uint16) * 250 + (np.arange(220) % 200)[None, :, None]
                         .astype(np.uint16), None),
        "camera-grey10": (camera.astype(np.uint16) * 4 + 3, 10),
        "noise-5ch8": (np.random.default_rng(3).integers(0, 256, (70, 90, 5), dtype=np.uint8),
                       None),
        "extremes-rgb8": (np.where(photo(64, 80) > 128, 255, 0).astype(np.uint8), None),
        "extremes-16ch16": (np.where(photo(40, 50, 16, np.uint16) % 3 == 0, 65535, 0)
                            .astype(np.uint16), None),
    }


def largest_error(a, b):
    return int(np.abs(a.astype(np.int64) - b.astype(np.int64)).max())


def psnr(a, b, bit_depth):
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    peak = 2.0 ** bit_depth - 1
    return float("inf") if mse == 0 else 10 * np.log10(peak * peak / mse)


@pytest.mark.parametrize("name", list(photos()))
@pytest.mark.parametrize("max_error", [1, 3])
def test_max_error_holds_on_every_sample(name, max_error):
    image, bit_depth = photos()[name]
    data = kelp_v2.encode(image, max_error=max_error, bit_depth=bit_depth, tile_size=64)
    decoded = kelp_v2.decode(data)
    assert largest_error(image, decoded) <= max_error
    summary = kelp_v2.info(data)
    assert (summary.lossless, summary.max_error) == (False, max_error)
    # The plain module decoder reads the same bytes to the same samples.
    plain = kelp_v2_cpp.decode_image(data[:-12])
    assert plain["pixels"] == decoded.tobytes()


def test_max_error_is_smaller_than_lossless_and_marks_the_file():
    image, _ = photos()["astronaut-rgb8"]
    lossless = kelp_v2.encode(image, metadata=b"mine")
    sizes = [len(kelp_v2.encode(image, max_error=n, metadata=b"mine")) for n in (1, 2, 4)]
    assert len(lossless) > sizes[0] > sizes[1] > sizes[2]
    data = kelp_v2.encode(image, max_error=2, metadata=b"mine")
    lazy = kelp_v2.open(data)
    assert (lazy.lossless, lazy.max_error, lazy.coding, lazy.metadata) == (
        False, 2, "near-lossless", b"mine")
    assert kelp_v2.info(data).metadata == b"mine"
    assert kelp_v2.encode(image, max_error=0) == kelp_v2.encode(image)  # N = 0 is lossless
    other = kelp_v2.open(kelp_v2.encode(image, lossless=False))
    assert (other.max_error, other.coding) == (None, "lossy")


@pytest.mark.parametrize("name, target", [("astronaut-rgb8", 38), ("astronaut-rgb8", 42),
                                          ("camera-grey8", 40), ("coffee-rgb16", 55),
                                          ("camera-grey10", 44)])
def test_target_psnr_is_hit_within_a_tenth_of_a_decibel(name, target):
    image, bit_depth = photos()[name]
    data = kelp_v2.encode(image, target_psnr=target, bit_depth=bit_depth, tile_size=64)
    decoded = kelp_v2.decode(data)
    assert abs(psnr(image, decoded, bit_depth or 8 * image.dtype.itemsize) - target) <= 0.1


@pytest.mark.parametrize("options", [dict(max_error=2), dict(target_psnr=41),
                                     dict(target_size=20_000)])
@pytest.mark.parametrize("preset", ["Fast", "Balanced", "Extreme"])
def test_targets_write_the_same_bytes_on_any_thread_count(options, preset):
    # Tiles of one image mix wavelet and closed-loop predictive coding; each preset stores
    # them at its own zstd level, and the search's per-tile state must not depend on which
    # worker coded a tile.
    image, _ = photos()["camera-grey8"]
    image = image.copy()
    # A band of faint noise: tiles that code best closed-loop.
    image[:60] = 128 + np.random.default_rng(1).integers(-2, 3, (60, image.shape[1]))
    one = kelp_v2.encode(image, preset=preset, tile_size=64, threads=1, **options)
    assert kelp_v2.encode(image, preset=preset, tile_size=64, threads=3, **options) == one
    decoded = kelp_v2.decode(one)
    if "max_error" in options:
        assert largest_error(image, decoded) <= options["max_error"]
    elif "target_psnr" in options:
        assert abs(psnr(image, decoded, 8) - options["target_psnr"]) <= 0.1
    else:
        assert len(one) <= options["target_size"]


@pytest.mark.parametrize("target", [8_000, 30_000])
def test_target_size_is_never_exceeded(target):
    image, _ = photos()["astronaut-rgb8"]
    data = kelp_v2.encode(image, target_size=target, tile_size=64)
    assert 0.95 * target <= len(data) <= target
    with pytest.raises(ValueError, match="target size is out of reach"):
        kelp_v2.encode(image, target_size=200, tile_size=16)


@pytest.mark.parametrize("options, error, message", [
    (dict(max_error=1, target_psnr=40), ValueError, "at most one"),
    (dict(target_psnr=40, target_size=9000), ValueError, "at most one"),
    (dict(max_error=-1), ValueError, "max_error must be"),
    (dict(max_error=70000), ValueError, "max_error must be"),
    (dict(max_error=True), TypeError, "max_error must be an int"),
    (dict(target_psnr=float("nan")), ValueError, "target_psnr must be"),
    (dict(target_psnr=0), ValueError, "target_psnr must be"),
    (dict(target_size=12), ValueError, "target_size must be"),
    (dict(target_size=1.5), TypeError, "target_size must be an int"),
])
def test_bad_targets_are_refused(options, error, message):
    with pytest.raises(error, match=message):
        kelp_v2.encode(photo(16, 16), **options)


def test_banded_writers_keep_the_bound(tmp_path):
    image, _ = photos()["astronaut-rgb8"]
    path = tmp_path / "near.kel2"
    kelp_v2.write(path, image, max_error=2, tile_size=32, band_rows=1, metadata=b"m")
    assert path.read_bytes() == kelp_v2.encode(image, max_error=2, tile_size=32, metadata=b"m")
    kelp_v2.write(tmp_path / "psnr.kel2", image, target_psnr=40, tile_size=32, band_rows=1)
    decoded = kelp_v2.decode((tmp_path / "psnr.kel2").read_bytes())
    assert abs(psnr(image, decoded, 8) - 40) <= 0.1
    with pytest.raises(ValueError, match="whole image"):
        kelp_v2.write(tmp_path / "size.kel2", image, target_size=10_000)


def test_dask_and_zarr_writers_keep_the_bound(tmp_path):
    da = pytest.importorskip("dask.array")
    import kelp_v2.dask
    from kelp_v2.numcodecs import Kelp
    image, _ = photos()["camera-grey8"]
    path = tmp_path / "dask.kel2"
    kelp_v2.dask.imwrite(da.from_array(image, chunks=(64, 210)), path, max_error=3,
                         tile_size=64)
    assert largest_error(image, kelp_v2.decode(path.read_bytes())) <= 3
    codec = Kelp(max_error=3, tile_size=64)
    assert codec.get_config()["max_error"] == 3
    assert "max_error" not in Kelp().get_config()
    assert largest_error(image, codec.decode(codec.encode(image)).reshape(image.shape)) <= 3


def test_cli_targets_and_info(tmp_path, capsys):
    image, _ = photos()["astronaut-rgb8"]
    source = tmp_path / "in.npy"
    np.save(source, image)
    assert main(["encode", str(source), str(tmp_path / "n.kel2"), "--max-error", "2"]) == 0
    assert main(["encode", str(source), str(tmp_path / "p.kel2"), "--target-psnr", "42"]) == 0
    assert main(["encode", str(source), str(tmp_path / "s.kel2"), "--target-size", "20kB"]) == 0
    assert largest_error(image, kelp_v2.decode((tmp_path / "n.kel2").read_bytes())) <= 2
    assert abs(psnr(image, kelp_v2.decode((tmp_path / "p.kel2").read_bytes()), 8) - 42) <= 0.1
    assert (tmp_path / "s.kel2").stat().st_size <= 20_000
    capsys.readouterr()
    assert main(["info", str(tmp_path / "n.kel2")]) == 0
    assert "near-lossless (max error 2)" in capsys.readouterr().out
    for argv in (["--max-error", "2", "--target-psnr", "40"], ["--max-error", "2", "-q", "3"],
                 ["--target-size", "lots"], ["--target-psnr", "-3"]):
        assert main(["encode", str(source), str(tmp_path / "x.kel2"), *argv]) == 2


def test_fast_lossy_colour_photos_follow_the_quality():
    image, _ = photos()["astronaut-rgb8"]
    lossless = len(kelp_v2.encode(image, preset="Fast"))
    sizes = [len(kelp_v2.encode(image, lossless=False, quality=q, preset="Fast")) for q in (1, 5, 9)]
    assert sizes[0] < sizes[1] < sizes[2] < lossless
