"""The kelp2 commands around the image server: overviews, serve and view."""
from __future__ import annotations

import argparse
import json
import os
import socket
import threading
import urllib.parse
import webbrowser
from typing import Any

from . import _overviews

OVERVIEWS_HELP = ("build the overview levels of KEL2 files (reduced copies stored beside "
                  "each file as FILE.ovr1, FILE.ovr2, ...); current levels are kept")
SERVE_HELP = ("serve the KEL2 files under a folder over HTTP: the IIIF Image API 3.0 "
              "(level 2) at /iiif/ID and a viewer at /view/ID")
VIEW_HELP = "show a KEL2 file in the browser: starts a local server and opens its viewer page"


def add_overviews_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("files", nargs="+", metavar="FILE", help="KEL2 files")
    parser.add_argument("--force", action="store_true", help="rebuild current levels too")
    parser.add_argument("--remove", action="store_true", help="delete the levels instead")
    parser.add_argument("--threads", type=int, default=0, metavar="N",
                        help="worker threads of each encode and decode (0: automatic)")


def overviews(args: argparse.Namespace) -> int:
    for path in args.files:
        if args.remove:
            removed = _overviews.remove(path)
            print(f"{path}: {len(removed)} overview levels removed")
            continue
        written = _overviews.build(path, force=args.force, threads=args.threads)
        from ._lazy import LazyImage

        with LazyImage(path, verify=False) as image:
            count = len(image.levels) - 1
        print(f"{path}: {count} overview levels ({len(written)} written)")
    return 0


def _add_server_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--host", default="127.0.0.1",
                        help="address to listen on (default 127.0.0.1; 0.0.0.0 for all)")
    parser.add_argument("--port", type=int, default=8000, help="port (default 8000; 0: any)")
    parser.add_argument("--threads", type=int, default=0, metavar="N",
                        help="decode threads per process (default: the processor count)")
    parser.add_argument("--max-area", type=int, default=None, metavar="PIXELS",
                        help="largest response in pixels (default 4096 x 4096)")
    parser.add_argument("--max-size", type=int, default=None, metavar="PIXELS",
                        help="largest response width and height (default 8192)")
    parser.add_argument("--no-build-overviews", action="store_true",
                        help="do not build missing overviews on first need")


def add_serve_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("root", metavar="DIR",
                        help="folder of KEL2 files, or a URL prefix (https://..., s3://...)")
    _add_server_options(parser)
    parser.add_argument("--workers", type=int, default=1, metavar="N",
                        help="server processes (default 1)")
    parser.add_argument("--prefix", default="iiif", help="path of the IIIF service")
    parser.add_argument("--base-url", default=None,
                        help="public scheme and host of the ids in info.json behind a proxy")


def _options(args: argparse.Namespace) -> dict[str, Any]:
    from .server import Limits

    defaults = Limits()
    side = args.max_size or defaults.max_width
    limits = Limits(side, side, args.max_area or defaults.max_area)
    options: dict[str, Any] = {"limits": limits, "workers": args.threads,
                               "build_overviews": not args.no_build_overviews}
    for name in ("prefix", "base_url"):
        if getattr(args, name, None) is not None:
            options[name] = getattr(args, name)
    return options


def serve(args: argparse.Namespace) -> int:
    import uvicorn

    from . import server

    from ._remote import is_url

    if not is_url(args.root) and not os.path.isdir(args.root):
        raise NotADirectoryError(f"{args.root}: not a folder")
    options = _options(args)
    print(f"serving {args.root} at http://{args.host}:{args.port}/", flush=True)
    if args.workers > 1:
        limits = options.pop("limits")
        os.environ[server.OPTIONS_VARIABLE] = json.dumps(
            {"root": args.root if is_url(args.root) else os.path.abspath(args.root), **options,
             "limits": [limits.max_width, limits.max_height, limits.max_area]})
        uvicorn.run("kelp_v2.server:app_from_environment", factory=True, host=args.host,
                    port=args.port, workers=args.workers, log_level="info",
                    timeout_keep_alive=5)
    else:
        uvicorn.run(server.create_app(args.root, **options), host=args.host, port=args.port,
                    log_level="info", timeout_keep_alive=5)
    return 0


def add_view_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("file", metavar="FILE", help="a KEL2 file")
    _add_server_options(parser)
    parser.set_defaults(port=0)
    parser.add_argument("--no-browser", action="store_true",
                        help="print the page's address instead of opening a browser")


def view(args: argparse.Namespace) -> int:
    import uvicorn

    from . import server

    path = os.path.abspath(args.file)
    if not os.path.isfile(path):
        raise FileNotFoundError(2, "No such file or directory", args.file)
    from ._lazy import LazyImage

    LazyImage(path, verify=False).close()  # a clear error now rather than in the page
    root, name = os.path.split(path)
    identifier = name[:-len(server.SUFFIX)] if name.endswith(server.SUFFIX) else name
    app = server.create_app(root, **_options(args))
    sock = socket.socket(socket.AF_INET6 if ":" in args.host else socket.AF_INET)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((args.host, args.port))
    port = sock.getsockname()[1]
    host = f"[{args.host}]" if ":" in args.host else args.host
    url = f"http://{host}:{port}/view/{urllib.parse.quote(identifier, safe='')}"
    config = uvicorn.Config(app, log_level="warning", timeout_keep_alive=5)
    instance = uvicorn.Server(config)

    def announce() -> None:
        while not instance.started and not instance.should_exit:
            threading.Event().wait(0.01)
        print(f"viewing {args.file} at {url} (Ctrl-C to stop)", flush=True)
        if not args.no_browser:
            webbrowser.open(url)

    threading.Thread(target=announce, daemon=True).start()
    try:
        instance.run(sockets=[sock])
    finally:
        sock.close()
    return 0

