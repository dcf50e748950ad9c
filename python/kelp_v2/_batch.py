"""kelp2 batch: encode many image files into a folder of KEL2 files on a Dask cluster."""
from __future__ import annotations

import argparse
import importlib
import sys
from pathlib import Path
from typing import Any

from . import _codec


HELP = "encode many image files into KEL2 files on a Dask cluster"


def add_arguments(batch: argparse.ArgumentParser) -> None:
    """Adds the batch subcommand's arguments to its parser."""
    batch.description = ("Encodes every input (any image file kelp2 encode reads, or a KEL2 "
                         "file to re-encode) into DIR/NAME.kel2, one task per file on a Dask "
                         "cluster: the scheduler at ADDRESS, or a local cluster of worker "
                         "processes. A file that fails is reported and the others go on; the "
                         "exit status is 1 when any failed. An existing output is refused "
                         "unless -f is given, and an output that is one of the inputs always "
                         "is. Needs the dask extra.")
    batch.add_argument("inputs", type=Path, nargs="+", metavar="INPUT")
    batch.add_argument("--out", type=Path, required=True, metavar="DIR",
                       help="folder for the KEL2 files (made if missing)")
    batch.add_argument("--scheduler", metavar="ADDRESS",
                       help="dask.distributed scheduler, e.g. tcp://10.0.0.5:8786 (default: "
                            "a local cluster)")
    batch.add_argument("--workers", type=int, default=None, metavar="N",
                       help="worker processes of the local cluster (default: one per core)")
    batch.add_argument("--lossy", dest="lossless", action="store_false",
                       help="allow lossy wavelet tiles (default: lossless)")
    batch.add_argument("-q", "--quality", type=int, default=None, metavar="1..10",
                       help="quality of lossy tiles with --lossy (default: 8)")
    batch.add_argument("--preset", default="Balanced", metavar="|".join(_codec.PRESETS))
    batch.add_argument("--codec", default="auto", metavar="|".join(_codec.CODECS))
    batch.add_argument("--tile-size", type=int, default=_codec.DEFAULT_TILE_SIZE,
                       metavar="16..256")
    batch.add_argument("-f", "--force", action="store_true",
                       help="write over existing KEL2 files in DIR (never over an input)")
    batch.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                       help="show a progress bar over files (default: when stderr is a "
                            "terminal)")


def command(args: argparse.Namespace) -> int:
    """Runs kelp2 batch; returns the exit status (0: every file encoded, 1: some failed)."""
    try:
        from . import dask as kelp_dask
    except ImportError as error:
        raise ValueError(f"kelp2 batch needs Dask ({error.name} is missing): "
                         "pip install 'kelp_v2_cpp[dask]'") from None
    # Options are checked here once, not in every task.
    if args.quality is not None and args.lossless:
        raise ValueError("-q/--quality sets the quality of lossy tiles: add --lossy, or drop it")
    _codec.check_quality(args.lossless, args.quality)
    options = dict(lossless=args.lossless, quality=args.quality,
                   preset=_codec._check_name("preset", args.preset, _codec.PRESETS),
                   codec=_codec._check_name("codec", args.codec, _codec.CODECS),
                   tile_size=args.tile_size)
    _codec._check_int("tile_size", args.tile_size, _codec.MIN_TILE_SIZE, _codec.MAX_TILE_SIZE)
    client: Any = None
    cluster: Any = None
    try:
        distributed: Any = importlib.import_module("distributed")
        Client, LocalCluster = distributed.Client, distributed.LocalCluster
        if args.scheduler:
            client = Client(args.scheduler)
        else:
            cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1,
                                   processes=True, dashboard_address=":0")
            client = Client(cluster)
        results = kelp_dask.transcode(args.inputs, args.out, scheduler=client,
                                      progress=args.progress, overwrite=args.force, **options)
    finally:
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()
    failed = [r for r in results if not r.ok]
    for result in failed:
        print(f"kelp2: error: {result.input}: {result.error}", file=sys.stderr)
    written = sum(r.bytes for r in results)
    print(f"{len(results) - len(failed)} of {len(results)} files encoded into {args.out} "
          f"({written:,} bytes)" + (f", {len(failed)} failed" if failed else ""),
          file=sys.stderr)
    return 1 if failed else 0
