"""Zarr arrays whose chunks are KEL2 containers: format 3 (serializer) and format 2
(numcodecs compressor), read back directly and through Dask."""
import json
import subprocess
import sys
import warnings

import numpy as np
import pytest

import kelp_v2
from kelp_v2_samples import photo

zarr = pytest.importorskip("zarr")
numcodecs = pytest.importorskip("numcodecs")
from kelp_v2.numcodecs import Kelp  # noqa: E402
from kelp_v2.zarr import KelpCodec  # noqa: E402


def create(path, image, chunks, zarr_format, **options):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # format 2 warns that it is not format 3
        if zarr_format == 3:
            return zarr.create_array(path, shape=image.shape, chunks=chunks, dtype=image.dtype,
                                     serializer=KelpCodec(**options), compressors=None)
        return zarr.create_array(path, shape=image.shape, chunks=chunks, dtype=image.dtype,
                                 zarr_format=2, filters=None, compressors=Kelp(**options))


# image, chunks (edge chunks partial), options
ROUND_TRIPS = [
    (photo(150, 130, 3), (64, 64, 3), dict(tile_size=32)),
    (photo(90, 70, 0, np.uint16), (40, 70), dict(tile_size=16)),
    (photo(50, 60, 4), (50, 60, 2), dict(tile_size=16, preset="Fast")),
    (photo(40, 40, 3, np.uint16, top=1023), (32, 32, 3), dict(bit_depth=10, tile_size=16)),
]


@pytest.mark.parametrize("zarr_format", [2, 3])
@pytest.mark.parametrize("image,chunks,options", ROUND_TRIPS)
def test_lossless_round_trip_in_both_formats(tmp_path, zarr_format, image, chunks, options):
    path = tmp_path / "a.zarr"
    create(path, image, chunks, zarr_format, **options)[:] = image
    again = zarr.open_array(path, mode="r")
    assert np.array_equal(again[:], image)
    assert np.array_equal(again[7:33, 5:9], image[7:33, 5:9])
    # Every stored chunk is a KEL2 container with the options asked for.
    stored = [p for p in path.rglob("*") if p.is_file() and not p.name.startswith((".z", "zarr"))]
    assert stored and all(p.read_bytes()[:4] == b"KEL2" for p in stored)
    assert kelp_v2.info(stored[0].read_bytes()).tile_size == options["tile_size"]


@pytest.mark.parametrize("zarr_format", [2, 3])
def test_lossy_chunks_and_dask(tmp_path, zarr_format):
    da = pytest.importorskip("dask.array")
    image = photo(128, 128, 3, seed=4)
    path = tmp_path / "a.zarr"
    create(path, image, (64, 64, 3), zarr_format, lossless=False, quality=7)[:] = image
    back = da.from_zarr(str(path)).compute(scheduler="synchronous")
    assert back.shape == image.shape and not np.array_equal(back, image)
    assert kelp_v2.compare(image, back).psnr > 35


def test_codec_configuration_survives_metadata_and_registries(tmp_path):
    config = dict(lossless=False, quality=5, preset="Fast", codec="wavelet", tile_size=64,
                  bit_depth=None, threads=1)
    codec = numcodecs.get_codec({"id": "kelp_v2", **config})
    assert isinstance(codec, Kelp) and codec.get_config() == {"id": "kelp_v2", **config}
    image = photo(64, 64, 3)
    path = tmp_path / "a.zarr"
    create(path, image, (64, 64, 3), 3, **config)[:] = image
    meta = json.loads((path / "zarr.json").read_text())
    assert meta["codecs"] == [{"name": "kelp_v2", "configuration": config}]
    # A fresh interpreter opens both formats through the entry points alone.
    create(tmp_path / "b.zarr", image, (32, 32, 3), 2)[:] = image
    script = ("import sys, zarr, numpy as np; a = zarr.open_array(sys.argv[1]); "
              "b = zarr.open_array(sys.argv[2]); print(a[:].sum(), b[:].sum())")
    ran = subprocess.run([sys.executable, "-c", script, str(path), str(tmp_path / "b.zarr")],
                         capture_output=True, text=True)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout.split()[1] == str(image.sum())


REFUSED = [
    ((8, 8, 8, 3), (4, 4, 4, 3), "uint8", "shape \\(4, 4, 4, 3\\) and dtype uint8"),
    ((16, 16), (8, 8), "float32", "shape \\(8, 8\\) and dtype float32"),
    ((16, 16), (8, 8), "int16", "dtype int16"),
    ((16, 16, 20), (8, 8, 20), "uint8", "shape \\(8, 8, 20\\)"),
]


@pytest.mark.parametrize("zarr_format", [2, 3])
@pytest.mark.parametrize("shape,chunks,dtype,message", REFUSED)
def test_chunks_the_codec_cannot_hold_are_refused(tmp_path, zarr_format, shape, chunks, dtype,
                                                 message):
    path = tmp_path / "a.zarr"
    with pytest.raises(ValueError, match=message), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if zarr_format == 3:
            array = zarr.create_array(path, shape=shape, chunks=chunks, dtype=dtype,
                                      serializer=KelpCodec(), compressors=None)
        else:
            array = zarr.create_array(path, shape=shape, chunks=chunks, dtype=dtype,
                                      zarr_format=2, filters=None, compressors=Kelp())
        array[:] = 1
    assert not any(p.is_file() and p.name.startswith("0") for p in path.rglob("*"))


@pytest.mark.parametrize("options,message", [
    (dict(quality=0), "quality"), (dict(preset="fastest"), "preset"),
    (dict(tile_size=8), "tile_size"), (dict(bit_depth=12), "bit_depth"),
])
def test_bad_codec_options_are_refused_when_made(options, message):
    for make in (Kelp, KelpCodec):
        with pytest.raises(ValueError, match=message):
            make(**options)


def test_a_damaged_chunk_fails_its_read(tmp_path):
    image = photo(64, 64, 3)
    path = tmp_path / "a.zarr"
    create(path, image, (32, 32, 3), 3)[:] = image
    chunk = path / "c" / "1" / "1" / "0"
    data = bytearray(chunk.read_bytes())
    data[-20] ^= 0xFF
    chunk.write_bytes(bytes(data))
    array = zarr.open_array(path, mode="r")
    assert np.array_equal(array[:32], image[:32])
    with pytest.raises(ValueError, match="checksum|seal|damaged"):
        array[40:, 40:]
