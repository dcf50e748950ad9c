"""The image server under load: latency and throughput of 256 x 256 JPEG tile requests at full,
1/4 and 1/16 scale with 1, 4 and 16 concurrent clients, for the server on a KEL2 file, the same
server code on pyramidal tiled TIFFs of the same image (JPEG and zstd tiles) and the IIIF
reference implementation from PyPI (``iiif``) where it can serve the image; memory over many
requests; bytes and requests for a 512 x 512 region of the file read over HTTP from nginx;
overview build time; time from ``kelp2 view`` to the first complete screen in Chromium.

Usage: python bench/bench_server.py [--side 23040] [--folder DIR] [--requests 400]
       [--memory-requests 30000] [--rounds 2]
       (needs scikit-image, tifffile, imagecodecs, the server extra, playwright, Debian's
       nginx and chromium; ``pip install iiif`` for the reference server)

The image is scikit-image's astronaut and its mirror images tiled to side x side RGB (23040:
1.59 GB of samples), as in bench_scale.py. Every server runs in a process of its own with two
decode threads; the load generator is a small asyncio HTTP/1.1 keep-alive client in this
process, each client sending its next request when the previous one is answered. Contenders
run interleaved: for every scale and client count, each round runs every server once, in an
order that rotates between rounds. Prints Markdown; numbers go to bench/results/server.json.
"""
from __future__ import annotations

import argparse
import asyncio
import json
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))
TILE = 256
SCALES = (1, 4, 16)
CLIENTS = (1, 4, 16)


def log(message: str) -> None:
    print(f"[{time.strftime('%H:%M:%S')}] {message}", file=sys.stderr, flush=True)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# --- files ------------------------------------------------------------------------------------


def make_files(folder: Path, side: int, rebuild: bool = True) -> dict:
    import kelp_v2
    from kelp_v2 import _overviews
    from bench_scale import TiledPhoto
    from tiff_source import write_pyramid

    figures: dict = {}
    kel = folder / "kelp" / "photo.kel2"
    kel.parent.mkdir(parents=True, exist_ok=True)
    source = TiledPhoto(side, side)
    if not kel.exists() or kelp_v2.open(kel, verify=False).shape[0] != side:
        log(f"writing {kel}")
        started = time.perf_counter()
        kelp_v2.write(kel, source, tile_size=TILE, preset="Fast")
        figures["kelp_write_s"] = time.perf_counter() - started
    figures["kelp_bytes"] = kel.stat().st_size
    log("building overviews")
    started = time.perf_counter()
    _overviews.build(kel, force=rebuild)
    figures["overviews_s"] = time.perf_counter() - started
    figures["overview_bytes"] = sum(Path(_overviews.level_path(kel, n)).stat().st_size
                                    for n in range(1, 20)
                                    if Path(_overviews.level_path(kel, n)).exists())
    levels = [np.asarray(level) for level in kelp_v2.open(kel, verify=False).levels[1:]]
    for name, compression, level in (("jpeg", "jpeg", 90), ("zstd", "zstd", None)):
        tif = folder / name / "photo.tif"
        tif.parent.mkdir(parents=True, exist_ok=True)
        if not tif.exists():
            log(f"writing {tif}")

            def tiles():
                for r in range(side // TILE):
                    band = source[r * TILE:(r + 1) * TILE]
                    for c in range(side // TILE):
                        yield band[:, c * TILE:(c + 1) * TILE]

            started = time.perf_counter()
            write_pyramid(tif, tiles(), source.shape, levels, compression, TILE, level)
            figures[f"{name}_write_s"] = time.perf_counter() - started
        figures[f"{name}_bytes"] = tif.stat().st_size
    # The reference server opens the whole image with Pillow for each request: it gets a
    # 4096 x 4096 crop as a JPEG file.
    ref = folder / "reference" / "photo.jpg"
    ref.parent.mkdir(parents=True, exist_ok=True)
    if not ref.exists():
        from PIL import Image

        Image.fromarray(np.ascontiguousarray(source[:4096, :4096])).save(ref, quality=90)
    del levels
    return figures


# --- servers ----------------------------------------------------------------------------------


def serve_child(kind: str, root: str, port: int) -> None:
    """Runs in the server process: the kelp_v2 server on `root` with two decode threads."""
    import uvicorn

    from kelp_v2.server import create_app

    options = {}
    if kind != "kelp":
        from tiff_source import TiffImage

        options = {"opener": TiffImage, "suffix": ".tif"}
    app = create_app(root, workers=2, queue=1024, build_overviews=False, **options)
    uvicorn.run(app, host="127.0.0.1", port=port, log_level="warning", access_log=False)


class Server:
    def __init__(self, name: str, command: list[str], port: int, base: str, side: int,
                 cwd: Path | None = None):
        self.name, self.port, self.base, self.side = name, port, base, side
        self.process = subprocess.Popen(command, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, cwd=cwd)
        deadline = time.monotonic() + 60
        while True:
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{port}{base}/info.json",
                                       timeout=5).read()
                break
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError(f"{name} did not start")
                time.sleep(0.2)

    def rss_mib(self) -> dict:
        """Resident memory of the server process in MiB: all of it, its anonymous part (the
        heap: what would grow with a leak) and its file part (pages of the mapped files)."""
        values = {}
        with open(f"/proc/{self.process.pid}/status") as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key in ("VmRSS", "RssAnon", "RssFile"):
                    values[key] = int(rest.split()[0]) / 1024
        return values

    def stop(self) -> None:
        self.process.terminate()
        self.process.wait(10)


def start_servers(folder: Path, side: int, with_reference: bool) -> list[Server]:
    servers = []
    for kind in ("kelp", "jpeg", "zstd"):
        port = free_port()
        servers.append(Server(
            {"kelp": "KEL2", "jpeg": "TIFF JPEG", "zstd": "TIFF zstd"}[kind],
            [sys.executable, __file__, "--serve-child", kind, str(folder / kind), str(port)],
            port, "/iiif/photo", side))
    if with_reference and shutil.which("iiif_testserver.py"):
        port = free_port()
        servers.append(Server(
            "iiif reference (4096 crop)",
            [sys.executable, shutil.which("iiif_testserver.py"), "--image-dir",
             str(folder / "reference"), "--port", str(port), "--host", "127.0.0.1",
             "--api-versions", "3.0", "--manipulators", "pil", "--quiet"],
            port, "/3.0_pil/photo", 4096, cwd=folder))  # it writes a pid file where it runs
    return servers


# --- load -------------------------------------------------------------------------------------


def tile_paths(side: int, scale: int, count: int, seed: int) -> list[str]:
    rng = random.Random(seed)
    span = TILE * scale
    n = side // span
    paths = []
    for _ in range(count):
        x, y = rng.randrange(n) * span, rng.randrange(n) * span
        paths.append(f"/{x},{y},{span},{span}/{TILE},{TILE}/0/default.jpg")
    return paths


async def _client(port: int, base: str, paths: list[str], latencies: list[float],
                  failures: list[int]) -> None:
    """Sends `paths` one after the other on a keep-alive connection, reconnecting when the
    server closes it (the reference server's development server answers one request per
    connection)."""
    connection = None
    try:
        for path in paths:
            started = time.perf_counter()
            for attempt in (1, 2):
                if connection is None:
                    connection = await asyncio.open_connection("127.0.0.1", port)
                reader, writer = connection
                try:
                    writer.write(f"GET {base}{path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                 .encode())
                    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 120)
                    break
                except (asyncio.IncompleteReadError, ConnectionError):
                    writer.close()
                    connection = None
                    if attempt == 2:
                        raise
            status = int(head.split(b" ", 2)[1])
            length = 0
            close = False
            for line in head.lower().split(b"\r\n"):
                if line.startswith(b"content-length:"):
                    length = int(line.split(b":")[1])
                elif line.startswith(b"connection:") and b"close" in line:
                    close = True
            await reader.readexactly(length)
            latencies.append(time.perf_counter() - started)
            if status != 200:
                failures.append(status)
            if close:
                writer.close()
                connection = None
    finally:
        if connection is not None:
            connection[1].close()


def load(server: Server, scale: int, clients: int, requests: int, seed: int) -> dict:
    paths = tile_paths(server.side, scale, requests, seed)
    per = [paths[i::clients] for i in range(clients)]
    latencies: list[float] = []
    failures: list[int] = []

    async def run() -> float:
        started = time.perf_counter()
        await asyncio.gather(*(_client(server.port, server.base, p, latencies, failures)
                               for p in per))
        return time.perf_counter() - started

    elapsed = asyncio.run(run())
    latencies.sort()
    return {"p50_ms": 1000 * latencies[len(latencies) // 2],
            "p99_ms": 1000 * latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))],
            "per_s": len(latencies) / elapsed, "failures": len(failures)}


def latency_table(servers: list[Server], requests: int, rounds: int) -> dict:
    results: dict = {}
    for scale in SCALES:
        for clients in CLIENTS:
            n = requests * (1 if clients == 1 else 2)
            for r in range(rounds):
                order = servers[r % len(servers):] + servers[:r % len(servers)]
                for server in order:
                    if server.name.startswith("iiif") and (clients > 4 or scale > 4):
                        continue  # seconds per request: a few runs tell the story
                    count = n if not server.name.startswith("iiif") else max(8, n // 25)
                    log(f"scale 1/{scale}, {clients} clients, round {r + 1}: {server.name}")
                    got = load(server, scale, clients, count, seed=1000 * scale + r)
                    results.setdefault((scale, clients, server.name), []).append(got)
    table = {}
    for key, runs in results.items():
        table[key] = {k: statistics.median(run[k] for run in runs) for k in runs[0]}
    return table


def memory_run(server: Server, total: int, step: int) -> list[tuple[int, dict]]:
    samples = [(0, server.rss_mib())]
    done = 0
    seed = 7
    while done < total:
        for scale in SCALES:
            load(server, scale, 16, step // 3, seed)
            seed += 1
        done += 3 * (step // 3)
        samples.append((done, server.rss_mib()))
        log(f"memory: {done} requests, {samples[-1][1]}")
    return samples


# --- remote, overviews, viewer ----------------------------------------------------------------


def remote_region(folder: Path, side: int) -> dict:
    import kelp_v2

    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    work = folder / "nginx"
    work.mkdir(exist_ok=True)
    port = free_port()
    user = "user root;" if os.geteuid() == 0 else ""
    (work / "nginx.conf").write_text(
        f"{user}\nworker_processes 1;\ndaemon off;\npid {work}/nginx.pid;\n"
        f"error_log {work}/error.log warn;\nevents {{ worker_connections 64; }}\n"
        f"http {{ access_log off; client_body_temp_path {work}/body; "
        f"proxy_temp_path {work}/proxy; fastcgi_temp_path {work}/fcgi; "
        f"uwsgi_temp_path {work}/uwsgi; scgi_temp_path {work}/scgi; "
        f"server {{ listen 127.0.0.1:{port}; root {folder / 'kelp'}; }} }}\n")
    process = subprocess.Popen([nginx, "-p", str(work), "-c", str(work / "nginx.conf")])
    try:
        time.sleep(1)
        url = f"http://127.0.0.1:{port}/photo.kel2"
        timings = []
        for spot in range(5):
            started = time.perf_counter()
            image = kelp_v2.open(url)
            x = y = (side // 2 + 1000 * spot) % (side - 1024) + 77
            region = image.read((x, y, 512, 512))
            timings.append(time.perf_counter() - started)
            assert region.shape == (512, 512, 3)
            requests, fetched = image.requests, image.bytes_fetched
            image.close()
        return {"file_bytes": (folder / "kelp" / "photo.kel2").stat().st_size,
                "requests": requests, "bytes": fetched,
                "open_and_read_ms": 1000 * statistics.median(timings)}
    finally:
        process.terminate()
        process.wait(10)


def first_paint(folder: Path) -> dict:
    import re

    from playwright.sync_api import sync_playwright

    chromium = shutil.which("chromium")
    with sync_playwright() as p:
        browser = p.chromium.launch(executable_path=chromium, headless=True,
                                    args=["--no-sandbox", "--disable-gpu"])
        page = browser.new_page(viewport={"width": 1280, "height": 800}, bypass_csp=True)
        runs = []
        for _ in range(3):
            started = time.perf_counter()
            view = subprocess.Popen([sys.executable, "-m", "kelp_v2", "view",
                                     str(folder / "kelp" / "photo.kel2"), "--no-browser"],
                                    stdout=subprocess.PIPE, text=True)
            try:
                url = re.search(r"at (http://\S+)", view.stdout.readline()).group(1)
                ready = time.perf_counter()
                page.goto(url)
                page.wait_for_function("document.body.dataset.complete === '1'", timeout=60000)
                done = time.perf_counter()
                runs.append({"server_ready_ms": 1000 * (ready - started),
                             "to_complete_ms": 1000 * (done - started),
                             "page_ms": float(page.evaluate("document.body.dataset.firstPaint"))})
            finally:
                view.terminate()
                view.wait(10)
        browser.close()
    return {k: statistics.median(r[k] for r in runs) for k in runs[0]}


# --- main -------------------------------------------------------------------------------------


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--side", type=int, default=23040)
    parser.add_argument("--folder", type=Path, default=ROOT / "build" / "bench_server")
    parser.add_argument("--requests", type=int, default=400)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--memory-requests", type=int, default=30000)
    parser.add_argument("--parts", default="overviews,latency,memory,remote,paint",
                        help="comma-separated parts to run")
    parser.add_argument("--serve-child", nargs=3, metavar=("KIND", "ROOT", "PORT"))
    args = parser.parse_args()
    if args.serve_child:
        kind, root, port = args.serve_child
        serve_child(kind, root, int(port))
        return
    args.folder.mkdir(parents=True, exist_ok=True)
    parts = set(args.parts.split(","))
    figures = make_files(args.folder, args.side, rebuild="overviews" in parts)
    log(f"files: {figures}")
    table, memory, remote, paint = {}, [], {}, {}
    load_before = os.getloadavg()
    if parts & {"latency", "memory"}:
        servers = start_servers(args.folder, args.side, with_reference="latency" in parts)
        try:
            if "latency" in parts:
                table = latency_table(servers, args.requests, args.rounds)
            if "memory" in parts:
                memory = memory_run(servers[0], args.memory_requests,
                                    max(3000, args.memory_requests // 10))
        finally:
            for server in servers:
                server.stop()
    figures["load_average_before_after"] = (load_before, os.getloadavg())
    if "remote" in parts:
        remote = remote_region(args.folder, args.side)
    if "paint" in parts:
        paint = first_paint(args.folder)
    out = {"figures": figures, "table": {"|".join(map(str, k)): v for k, v in table.items()},
           "memory": memory, "remote": remote, "paint": paint}
    (ROOT / "bench" / "results").mkdir(exist_ok=True)
    (ROOT / "bench" / "results" / "server.json").write_text(json.dumps(out, indent=1))
    print(report(figures, table, memory, remote, paint, args))


def report(figures, table, memory, remote, paint, args) -> str:
    lines = [f"Image: {args.side} x {args.side} RGB ({args.side * args.side * 3:,} bytes of "
             f"samples); KEL2 lossless Fast, tile 256: {figures['kelp_bytes']:,} bytes; "
             f"overviews {figures.get('overview_bytes', 0):,} bytes built in "
             f"{figures['overviews_s']:.1f} s; TIFF JPEG q90 {figures['jpeg_bytes']:,} bytes, "
             f"TIFF zstd {figures['zstd_bytes']:,} bytes. Load average before and after: "
             f"{figures['load_average_before_after']}.", ""]
    if table:
        lines += ["| Scale | Clients | Server | p50 ms | p99 ms | tiles/s | errors |",
                  "|---|---|---|---|---|---|---|"]
        for (scale, clients, name), v in sorted(table.items(), key=lambda kv: kv[0]):
            lines.append(f"| 1/{scale} | {clients} | {name} | {v['p50_ms']:.1f} | "
                         f"{v['p99_ms']:.1f} | {v['per_s']:.0f} | {v['failures']:.0f} |")
    if memory:
        lines += ["", "| Requests | VmRSS MiB | RssAnon MiB | RssFile MiB |", "|---|---|---|---|"]
        lines += [f"| {n:,} | {m['VmRSS']:.0f} | {m['RssAnon']:.0f} | {m['RssFile']:.0f} |"
                  for n, m in memory]
    if remote:
        lines += ["", f"Remote 512 x 512 region over HTTP (nginx): {remote['requests']} "
                  f"requests, {remote['bytes']:,} bytes of a {remote['file_bytes']:,}-byte file, "
                  f"{remote['open_and_read_ms']:.1f} ms to open and read (median of 5 spots)."]
    if paint:
        lines += ["", f"kelp2 view to first complete screen: {paint['to_complete_ms']:.0f} ms "
                  f"(server ready after {paint['server_ready_ms']:.0f} ms; the page's own count "
                  f"from its start {paint['page_ms']:.0f} ms), median of 3, browser already "
                  "running."]
    return "\n".join(lines)


if __name__ == "__main__":
    main()
