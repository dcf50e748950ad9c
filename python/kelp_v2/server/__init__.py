"""An image server for KEL2 files speaking the IIIF Image API 3.0 at compliance level 2, with
a pan-and-zoom viewer page.

>>> from kelp_v2.server import create_app
>>> app = create_app("/srv/images")          # an ASGI application; or: kelp2 serve /srv/images

Every ``.kel2`` file under the root is an image; its identifier is its path below the root
(``maps/coast.kel2``, or without the suffix ``maps/coast``), with ``/`` percent-encoded as
``%2F`` in URLs:

    /iiif/{identifier}/info.json
    /iiif/{identifier}/{region}/{size}/{rotation}/{quality}.{format}
    /view/{identifier}                       the viewer page

Decodes run on worker threads behind a bounded queue (503 when it is full); a request over
the size limits is refused before anything is decoded; identifiers cannot name a file outside
the root; a damaged file answers 500 with a log line while the others keep being served. The
server keeps no state but caches of open files, so any number of them can serve the same
files. Requires the ``server`` extra (Starlette, uvicorn).
"""
from __future__ import annotations

import email.utils
import hashlib
import json
import logging
import os
import posixpath
import threading
import time
import urllib.parse
from collections import OrderedDict
from collections.abc import Callable
from dataclasses import dataclass
from importlib import resources
from typing import Any

import anyio
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import Response
from starlette.routing import Route

from .. import _overviews, _remote
from .._lazy import LazyImage
from ._iiif import FORMATS, Limits, RequestError, parse_request
from ._render import DecodeBudgetExceeded, render

__all__ = ["Limits", "create_app", "serve"]

log = logging.getLogger("kelp_v2.server")

CONTEXT = "http://iiif.io/api/image/3/context.json"
PROFILE_URI = "http://iiif.io/api/image/3/level2.json"
SUFFIX = ".kel2"
#: Smallest IIIF tile edge advertised: the file's tile edge times the smallest factor reaching it.
MIN_IIIF_TILE = 256
_HEADERS_CORS = {"Access-Control-Allow-Origin": "*"}


@dataclass
class _Entry:
    key: tuple[int, int, int, int]  # device, inode, size, mtime_ns
    image: LazyImage
    levels: tuple[LazyImage, ...]
    etag: str
    modified: str


class _Images:
    """Open images by path or URL, reopened when their file changes; at most `capacity`
    kept. A remote file is checked for change (length and seal) at most every `remote_ttl`
    seconds."""

    def __init__(self, opener: Callable[[str], Any] | None = None, capacity: int = 64,
                 remote_ttl: float = 5.0) -> None:
        self.opener = opener
        self.capacity = capacity
        self.remote_ttl = remote_ttl
        self._entries: OrderedDict[str, _Entry] = OrderedDict()
        self._checked: dict[str, float] = {}
        self._lock = threading.Lock()

    def get(self, path: str) -> _Entry:
        remote = _remote.is_url(path)
        if remote:
            with self._lock:
                entry = self._entries.get(path)
                if entry is not None and time.monotonic() - self._checked[path] < self.remote_ttl:
                    self._entries.move_to_end(path)
                    return entry
            size, seal = _remote.stat(path)
            key = (0, 0, size, seal if seal is not None else -1)
            tag = f"{seal:x}" if seal is not None else f"{size}"
            modified = ""  # not known without another request
        else:
            st = os.stat(path)
            key = (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)
            modified = email.utils.formatdate(st.st_mtime, usegmt=True)
        with self._lock:
            entry = self._entries.get(path)
            if entry is not None and entry.key == key:
                self._entries.move_to_end(path)
                self._checked[path] = time.monotonic()
                return entry
        if remote:
            image: LazyImage = _remote.RemoteImage(path, verify=False)
        else:
            image = (self.opener or _open_file)(path)
            state = _overviews.source_state(path)
            seal = state["seal"]
            tag = f"{seal:x}" if seal is not None else f"{st.st_size}-{st.st_mtime_ns}"
        levels = image.levels
        entry = _Entry(key, image, levels, tag, modified)
        with self._lock:
            old = self._entries.pop(path, None)
            self._entries[path] = entry
            self._checked[path] = time.monotonic()
            while len(self._entries) > self.capacity:
                dropped, _ = self._entries.popitem(last=False)
                self._checked.pop(dropped, None)
        del old  # closed when the last reader lets go
        return entry

    def forget(self, path: str) -> None:
        with self._lock:
            self._entries.pop(path, None)


def _open_file(path: str) -> LazyImage:
    return LazyImage(path, verify=False)


class _Server:
    def __init__(self, root: str, *, prefix: str, limits: Limits, workers: int,
                 queue: int, max_decode: int, build_overviews: bool,
                 base_url: str | None, opener: Callable[[str], Any] | None = None,
                 suffix: str = SUFFIX,
                 overview_builder: Callable[[str], Any] | None = None) -> None:
        self.overview_builder = overview_builder or _overviews.build
        self.remote = _remote.is_url(root)
        self.root = root.rstrip("/") if self.remote else os.path.realpath(root)
        if not self.remote and not os.path.isdir(self.root):
            raise NotADirectoryError(f"{root}: not a directory")
        self.prefix = prefix.strip("/")
        self.limits = limits
        self.limiter = anyio.CapacityLimiter(workers)
        self.queue = queue
        self.pending = 0
        self.max_decode = max_decode
        self.build_overviews = build_overviews
        self.base_url = base_url.rstrip("/") if base_url else None
        self.images = _Images(opener)
        self.suffix = suffix
        self.building: set[str] = set()
        self.building_lock = threading.Lock()

    # Identifiers ---------------------------------------------------------------------------

    def resolve(self, identifier: str) -> str:
        """The file an identifier names, or RequestError 404: never a file outside the root,
        whatever dots, slashes, backslashes or symbolic links the identifier uses."""
        if (not identifier or "\x00" in identifier or "\\" in identifier
                or identifier.startswith("/")):
            raise RequestError(404, "no such image")
        parts = identifier.split("/")
        if any(p in ("", ".", "..") for p in parts):
            raise RequestError(404, "no such image")
        suffix = self.suffix
        candidates = [identifier] if identifier.endswith(suffix) else [identifier + suffix,
                                                                      identifier]
        if self.remote:
            # Whether it exists is learnt when it is opened.
            return _remote.join(self.root, candidates[0].split("/"))
        for name in candidates:
            if not name.endswith(suffix):
                continue
            path = os.path.realpath(os.path.join(self.root, *name.split("/")))
            if not path.startswith(self.root + os.sep):
                continue
            if os.path.isfile(path):
                return path
        raise RequestError(404, "no such image")

    async def entry(self, path: str) -> _Entry:
        entry: _Entry = await self.run(self.images.get, path)
        return entry

    async def run(self, function: Any, *args: Any) -> Any:
        if self.pending >= self.queue:
            raise RequestError(503, "the server is busy; try again")
        self.pending += 1
        try:
            return await anyio.to_thread.run_sync(function, *args, limiter=self.limiter)
        finally:
            self.pending -= 1

    # Overviews built on first need -------------------------------------------------------

    def start_overviews(self, path: str) -> bool:
        """Starts building the overviews of `path` in the background unless that is already
        running; returns False when building is switched off."""
        if not self.build_overviews or self.remote or self.images.opener is not None:
            return False
        with self.building_lock:
            if path in self.building:
                return True
            self.building.add(path)

        def work() -> None:
            try:
                log.info("building overviews of %s", path)
                self.overview_builder(path)
                log.info("overviews of %s are ready", path)
            except Exception as error:  # noqa: BLE001 - logged; requests keep getting 503
                log.error("cannot build overviews of %s: %s", path, error)
            finally:
                self.images.forget(path)
                with self.building_lock:
                    self.building.discard(path)

        threading.Thread(target=work, name="kelp-overviews", daemon=True).start()
        return True


def _segments(request: Request) -> list[str]:
    raw = request.scope.get("raw_path") or request.url.path.encode()
    return raw.decode("latin-1").split("/")[1:]


def _unquote(segment: str) -> str:
    try:
        return urllib.parse.unquote(segment, errors="strict")
    except UnicodeDecodeError:
        raise RequestError(404, "no such image") from None


def _error(status: int, message: str) -> Response:
    return Response(message + "\n", status_code=status, media_type="text/plain",
                    headers=_HEADERS_CORS)


def create_app(root: str | os.PathLike[str], *, prefix: str = "iiif", limits: Limits | None = None,
               workers: int = 0, queue: int = 256, max_decode: int | None = None,
               build_overviews: bool = True, base_url: str | None = None,
               opener: Callable[[str], Any] | None = None, suffix: str = SUFFIX,
               overview_builder: Callable[[str], Any] | None = None) -> Starlette:
    """The ASGI application serving every KEL2 file under `root`.

    `prefix` is the path of the IIIF service; `limits` the largest response (maxWidth,
    maxHeight, maxArea); `workers` the decode threads (0: the processor count); `queue` the
    requests waiting for or holding a worker before new ones get 503; `max_decode` the most
    pixels one request may decode (default four times maxArea): a zoomed-out request on an
    image without overviews starts building them (when `build_overviews`) and gets 503 with
    Retry-After until they exist; `overview_builder(path)` builds them (default: in this
    process; ``lambda p: kelp_v2.dask.build_overviews(p, scheduler=client)`` builds them as
    tasks on a Dask cluster). `base_url` replaces the scheme and host of ids in info.json
    behind a proxy. `root` may be a URL prefix (``https://host/images/``, ``s3://bucket/``):
    files are then read with range requests, and their overviews are used when present.
    `opener` and `suffix` serve other tiled files through the same code (benchmarks compare
    formats this way): `opener(path)` returns an object with the reading interface of
    `kelp_v2.LazyImage` (width, height, tile_size, channels, bit_depth, levels, read).
    """
    server = _Server(os.fspath(root), prefix=prefix, limits=limits or Limits(),
                     workers=workers or os.cpu_count() or 1, queue=queue,
                     max_decode=max_decode or 4 * (limits or Limits()).max_area,
                     build_overviews=build_overviews, base_url=base_url, opener=opener,
                     suffix=suffix, overview_builder=overview_builder)

    async def dispatch(request: Request) -> Response:
        try:
            return await _dispatch(server, request)
        except RequestError as error:
            if error.status >= 500:
                headers = {"Retry-After": "1"} if error.status == 503 else {}
                response = _error(error.status, str(error))
                response.headers.update(headers)
                return response
            return _error(error.status, str(error))

    app = Starlette(routes=[Route("/{rest:path}", dispatch, methods=["GET", "HEAD"])])
    app.state.kelp_server = server
    return app


def _service_url(server: _Server, request: Request, quoted_identifier: str) -> str:
    base = server.base_url or f"{request.url.scheme}://{request.url.netloc}"
    path = f"/{server.prefix}/{quoted_identifier}" if server.prefix else f"/{quoted_identifier}"
    return base + path


async def _dispatch(server: _Server, request: Request) -> Response:
    segments = _segments(request)
    if segments in ([""], []):
        return await _index(server)
    if segments[0] == "view" and len(segments) == 2:
        return await _viewer(server, request, segments[1])
    if server.prefix:
        if segments[0] != server.prefix:
            raise RequestError(404, "not found")
        segments = segments[1:]
    if not segments or segments == [""]:
        raise RequestError(404, "not found")
    quoted = segments[0]
    rest = segments[1:]
    identifier = _unquote(quoted)
    path = server.resolve(identifier)
    if rest == [] or rest == [""]:
        return Response(status_code=303, headers={
            "Location": _service_url(server, request, quoted) + "/info.json", **_HEADERS_CORS})
    if rest == ["info.json"]:
        return await _info(server, request, path, quoted)
    if len(rest) != 4:
        raise RequestError(404 if len(rest) > 4 else 400, "not an image request")
    return await _image(server, request, path, rest)


async def _open(server: _Server, path: str) -> _Entry:
    try:
        return await server.entry(path)
    except FileNotFoundError:
        raise RequestError(404, "no such image") from None
    except _remote.RemoteError as error:
        log.error("cannot read %s: %s", path, error)
        raise RequestError(502, "the image's storage cannot be read") from None
    except (OSError, ValueError) as error:
        log.error("cannot open %s: %s", path, error)
        raise RequestError(500, f"the image file is damaged or unreadable: {error}") from None


def _not_modified(request: Request, etag: str) -> bool:
    match = request.headers.get("if-none-match")
    if match is None:
        return False
    return match.strip() == "*" or etag in [t.strip() for t in match.split(",")]


def _cache_headers(entry: _Entry, etag: str) -> dict[str, str]:
    headers = {"ETag": etag, "Cache-Control": "public, max-age=86400", **_HEADERS_CORS}
    if entry.modified:
        headers["Last-Modified"] = entry.modified
    return headers


def info_document(entry: _Entry, service_id: str, limits: Limits) -> dict[str, Any]:
    image = entry.image
    width, height, ts = image.width, image.height, image.tile_size
    factors = [1 << k for k in range(_overviews.level_count(width, height, ts) + 1)]
    tile = ts * -(-MIN_IIIF_TILE // ts)
    sizes = []
    for f in reversed(factors):
        w, h = -(-width // f), -(-height // f)
        if w <= limits.max_width and h <= limits.max_height and w * h <= limits.max_area:
            sizes.append({"width": w, "height": h})
    qualities = ["gray", "bitonal"] + (["color"] if image.channels >= 3 else [])
    return {
        "@context": CONTEXT,
        "id": service_id,
        "type": "ImageService3",
        "protocol": "http://iiif.io/api/image",
        "profile": "level2",
        "width": width,
        "height": height,
        "maxWidth": limits.max_width,
        "maxHeight": limits.max_height,
        "maxArea": limits.max_area,
        "tiles": [{"width": tile, "height": tile, "scaleFactors": factors}],
        "sizes": sizes,
        "extraQualities": qualities,
        "extraFormats": ["webp", "tif", "gif"],
        "extraFeatures": ["mirroring", "rotationArbitrary", "sizeUpscaling",
                          "profileLinkHeader", "canonicalLinkHeader"],
    }


async def _info(server: _Server, request: Request, path: str, quoted: str) -> Response:
    entry = await _open(server, path)
    etag = f'"{entry.etag}-info"'
    headers = _cache_headers(entry, etag)
    headers["Link"] = f'<{PROFILE_URI}>;rel="profile"'
    if _not_modified(request, etag):
        return Response(status_code=304, headers=headers)
    document = info_document(entry, _service_url(server, request, quoted), server.limits)
    accept = request.headers.get("accept", "")
    media = "application/json" if "application/json" in accept and \
        "application/ld+json" not in accept else "application/ld+json"
    if media == "application/ld+json":
        media += f';profile="{CONTEXT}"'
    return Response(json.dumps(document, indent=1), headers=headers, media_type=media)


async def _image(server: _Server, request: Request, path: str, rest: list[str]) -> Response:
    params = [_unquote_param(p) for p in rest]
    entry = await _open(server, path)
    image = entry.image
    region, size, rotation, quality_format = params
    parsed = parse_request(region, size, rotation, quality_format, image.width, image.height,
                           server.limits)
    canonical = parsed.canonical(image.width, image.height)
    digest = hashlib.sha1(canonical.encode()).hexdigest()[:16]
    etag = f'"{entry.etag}-{digest}"'
    headers = _cache_headers(entry, etag)
    base = str(request.url).split("?")[0].rsplit("/", 4)[0]
    headers["Link"] = f'<{PROFILE_URI}>;rel="profile", <{base}/{canonical}>;rel="canonical"'
    if _not_modified(request, etag):
        return Response(status_code=304, headers=headers)
    try:
        body = await server.run(render, entry.levels, image.bit_depth, parsed, server.max_decode)
    except DecodeBudgetExceeded:
        if server.start_overviews(path):
            raise RequestError(503, "overviews of this image are being built; try again") \
                from None
        raise RequestError(400, "the request needs too many pixels decoded; build the "
                                "image's overviews (kelp2 overviews)") from None
    except ValueError as error:
        log.error("cannot decode %s: %s", path, error)
        raise RequestError(500, f"the image file is damaged: {error}") from None
    except OSError as error:
        log.error("cannot read %s: %s", path, error)
        raise RequestError(502 if isinstance(error, _remote.RemoteError) else 500,
                           "the image file cannot be read") from None
    return Response(body, headers=headers, media_type=FORMATS[parsed.format])


def _unquote_param(segment: str) -> str:
    try:
        return urllib.parse.unquote(segment, errors="strict")
    except UnicodeDecodeError:
        raise RequestError(400, "invalid request") from None


async def _index(server: _Server) -> Response:
    def listing() -> list[str]:
        found = []
        for folder, dirs, files in os.walk(server.root):
            dirs.sort()
            for name in sorted(files):
                if name.endswith(server.suffix):
                    rel = os.path.relpath(os.path.join(folder, name), server.root)
                    found.append(posixpath.join(*rel.split(os.sep)))
                if len(found) >= 1000:
                    return found
        return found

    names = [] if server.remote else await server.run(listing)
    items = "".join(
        f'<li><a href="view/{urllib.parse.quote(n, safe="")}">{_html(n)}</a></li>'
        for n in names)
    page = (f"<!doctype html><meta charset=utf-8><title>KEL2 images</title>"
            f"<h1>KEL2 images</h1><ul>{items}</ul>")
    return Response(page, media_type="text/html", headers=_HEADERS_CORS)


def _html(text: str) -> str:
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;"))


async def _viewer(server: _Server, request: Request, quoted: str) -> Response:
    identifier = _unquote(quoted)
    server.resolve(identifier)
    page = resources.files(__package__).joinpath("viewer.html").read_text("utf-8")
    service = f"/{server.prefix}/{quoted}" if server.prefix else f"/{quoted}"
    page = page.replace("__SERVICE__", json.dumps(service).replace("<", "\\u003c")) \
        .replace("__TITLE__", _html(identifier))
    return Response(page, media_type="text/html",
                    headers={"Cache-Control": "no-cache",
                             "Content-Security-Policy": "default-src 'self'; "
                             "script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                             "img-src 'self' blob: data:"})


#: Where ``kelp2 serve --workers N`` hands its options to the server processes it starts.
OPTIONS_VARIABLE = "KELP2_SERVE_OPTIONS"


def app_from_environment() -> Starlette:
    """The application described by OPTIONS_VARIABLE (for uvicorn's worker processes)."""
    options = json.loads(os.environ[OPTIONS_VARIABLE])
    root = options.pop("root")
    options["limits"] = Limits(*options["limits"])
    return create_app(root, **options)


def serve(root: str | os.PathLike[str], *, host: str = "127.0.0.1", port: int = 8000,
          workers: int = 0, **options: Any) -> None:
    """Serves `root` with uvicorn until interrupted."""
    import uvicorn

    app = create_app(root, workers=workers, **options)
    uvicorn.run(app, host=host, port=port, log_level="info", timeout_keep_alive=5)
