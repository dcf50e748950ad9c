"""KELP v2 on Dask: imread, imwrite and transcode on a two-process LocalCluster, and the
kelp2 batch command."""
import numpy as np
import pytest

import kelp_v2
from kelp_v2 import _integrity, cli
from kelp_v2_samples import photo

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
import kelp_v2.dask as kd  # noqa: E402


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=None)
    with distributed.Client(cluster) as client:
        yield client
    cluster.close()


def expected_file(image, **options):
    data = kelp_v2.encode(image, **options)
    return data if _integrity.is_sealed(memoryview(data)) else _integrity.seal(data)


@pytest.mark.parametrize("image,chunks,options,band_rows", [
    (photo(300, 200, 3), (70, 90, 3), dict(tile_size=32), 2),
    (photo(100, 130, 0, np.uint16), (33, 130), dict(tile_size=16, lossless=False, quality=6,
                                                    metadata=b"from dask"), 1),
    (photo(64, 64, 4), (64, 64, 4), dict(tile_size=16), None),
])
def test_imwrite_gives_the_bytes_of_encode(client, tmp_path, image, chunks, options, band_rows):
    path = tmp_path / "out.kel2"
    seen = []
    length = kd.imwrite(da.from_array(image, chunks=chunks), path, band_rows=band_rows,
                        progress=lambda *r: seen.append(r), **options)
    assert path.read_bytes() == expected_file(image, **options)
    assert length == path.stat().st_size
    assert seen[-1][1] == seen[-1][2] == kelp_v2.info(path.read_bytes()).tiles


@pytest.mark.parametrize("chunks,bands", [((64, 130), 2), ((48, 65), 3), ((40, 130), 1), ((32, 130), 4)])
def test_imwrite_keeps_row_chunks_that_are_bands(client, tmp_path, chunks, bands):
    image = photo(100, 130, 0, np.uint16)
    seen = []
    kd.imwrite(da.from_array(image, chunks=chunks), tmp_path / "out.kel2", tile_size=16,
               progress=lambda *r: seen.append(r))
    assert len(seen) == bands
    assert (tmp_path / "out.kel2").read_bytes() == expected_file(image, tile_size=16)


def test_imwrite_from_a_dask_graph_runs_the_graph_on_the_workers(client, tmp_path):
    image = photo(200, 150, 3)
    lazy = (da.from_array(image, chunks=(50, 50, 3)) // 2) * 2
    kd.imwrite(lazy, tmp_path / "out.kel2", tile_size=64, band_rows=1)
    assert (tmp_path / "out.kel2").read_bytes() == expected_file(image // 2 * 2, tile_size=64)


def test_imwrite_failure_leaves_no_file(client, tmp_path):
    image = np.full((96, 40), 7, np.uint16)
    image[-1, 0] = 4000  # not a 10-bit sample, in the last band
    with pytest.raises(ValueError, match="at most 1023"):
        kd.imwrite(da.from_array(image, chunks=(32, 40)), tmp_path / "out.kel2", tile_size=16,
                   band_rows=1, bit_depth=10)
    assert list(tmp_path.iterdir()) == []


@pytest.fixture(scope="module")
def colour_file(tmp_path_factory):
    image = photo(300, 260, 3, seed=6)
    path = tmp_path_factory.mktemp("dask") / "colour.kel2"
    kelp_v2.write(path, image, tile_size=32)
    return path, image


@pytest.mark.parametrize("chunks", [None, (64, 96, 3), 100])
def test_imread_on_the_cluster(client, colour_file, chunks):
    path, image = colour_file
    array = kd.imread(path, chunks=chunks)
    assert array.shape == image.shape and array.dtype == image.dtype
    if chunks is None:  # whole tiles
        assert all(c % 32 == 0 for c in array.chunks[0][:-1] + array.chunks[1][:-1])
    assert np.array_equal(array.compute(), image)
    assert np.array_equal(array[250:, 7:200:3, 2].compute(), image[250:, 7:200:3, 2])
    assert int(array.sum().compute()) == int(image.sum(dtype=np.int64))


def test_imread_then_imwrite_round_trip(client, colour_file, tmp_path):
    path, image = colour_file
    kd.imwrite(kd.imread(path), tmp_path / "again.kel2", tile_size=32)
    assert (tmp_path / "again.kel2").read_bytes() == path.read_bytes()


def test_imread_of_a_damaged_tile_fails_that_chunk(client, colour_file, tmp_path):
    path, image = colour_file
    data = bytearray(path.read_bytes())
    data[-200] ^= 0xFF  # inside the last tile's payload
    bad = tmp_path / "bad.kel2"
    bad.write_bytes(bytes(data))
    array = kd.imread(bad, chunks=(128, 128, 3), verify=False)
    assert np.array_equal(array[:128].compute(), image[:128])
    with pytest.raises(ValueError, match="checksum mismatch"):
        array.compute()


@pytest.fixture
def inputs(tmp_path):
    good = photo(40, 50, 3)
    np.save(tmp_path / "a.npy", good)
    (tmp_path / "b.ppm").write_bytes(b"P6\n50 40\n255\n" + good.tobytes())
    (tmp_path / "broken.ppm").write_bytes(b"P6\n50 40\n255\n" + good.tobytes()[:100])
    kelp_v2.write(tmp_path / "c.kel2", photo(33, 20, 0, np.uint16))
    names = ["a.npy", "broken.ppm", "b.ppm", "missing.png", "c.kel2"]
    return [tmp_path / n for n in names], good


def test_transcode_reports_each_file_and_goes_on_after_failures(client, inputs, tmp_path):
    paths, good = inputs
    out = tmp_path / "out"
    results = kd.transcode(paths, out, tile_size=16, progress=False)
    assert [r.input for r in results] == [str(p) for p in paths]
    assert [r.ok for r in results] == [True, False, True, False, True]
    assert "shorter than its header" in results[1].error
    assert "FileNotFoundError" in results[3].error
    assert sorted(p.name for p in out.iterdir()) == ["a.kel2", "b.kel2", "c.kel2"]
    assert (out / "a.kel2").read_bytes() == expected_file(good, tile_size=16)
    assert results[0].bytes == (out / "a.kel2").stat().st_size
    again = kelp_v2.decode((out / "c.kel2").read_bytes())
    assert np.array_equal(again, photo(33, 20, 0, np.uint16))


def test_transcode_refuses_two_inputs_with_one_output_name(client, tmp_path):
    for folder in ("x", "y"):
        (tmp_path / folder).mkdir()
        np.save(tmp_path / folder / "same.npy", photo(20, 20, 3))
    results = kd.transcode([tmp_path / "x" / "same.npy", tmp_path / "y" / "same.npy"],
                           tmp_path / "out", progress=False)
    assert [r.ok for r in results] == [True, False]
    assert "same name" in results[1].error


def test_batch_command_on_the_cluster(client, inputs, tmp_path, capsys):
    paths, _ = inputs
    address = client.scheduler.address
    code = cli.main(["batch", *map(str, paths), "--out", str(tmp_path / "o"), "--scheduler",
                     address, "--lossy", "-q", "6", "--tile-size", "16", "--no-progress"])
    err = capsys.readouterr().err
    assert code == 1
    assert "3 of 5 files encoded" in err and "2 failed" in err
    assert "broken.ppm" in err and "missing.png" in err
    assert not kelp_v2.info((tmp_path / "o" / "a.kel2").read_bytes()).lossless
    code = cli.main(["batch", str(paths[0]), "--out", str(tmp_path / "p"), "--scheduler",
                     address, "--no-progress"])
    assert code == 0


def test_batch_usage_errors(capsys):
    assert cli.main(["batch", "x.png"]) == 2
    assert "--out" in capsys.readouterr().err


def test_batch_command_starts_its_own_local_cluster(inputs, tmp_path, capsys):
    paths, good = inputs
    code = cli.main(["batch", str(paths[0]), str(paths[2]), "--out", str(tmp_path / "o"),
                     "--workers", "1", "--tile-size", "32", "--progress"])
    err = capsys.readouterr().err
    assert code == 0, err
    assert "transcode" in err and "2 of 2 files encoded" in err
    assert (tmp_path / "o" / "b.kel2").read_bytes() == expected_file(good, tile_size=32)
