"""The image server over HTTP on localhost: the IIIF validator, pixels against decodes,
caching, limits, hostile identifiers, damaged files and the bounded queue."""
import http.client
import io
import logging
import os
import socket
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

pytest.importorskip("starlette")
pytest.importorskip("uvicorn")
httpx = pytest.importorskip("httpx")
from PIL import Image  # noqa: E402

import kelp_v2  # noqa: E402
from kelp_v2 import server as kserver  # noqa: E402
from kelp_v2.server import Limits, create_app  # noqa: E402

from server_support import running  # noqa: E402

GRID_ID = "67352ccc-d1b0-11e1-89ae-279075081939"


def grid_image():
    """The validator's test image: 10 x 10 squares of 100 pixels in its colours."""
    from iiif_validator.validator import ValidationInfo

    colours = np.array(ValidationInfo().colorInfo, dtype=np.uint8)  # [column][row]
    return np.repeat(np.repeat(colours.transpose(1, 0, 2), 100, axis=0), 100, axis=1)


def raw_get(url, path):
    """GET `path` exactly as written (HTTP clients would resolve its dot segments)."""
    host, port = url.split("//")[1].split(":")
    connection = http.client.HTTPConnection(host, int(port), timeout=30)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def picture(response):
    assert response.status_code == 200, response.text
    return Image.open(io.BytesIO(response.content))


def smooth(height, width, channels=3, dtype=np.uint8, seed=0):
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    top = np.iinfo(dtype).max
    planes = [((x * (c + 1) * 7 + y * 3) % (top + 1)) for c in range(channels)]
    image = np.stack(planes, axis=-1) + rng.integers(0, 3, (height, width, channels))
    return np.clip(image, 0, top).astype(dtype)


# The IIIF validator ------------------------------------------------------------------------

validator = pytest.importorskip("iiif_validator.validator")
# jp2 and pdf are not offered; the validator's own webp, jp2 and pdf tests call a urllib
# function Python 3 does not have, so webp is checked below instead.
_BROKEN = {"format_jp2", "format_pdf", "format_webp"}
_TESTS = sorted(
    name for name, about in validator.TestSuite(validator.ValidationInfo()).list_tests("3.0").items()
    if name not in _BROKEN)


@pytest.fixture(scope="module")
def grid_server(tmp_path_factory):
    root = tmp_path_factory.mktemp("iiif")
    kelp_v2.write(root / f"{GRID_ID}.kel2", grid_image(), tile_size=128)
    with running(create_app(root)) as url:
        yield url


@pytest.mark.parametrize("test_name", _TESTS)
def test_iiif_validator(grid_server, test_name):
    """Every test of the IIIF Image API 3.0 validator at levels 0 to 2, and the level 3 ones
    for the features this server offers (mirroring, arbitrary rotation, upscaling, link
    headers, gif and tif)."""
    info = validator.ValidationInfo()
    result = validator.ImageAPI(GRID_ID, grid_server.split("//")[1], "iiif", "http", "", "3.0",
                                debug=False)
    validator.TestSuite(info).run_test(test_name, result)
    e = result.exception
    assert e is None, f"{test_name}: got {e.got}, expected {e.expected} ({e.type}: {e.message}) at {e.url}"


def test_validator_covers_level_2():
    levels = validator.TestSuite(validator.ValidationInfo()).list_tests("3.0")
    assert {n for n, about in levels.items() if about["level"] <= 2} <= set(_TESTS)


# Pixels --------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def images(tmp_path_factory):
    root = tmp_path_factory.mktemp("images")
    arrays = {
        "rgb": smooth(300, 500),
        "gray16": smooth(120, 140, 1, np.uint16)[:, :, 0],
        "ga": smooth(90, 70, 2),
        "six10": (smooth(64, 80, 6, np.uint16) & 1023),
        "rgba": smooth(50, 60, 4),
        "checker": (np.indices((100, 200)).sum(axis=0) % 2 * 255).astype(np.uint8),
    }
    depth = {"six10": 10}
    os.mkdir(root / "sub")
    for name, array in arrays.items():
        kelp_v2.write(root / f"{name}.kel2", array, tile_size=64, bit_depth=depth.get(name))
    kelp_v2.write(root / "sub" / "inner.kel2", arrays["rgba"], tile_size=64)
    return root, arrays


@pytest.fixture(scope="module")
def client(images):
    with running(create_app(images[0], limits=Limits(2000, 2000, 1_000_000))) as url:
        with httpx.Client(base_url=url, timeout=30) as c:
            yield c


def test_region_pixels_and_rotations_match_the_decode(client, images):
    rgb = images[1]["rgb"]
    region = rgb[20:220, 10:310]
    got = np.asarray(picture(client.get("/iiif/rgb/10,20,300,200/max/0/default.png")))
    np.testing.assert_array_equal(got, region)
    turned = np.asarray(picture(client.get("/iiif/rgb/10,20,300,200/max/!90/default.png")))
    np.testing.assert_array_equal(turned, np.rot90(region[:, ::-1], k=-1))
    upside = np.asarray(picture(client.get("/iiif/rgb.kel2/10,20,300,200/max/180/default.png")))
    np.testing.assert_array_equal(upside, region[::-1, ::-1])
    square = np.asarray(picture(client.get("/iiif/rgb/square/max/0/default.png")))
    np.testing.assert_array_equal(square, rgb[:, 100:400])


@pytest.mark.parametrize("size, expected", [
    ("max", (500, 300)), ("250,", (250, 150)), (",150", (250, 150)), ("pct:50", (250, 150)),
    ("100,100", (100, 100)), ("!100,100", (100, 60)), ("^1000,", (1000, 600)),
    ("^max", (500, 300)),
])
def test_sizes(client, size, expected):
    assert picture(client.get(f"/iiif/rgb/full/{size}/0/default.jpg")).size == expected


def test_reduced_size_is_filtered_not_sampled(client):
    """Reducing a one-pixel checkerboard gives flat grey, not black or white."""
    for size in ("100,", "pct:37.5", "33,"):
        got = np.asarray(picture(client.get(f"/iiif/checker/full/{size}/0/default.png")))
        assert got.min() >= 118 and got.max() <= 137, (size, got.min(), got.max())


@pytest.mark.parametrize("name, fmt, mode, convert", [
    ("gray16", "png", "L", lambda a: (a >> 8).astype(np.uint8)),
    ("ga", "png", "LA", lambda a: a),
    ("ga", "jpg", "L", None),
    ("six10", "png", "RGB", lambda a: (a[:, :, :3] >> 2).astype(np.uint8)),
    ("rgba", "png", "RGBA", lambda a: a),
    ("rgba", "webp", "RGBA", None),
    ("rgba", "tif", "RGBA", lambda a: a),
    ("rgb", "gif", "P", None),
])
def test_deep_and_many_channel_images_are_shown_in_8_bits(client, images, name, fmt, mode,
                                                           convert):
    response = client.get(f"/iiif/{name}/full/max/0/default.{fmt}")
    im = picture(response)
    assert response.headers["content-type"] == kserver.FORMATS[fmt]
    assert im.mode == mode
    if convert is not None:
        np.testing.assert_array_equal(np.asarray(im), convert(images[1][name]))


def test_gray_and_bitonal_qualities(client):
    gray = picture(client.get("/iiif/rgb/full/max/0/gray.png"))
    assert gray.mode == "L"
    bitonal = picture(client.get("/iiif/rgb/full/max/0/bitonal.png"))
    assert set(np.unique(np.asarray(bitonal.convert("L")))) <= {0, 255}


def test_info_document(client):
    response = client.get("/iiif/sub%2Finner/info.json")
    assert response.status_code == 200
    assert response.headers["content-type"].startswith("application/ld+json")
    assert response.headers["access-control-allow-origin"] == "*"
    info = response.json()
    assert info["id"] == str(client.base_url).rstrip("/") + "/iiif/sub%2Finner"
    assert (info["width"], info["height"], info["profile"]) == (60, 50, "level2")
    assert info["tiles"] == [{"width": 256, "height": 256, "scaleFactors": [1]}]
    assert (info["maxWidth"], info["maxArea"]) == (2000, 1_000_000)
    big = client.get("/iiif/rgb/info.json").json()
    assert big["tiles"][0]["scaleFactors"] == [1, 2, 4, 8]
    assert big["sizes"][-1] == {"width": 500, "height": 300}
    redirect = client.get("/iiif/sub%2Finner")
    assert redirect.status_code == 303
    assert redirect.headers["location"].endswith("/iiif/sub%2Finner/info.json")


def test_caching_headers_and_not_modified(client, images):
    first = client.get("/iiif/rgb/0,0,64,64/max/0/default.jpg")
    etag = first.headers["etag"]
    assert first.headers["last-modified"] and "max-age" in first.headers["cache-control"]
    again = client.get("/iiif/rgb/0,0,64,64/max/0/default.jpg", headers={"If-None-Match": etag})
    assert again.status_code == 304 and again.content == b""
    other = client.get("/iiif/rgb/0,0,64,64/max/0/default.png")
    assert other.headers["etag"] != etag
    info = client.get("/iiif/rgb/info.json")
    assert client.get("/iiif/rgb/info.json",
                      headers={"If-None-Match": info.headers["etag"]}).status_code == 304


def test_rewritten_file_gets_a_new_etag(tmp_path):
    kelp_v2.write(tmp_path / "a.kel2", smooth(40, 40))
    with running(create_app(tmp_path)) as url:
        first = httpx.get(f"{url}/iiif/a/full/max/0/default.png")
        kelp_v2.write(tmp_path / "b.kel2", smooth(40, 40, seed=5) // 2)
        os.replace(tmp_path / "b.kel2", tmp_path / "a.kel2")
        second = httpx.get(f"{url}/iiif/a/full/max/0/default.png")
    assert first.headers["etag"] != second.headers["etag"]
    assert first.content != second.content


# Bad requests --------------------------------------------------------------------------------

@pytest.mark.parametrize("path, status", [
    ("rgb/0,0,0,10/max/0/default.jpg", 400),
    ("rgb/500,0,10,10/max/0/default.jpg", 400),
    ("rgb/pct:100,0,10,10/max/0/default.jpg", 400),
    ("rgb/-1,0,10,10/max/0/default.jpg", 400),
    ("rgb/0,0,10/max/0/default.jpg", 400),
    ("rgb/full/0,/0/default.jpg", 400),
    ("rgb/full/501,/0/default.jpg", 400),
    ("rgb/full/pct:101/0/default.jpg", 400),
    ("rgb/full/^5000,/0/default.jpg", 400),  # over maxWidth
    ("rgb/full/^1500,1500/0/default.jpg", 400),  # over maxArea
    ("rgb/full/!0,10/0/default.jpg", 400),
    ("rgb/full/max/361/default.jpg", 400),
    ("rgb/full/max/x/default.jpg", 400),
    ("rgb/full/max/0/sepia.jpg", 400),
    ("rgb/full/max/0/default", 400),
    ("rgb/full/max/0/default.bmp", 400),
    ("rgb/full/max/0/default.jp2", 501),
    ("rgb/full/max/0", 400),
    ("rgb/full/max/0/default.jpg/more", 404),
    ("nothing/full/max/0/default.jpg", 404),
    ("rgb/full/99999999999999999999,/0/default.jpg", 400),
    ("rgb/%ff/max/0/default.jpg", 400),
])
def test_bad_requests(client, path, status):
    response = client.get(f"/iiif/{path}")
    assert response.status_code == status, response.text
    assert response.headers["access-control-allow-origin"] == "*"


def test_requests_over_the_limits_are_refused_before_decoding(images, monkeypatch):
    calls = []
    monkeypatch.setattr(kserver, "render", lambda *a: calls.append(a) or b"")
    app = create_app(images[0], limits=Limits(100, 100, 5000))
    with running(app) as url:
        assert httpx.get(f"{url}/iiif/rgb/full/100,100/0/default.jpg").status_code == 400
        assert httpx.get(f"{url}/iiif/rgb/full/^200,/0/default.jpg").status_code == 400
        # max gives the largest size within the limits.
        assert httpx.get(f"{url}/iiif/rgb/full/max/0/default.jpg").status_code == 200
    assert len(calls) == 1 and calls[0][2].size == (91, 54)


@pytest.fixture
def outside(tmp_path):
    """A root folder beside a KEL2 file and a folder that lie outside it."""
    root = tmp_path / "root"
    secret = tmp_path / "secret"
    os.makedirs(root / "sub")
    os.makedirs(secret)
    kelp_v2.write(root / "ok.kel2", smooth(32, 32))
    kelp_v2.write(secret / "private.kel2", smooth(32, 32))
    kelp_v2.write(tmp_path / "private.kel2", smooth(32, 32))
    os.symlink(secret / "private.kel2", root / "link.kel2")
    os.symlink(secret, root / "sub" / "dir")
    os.symlink(root / "ok.kel2", root / "sub" / "good.kel2")
    return root


@pytest.mark.parametrize("identifier", [
    "..%2Fprivate", "..%2Fprivate.kel2", "%2E%2E%2Fprivate", "sub%2F..%2F..%2Fprivate",
    "%2Ftmp%2Fprivate", "link", "sub%2Fdir%2Fprivate", "..", ".", "%2E", "%00", "ok%00",
    "sub%5C..%5C..%5Cprivate", "sub%2F%2Fok", "%2Fok", "sub", "x" * 5000, "ok%2F", "%C0%AE%C0%AE",
])
def test_identifiers_cannot_leave_the_root(outside, identifier):
    with running(create_app(outside)) as url:
        for path in (f"/iiif/{identifier}/info.json", f"/iiif/{identifier}/full/max/0/default.jpg",
                     f"/view/{identifier}"):
            status, body = raw_get(url, path)
            assert status == 404, (path, status)
            assert b"KEL2" not in body
        assert httpx.get(f"{url}/iiif/ok/info.json").status_code == 200
        # A link that stays inside the root is followed.
        assert httpx.get(f"{url}/iiif/sub%2Fgood/info.json").status_code == 200


def test_unencoded_slash_is_not_an_identifier(outside):
    with running(create_app(outside)) as url:
        assert httpx.get(f"{url}/iiif/sub/good/full/max/0/default.jpg").status_code == 404


def test_damaged_files_answer_500_with_a_log_line_and_others_keep_serving(tmp_path, caplog):
    image = smooth(128, 128)
    kelp_v2.write(tmp_path / "good.kel2", image, tile_size=64)
    kelp_v2.write(tmp_path / "tile.kel2", image, tile_size=64)
    data = bytearray((tmp_path / "tile.kel2").read_bytes())
    entries = kelp_v2.info(bytes(data))
    data[-40] ^= 0xFF  # inside the last tile's payload
    (tmp_path / "tile.kel2").write_bytes(bytes(data))
    (tmp_path / "junk.kel2").write_bytes(b"not a KEL2 file at all")
    (tmp_path / "empty.kel2").write_bytes(b"")
    del entries
    caplog.set_level(logging.ERROR, logger="kelp_v2.server")
    with running(create_app(tmp_path)) as url:
        for path in ("/iiif/tile/64,64,64,64/max/0/default.png", "/iiif/junk/info.json",
                     "/iiif/empty/info.json", "/iiif/junk/full/max/0/default.jpg"):
            response = httpx.get(url + path)
            assert response.status_code == 500, path
            assert "damaged" in response.text
        # Undamaged tiles of the damaged file and the other files are still served.
        np.testing.assert_array_equal(
            np.asarray(picture(httpx.get(f"{url}/iiif/tile/0,0,64,64/max/0/default.png"))),
            image[:64, :64])
        assert httpx.get(f"{url}/iiif/good/full/max/0/default.png").status_code == 200
    logged = [r.getMessage() for r in caplog.records]
    assert any("tile.kel2" in m and "checksum" in m for m in logged), logged
    assert any("junk.kel2" in m for m in logged), logged


def test_full_queue_answers_503_and_the_server_recovers(images, monkeypatch):
    release = threading.Event()
    real = kserver.render

    def slow(*args):
        release.wait(20)
        return real(*args)

    monkeypatch.setattr(kserver, "render", slow)
    app = create_app(images[0], workers=1, queue=1)
    with running(app) as url:
        results = {}
        first = threading.Thread(target=lambda: results.setdefault(
            "first", httpx.get(f"{url}/iiif/rgb/full/64,/0/default.jpg", timeout=30)))
        first.start()
        deadline = time.monotonic() + 10
        while app.state.kelp_server.pending == 0 and time.monotonic() < deadline:
            time.sleep(0.01)
        busy = httpx.get(f"{url}/iiif/rgb/full/32,/0/default.jpg")
        assert busy.status_code == 503 and busy.headers["retry-after"]
        release.set()
        first.join(30)
        assert results["first"].status_code == 200
        assert httpx.get(f"{url}/iiif/rgb/full/32,/0/default.jpg").status_code == 200


def test_index_page_lists_images(client):
    page = client.get("/").text
    assert 'href="view/rgb.kel2"' in page and 'href="view/sub%2Finner.kel2"' in page


def test_slow_clients_do_not_hold_decode_threads(tmp_path):
    """Clients that send half a request, or ask for a large image and never read it, leave
    the only decode thread free for the next client."""
    kelp_v2.write(tmp_path / "big.kel2", smooth(1500, 1500), tile_size=256)
    app = create_app(tmp_path, workers=1, queue=8)
    with running(app) as url:
        host, port = url.split("//")[1].split(":")
        stalled = []
        for n in range(8):
            s = socket.create_connection((host, int(port)))
            s.sendall(b"GET /iiif/big/info.json HTTP/1.1\r\nHost: x\r\n")  # never finished
            stalled.append(s)
        for n in range(3):
            s = socket.create_connection((host, int(port)))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(f"GET /iiif/big/{n},0,1490,1490/max/0/default.png HTTP/1.1\r\n"
                      "Host: x\r\n\r\n".encode())  # several MB that are never read
            stalled.append(s)
        time.sleep(1.0)
        started = time.monotonic()
        response = httpx.get(f"{url}/iiif/big/0,0,256,256/max/0/default.jpg", timeout=30)
        assert response.status_code == 200
        assert time.monotonic() - started < 20
        assert app.state.kelp_server.pending == 0
        for s in stalled:
            s.close()


def test_kelp2_serve_with_worker_processes(images):
    from server_support import free_port

    port = free_port()
    process = subprocess.Popen([sys.executable, "-m", "kelp_v2", "serve", str(images[0]),
                                "--port", str(port), "--workers", "2", "--max-area", "20000",
                                "--no-build-overviews"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        deadline = time.monotonic() + 60
        while True:
            try:
                info = httpx.get(f"http://127.0.0.1:{port}/iiif/rgb/info.json").json()
                break
            except httpx.TransportError:
                assert process.poll() is None and time.monotonic() < deadline
                time.sleep(0.2)
        assert info["maxArea"] == 20000
        assert httpx.get(f"http://127.0.0.1:{port}/iiif/rgb/0,0,100,100/max/0/default.jpg"
                         ).status_code == 200
        # The whole image at the largest allowed size needs more decoded than allowed.
        assert httpx.get(f"http://127.0.0.1:{port}/iiif/rgb/full/max/0/default.jpg"
                         ).status_code == 400
    finally:
        process.terminate()
        process.wait(20)


def test_kelp2_serve_refuses_a_missing_folder(tmp_path, capsys):
    from kelp_v2.cli import main

    assert main(["serve", str(tmp_path / "nothing")]) == 1
    assert "not a folder" in capsys.readouterr().err


def test_request_parser_answers_every_string_with_a_status():
    """Random and boundary parameters give a parsed request within the limits or a
    RequestError with a 4xx/5xx status: never another exception."""
    import random

    from kelp_v2.server._iiif import RequestError, parse_request

    rng = random.Random(20)
    pieces = ["full", "square", "max", "^max", "pct:", "^", "!", ",", ".", "0", "1", "99",
              "100", "360", "361", "1e9", "999999999", "0.5", "-1", "", "nan", "inf", " ",
              "default", "gray", "jpg", "png", "%", "\x00", "é", ":", "^pct:", "!0"]
    limits = Limits(300, 200, 40000)
    for _ in range(20000):
        params = ["".join(rng.choice(pieces) for _ in range(rng.randint(0, 6)))
                  for _ in range(4)]
        if rng.random() < 0.5:
            params[3] = rng.choice(["default", "gray", "bitonal", "color"]) + "." + \
                rng.choice(["jpg", "png", "tif", "x"])
        width, height = rng.choice([1, 7, 500]), rng.choice([1, 9, 400])
        try:
            request = parse_request(*params, width, height, limits)
        except RequestError as error:
            assert 400 <= error.status < 600
            continue
        w, h = request.size
        assert 1 <= w <= 300 and 1 <= h <= 200 and w * h <= 40000
        x, y, rw, rh = request.region
        assert rw >= 1 and rh >= 1 and x >= 0 and y >= 0
        assert x + rw <= width and y + rh <= height


def test_kelp2_view_opens_the_page_in_the_users_browser(tmp_path):
    kelp_v2.write(tmp_path / "pic.kel2", smooth(64, 80))
    opened = tmp_path / "opened.txt"
    browser = tmp_path / "browser.sh"
    browser.write_text(f'#!/bin/sh\necho "$1" > {opened}\n')
    browser.chmod(0o755)
    env = {**os.environ, "BROWSER": str(browser)}
    process = subprocess.Popen([sys.executable, "-m", "kelp_v2", "view", str(tmp_path / "pic.kel2")],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
    try:
        deadline = time.monotonic() + 30
        while not (opened.exists() and opened.read_text().strip()):
            assert process.poll() is None and time.monotonic() < deadline
            time.sleep(0.05)
        url = opened.read_text().strip()
        assert url.startswith("http://127.0.0.1:") and url.endswith("/view/pic")
        page = httpx.get(url)
        assert page.status_code == 200 and "kelpViewer" in page.text
        assert '"/iiif/pic"' in page.text
    finally:
        process.terminate()
        process.wait(10)
