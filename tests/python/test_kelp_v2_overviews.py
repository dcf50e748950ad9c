"""Overview levels: their pixels, staleness, the writers that make them and their use by the
server."""
import os
import time

import numpy as np
import pytest

import kelp_v2
from kelp_v2 import _overviews
from kelp_v2.cli import main


def noisy(height, width, channels=3, dtype=np.uint8, seed=3):
    rng = np.random.default_rng(seed)
    top = np.iinfo(dtype).max
    return rng.integers(0, top + 1, (height, width, channels), dtype=dtype)


def halved(a):
    """2 x 2 means rounded half up, an odd last row or column paired with itself."""
    if a.shape[0] % 2:
        a = np.concatenate([a, a[-1:]], 0)
    if a.shape[1] % 2:
        a = np.concatenate([a, a[:, -1:]], 1)
    s = a.astype(np.int64)
    return ((s[::2, ::2] + s[1::2, ::2] + s[::2, 1::2] + s[1::2, 1::2] + 2) // 4).astype(a.dtype)


@pytest.mark.parametrize("shape, dtype, depth", [
    ((301, 203, 3), np.uint8, None), ((130, 97, 1), np.uint16, 16), ((64, 200, 5), np.uint16, 10),
])
def test_levels_are_area_averages_down_to_one_tile(tmp_path, shape, dtype, depth):
    image = noisy(*shape, dtype=dtype)
    if depth == 10:
        image &= 1023
    path = tmp_path / "a.kel2"
    kelp_v2.write(path, image, tile_size=32, bit_depth=depth, overviews=True)
    with kelp_v2.open(path) as opened:
        levels = opened.levels
        assert levels[0] is opened
        expected = image
        for level in levels[1:]:
            expected = halved(expected)
            assert level.dtype == opened.dtype and level.bit_depth == opened.bit_depth
            np.testing.assert_array_equal(np.asarray(level).reshape(expected.shape), expected)
        assert max(levels[-1].shape[:2]) <= 32 < max(levels[-2].shape[:2])
    assert sorted(os.listdir(tmp_path)) == ["a.kel2"] + [
        f"a.kel2.ovr{n}" for n in range(1, len(levels))]


def test_changed_image_makes_levels_stale_and_build_renews_only_what_is_needed(tmp_path):
    path = tmp_path / "a.kel2"
    kelp_v2.write(path, noisy(100, 100), tile_size=16)
    assert len(_overviews.build(path)) == 3
    assert _overviews.build(path) == []  # current: nothing written
    assert len(kelp_v2.open(path).levels) == 4
    kelp_v2.write(path, noisy(100, 100, seed=9), tile_size=16)  # same size, new content
    assert kelp_v2.open(path).levels[1:] == ()
    assert len(_overviews.build(path)) == 3
    np.testing.assert_array_equal(np.asarray(kelp_v2.open(path).levels[1]),
                                  halved(noisy(100, 100, seed=9)))
    kelp_v2.write(path, noisy(40, 40), tile_size=16)  # smaller: fewer levels
    _overviews.build(path)
    assert not os.path.exists(tmp_path / "a.kel2.ovr3")
    assert len(kelp_v2.open(path).levels) == 3


def test_a_damaged_level_is_not_used(tmp_path):
    path = tmp_path / "a.kel2"
    kelp_v2.write(path, noisy(100, 100), tile_size=16, overviews=True)
    (tmp_path / "a.kel2.ovr2").write_bytes(b"garbage")
    assert len(kelp_v2.open(path).levels) == 2  # the image and level 1
    assert len(_overviews.build(path)) == 2  # levels 2 and 3 again
    assert len(kelp_v2.open(path).levels) == 4


def test_cli_builds_and_removes_overviews(tmp_path, capsys):
    path = tmp_path / "a.kel2"
    kelp_v2.write(path, noisy(70, 90), tile_size=32)
    assert main(["overviews", str(path)]) == 0
    assert "2 overview levels (2 written)" in capsys.readouterr().out
    assert main(["overviews", str(path)]) == 0
    assert "(0 written)" in capsys.readouterr().out
    assert main(["overviews", "--remove", str(path)]) == 0
    assert os.listdir(tmp_path) == ["a.kel2"]
    assert main(["overviews", str(tmp_path / "missing.kel2")]) == 1


def test_server_builds_overviews_on_first_need_and_reads_the_right_level(tmp_path):
    pytest.importorskip("starlette")
    httpx = pytest.importorskip("httpx")
    from PIL import Image
    import io

    from kelp_v2.server import Limits, create_app
    from server_support import running

    image = noisy(512, 512)
    kelp_v2.write(tmp_path / "big.kel2", image, tile_size=64)
    app = create_app(tmp_path, limits=Limits(512, 512, 512 * 512), max_decode=128 * 128)
    with running(app) as url:
        # A full-resolution tile is within the decode budget.
        assert httpx.get(f"{url}/iiif/big/0,0,128,128/max/0/default.png").status_code == 200
        first = httpx.get(f"{url}/iiif/big/full/128,/0/default.png")
        assert first.status_code == 503 and first.headers["retry-after"]
        deadline = time.monotonic() + 60
        while True:
            response = httpx.get(f"{url}/iiif/big/full/128,/0/default.png")
            if response.status_code == 200 or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        assert response.status_code == 200
    # 1/4 scale reads level 2 exactly.
    got = np.asarray(Image.open(io.BytesIO(response.content)))
    np.testing.assert_array_equal(got, halved(halved(image)))
    assert os.path.exists(tmp_path / "big.kel2.ovr3")


def test_server_without_overview_building_refuses_costly_requests(tmp_path):
    pytest.importorskip("starlette")
    httpx = pytest.importorskip("httpx")
    from kelp_v2.server import create_app
    from server_support import running

    kelp_v2.write(tmp_path / "big.kel2", noisy(256, 256), tile_size=64)
    app = create_app(tmp_path, max_decode=100 * 100, build_overviews=False)
    with running(app) as url:
        response = httpx.get(f"{url}/iiif/big/full/64,/0/default.png")
    assert response.status_code == 400 and "overviews" in response.text
    assert os.listdir(tmp_path) == ["big.kel2"]


def test_dask_builds_the_same_levels(tmp_path):
    kdask = pytest.importorskip("kelp_v2.dask")
    image = noisy(300, 260)
    kelp_v2.write(tmp_path / "a.kel2", image, tile_size=32, overviews=True)
    (tmp_path / "b.kel2").write_bytes((tmp_path / "a.kel2").read_bytes())
    st = os.stat(tmp_path / "a.kel2")
    os.utime(tmp_path / "b.kel2", ns=(st.st_atime_ns, st.st_mtime_ns))  # the same metadata
    written = kdask.build_overviews(tmp_path / "b.kel2", scheduler=None)
    assert len(written) == 4
    for n in range(1, 5):
        # The same bytes but for the source's name in the metadata (and so the seal's CRC).
        assert (tmp_path / f"a.kel2.ovr{n}").read_bytes()[:-12].replace(b"a.kel2", b"b.kel2") \
            == (tmp_path / f"b.kel2.ovr{n}").read_bytes()[:-12]
    assert kdask.build_overviews(tmp_path / "b.kel2", scheduler=None) == []
