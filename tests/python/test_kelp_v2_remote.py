"""KEL2 files read over HTTP from a real server honouring Range (Debian's nginx, started on a
free localhost port with its own configuration) and through fsspec's memory filesystem."""
import os
import shutil
import subprocess
import time
import urllib.request

import numpy as np
import pytest

import kelp_v2
from kelp_v2 import _container as kel2
from kelp_v2 import _remote

from server_support import free_port

NGINX = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
TILE = 128


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    root = tmp_path_factory.mktemp("www")
    rng = np.random.default_rng(11)
    big = rng.integers(0, 256, (2048, 2560, 3), dtype=np.uint8)  # 15 MiB of raw tiles
    kelp_v2.write(root / "big.kel2", big, tile_size=TILE, codec="raw")
    small = rng.integers(0, 256, (300, 400, 3), dtype=np.uint8) // 16 * 16
    kelp_v2.write(root / "small.kel2", small, tile_size=64, overviews=True)
    damaged = bytearray((root / "small.kel2").read_bytes())
    entries = kelp_v2.info(bytes(damaged))
    del entries
    damaged[-100] ^= 0x55
    (root / "damaged.kel2").write_bytes(bytes(damaged))
    return root, big, small


@pytest.fixture(scope="module")
def nginx(files, tmp_path_factory):
    """nginx serving the files folder; yields its base URL and its access log's path."""
    if NGINX is None:
        pytest.skip("needs Debian's nginx")
    root = files[0]
    work = tmp_path_factory.mktemp("nginx")
    port = free_port()
    log = work / "access.log"
    conf = work / "nginx.conf"
    user = "user root;" if os.geteuid() == 0 else ""
    conf.write_text(f"""
{user}
worker_processes 1;
daemon off;
pid {work}/nginx.pid;
error_log {work}/error.log warn;
events {{ worker_connections 64; }}
http {{
    access_log off;
    client_body_temp_path {work}/body;
    proxy_temp_path {work}/proxy;
    fastcgi_temp_path {work}/fastcgi;
    uwsgi_temp_path {work}/uwsgi;
    scgi_temp_path {work}/scgi;
    log_format ranges '$status $body_bytes_sent "$http_range"';
    server {{
        listen 127.0.0.1:{port};
        root {root};
        access_log {log} ranges;
        location / {{ }}
    }}
}}
""")
    process = subprocess.Popen([NGINX, "-p", str(work), "-c", str(conf)],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    url = f"http://127.0.0.1:{port}"
    deadline = time.monotonic() + 20
    while True:
        try:
            urllib.request.urlopen(url + "/small.kel2", timeout=2).read()
            break
        except OSError:
            if process.poll() is not None or time.monotonic() > deadline:
                process.kill()
                pytest.fail(f"nginx did not start: {process.stdout.read()!r}")
            time.sleep(0.05)
    try:
        yield url, log
    finally:
        process.terminate()
        process.wait(10)


def logged(log):
    """(status, bytes sent, Range header) of each request in nginx's access log so far."""
    time.sleep(0.05)
    lines = log.read_text().splitlines()
    return [(int(s), int(n), r.strip('"')) for s, n, r in (line.split(" ", 2) for line in lines)]


def test_small_region_of_a_large_file_fetches_only_its_tiles(nginx, files):
    url, log = nginx
    _root, big, _small = files
    before = len(logged(log))
    image = kelp_v2.open(f"{url}/big.kel2")
    assert image.shape == big.shape and image.url.endswith("/big.kel2")
    region = image.read((1030, 650, 200, 200))
    np.testing.assert_array_equal(region, big[650:850, 1030:1230])
    requests = logged(log)[before:]
    assert all(status == 206 and rng.startswith("bytes=") for status, _n, rng in requests)
    sent = sum(n for _s, n, _r in requests)
    # What nginx sent is what the reader counted: the header and index in one request, then
    # the 2 x 2 tiles under the region in one request per tile row (neighbours coalesced).
    assert (image.requests, image.bytes_fetched) == (len(requests), sent)
    header = kel2.read_header(memoryview((files[0] / "big.kel2").read_bytes()[:64]))
    assert header.data_start < _remote.FIRST_READ
    tile_bytes = TILE * TILE * 3
    assert len(requests) == 3
    assert sent <= _remote.FIRST_READ + 4 * tile_bytes
    assert sent < os.path.getsize(files[0] / "big.kel2") / 50
    # A second read of the same tiles comes from the cache.
    image.read((1040, 660, 50, 50))
    assert len(logged(log)) - before == 3


def test_whole_read_checks_the_seal_and_damage_is_reported(nginx, files):
    url, _log = nginx
    small = files[2]
    with kelp_v2.open(f"{url}/small.kel2") as image:
        np.testing.assert_array_equal(np.asarray(image), small)
        assert [level.shape[:2] for level in image.levels] == [(300, 400), (150, 200),
                                                               (75, 100), (38, 50)]
    damaged = kelp_v2.open(f"{url}/damaged.kel2")
    with pytest.raises(ValueError, match="checksum|damaged"):
        np.asarray(damaged)
    with pytest.raises(ValueError, match="checksum"):
        damaged.read((336, 236, 64, 64))  # the last tile
    np.testing.assert_array_equal(damaged.read((0, 0, 64, 64)), small[:64, :64])
    with pytest.raises(FileNotFoundError):
        kelp_v2.open(f"{url}/missing.kel2")


def test_server_serves_a_remote_prefix(nginx, files):
    pytest.importorskip("starlette")
    httpx = pytest.importorskip("httpx")
    import io

    from PIL import Image

    from kelp_v2.server import create_app
    from server_support import running

    url, _log = nginx
    with running(create_app(url + "/")) as server:
        info = httpx.get(f"{server}/iiif/small/info.json").json()
        assert (info["width"], info["height"]) == (400, 300)
        png = httpx.get(f"{server}/iiif/small/10,20,100,50/max/0/default.png")
        np.testing.assert_array_equal(np.asarray(Image.open(io.BytesIO(png.content))),
                                      files[2][20:70, 10:110])
        assert httpx.get(f"{server}/iiif/small/full/100,/0/default.png").status_code == 200
        assert httpx.get(f"{server}/iiif/missing/info.json").status_code == 404
        assert httpx.get(f"{server}/iiif/..%2Fetc/info.json").status_code == 404
        assert httpx.get(f"{server}/iiif/damaged/336,236,64,64/max/0/default.png"
                         ).status_code == 500


def test_fsspec_urls(files):
    fsspec = pytest.importorskip("fsspec")
    root, _big, small = files
    fs = fsspec.filesystem("memory")
    fs.pipe("/kelp-test/small.kel2", (root / "small.kel2").read_bytes())
    try:
        image = kelp_v2.open("memory://kelp-test/small.kel2")
        np.testing.assert_array_equal(image[100:200, 50:150], small[100:200, 50:150])
        assert image.requests == 2  # the index, then the tiles
        np.testing.assert_array_equal(image.levels[0].read(), small)
        import pickle

        np.testing.assert_array_equal(pickle.loads(pickle.dumps(image))[:10, :10], small[:10, :10])
    finally:
        fs.rm("/kelp-test", recursive=True)


def test_dask_reads_a_url(nginx, files):
    kdask = pytest.importorskip("kelp_v2.dask")
    url, _log = nginx
    array = kdask.imread(f"{url}/small.kel2", chunks=(128, 128, 3))
    np.testing.assert_array_equal(array[40:260, 30:390].compute(scheduler="threads"),
                                  files[2][40:260, 30:390])


def test_server_without_range_support(files):
    """A server that ignores Range: a small file is taken whole, a large one is refused with
    a clear error rather than downloaded for every region."""
    import functools
    import http.server
    import threading

    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=str(files[0]))
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    handler.log_message = lambda *args: None
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    url = f"http://127.0.0.1:{httpd.server_address[1]}"
    try:
        with pytest.raises(_remote.RemoteError, match="range requests"):
            kelp_v2.open(f"{url}/big.kel2")
        small = kelp_v2.open(f"{url}/small.kel2")
        np.testing.assert_array_equal(small[:50, :50], files[2][:50, :50])
    finally:
        httpd.shutdown()
        httpd.server_close()


@pytest.mark.parametrize("ranges, merged", [
    ([(0, 10), (10, 20)], [(0, 20)]),
    ([(100, 200), (0, 10)], [(0, 10), (100, 200)]),
    ([(0, 10), (15, 20), (5, 12)], [(0, 20)]),
])
def test_coalesce(ranges, merged):
    assert _remote.coalesce(ranges, gap=5) == merged


def test_is_url():
    assert _remote.is_url("https://x/y.kel2") and _remote.is_url("s3://b/k")
    assert not _remote.is_url("C://x") and not _remote.is_url("/a/b") and not _remote.is_url(b"x")


@pytest.mark.parametrize("damage", ["tile_count", "entry_x", "offset", "truncated"])
def test_damaged_remote_headers_and_indexes_are_refused(files, damage):
    fsspec = pytest.importorskip("fsspec")
    data = bytearray((files[0] / "small.kel2").read_bytes())
    header = kel2.read_header(memoryview(bytes(data)))
    entry = header.index_start
    if damage == "tile_count":
        data[22:26] = (1 << 24).to_bytes(4, "little")
    elif damage == "entry_x":
        data[entry + 32:entry + 34] = (7).to_bytes(2, "little")
    elif damage == "offset":
        data[entry + 8:entry + 16] = (len(data) + 5).to_bytes(8, "little")
    else:
        data = data[:header.index_start + 40]
    fs = fsspec.filesystem("memory")
    fs.pipe("/kelp-bad/x.kel2", bytes(data))
    try:
        with pytest.raises(ValueError, match="KEL2"):
            kelp_v2.open("memory://kelp-bad/x.kel2")
    finally:
        fs.rm("/kelp-bad", recursive=True)
