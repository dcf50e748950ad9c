"""kelp2: encode, decode, inspect and compare KEL2 images from the command line."""
from __future__ import annotations

import argparse
import importlib
import json
import math
import os
import sys
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Any, TextIO, TypeVar

import kelp_v2_cpp as _native

from . import _batch, _codec, _compare, _info
from ._arrays import ImageArray, to_array
from ._files import is_container, read_image, write_bytes, write_image

T = TypeVar("T")

PROG = "kelp2"
EXIT_OK, EXIT_ERROR, EXIT_USAGE, EXIT_INTERRUPTED = 0, 1, 2, 130  # 130 = 128 + SIGINT
# In automatic mode a bar appears only for work that lasts longer than this, so quick runs
# print nothing.
_BAR_DELAY_SECONDS = 0.5


class ProgressBar:
    """A progress callable for the codec: a tqdm bar when tqdm is installed, else a plain
    percentage line; with `delay`, nothing is shown until that many seconds have passed."""

    def __init__(self, stream: TextIO, delay: float) -> None:
        self._stream = stream
        self._delay = delay
        self._bar: Any = None
        self._stage = ""
        self._shown_percent = -1
        try:
            self._tqdm: Any = importlib.import_module("tqdm").tqdm
        except ImportError:
            self._tqdm = None

    def __call__(self, stage: str, completed: int, total: int) -> None:
        if self._tqdm is not None:
            if self._bar is None:
                self._bar = self._tqdm(total=total, desc=stage, unit="tile", file=self._stream,
                                       delay=self._delay, leave=False, dynamic_ncols=True)
            elif stage != self._stage:
                self._bar.set_description(stage, refresh=False)
                self._bar.reset(total=total)
            self._bar.update(completed - self._bar.n)
            if stage != self._stage:
                self._bar.refresh()  # a new stage shows at once, not at the next update
        elif self._delay == 0:
            percent = 100 * completed // max(total, 1)
            if stage != self._stage or percent != self._shown_percent:
                self._shown_percent = percent
                self._stream.write(f"\r{stage}: {percent:3d}% ({completed}/{total} tiles)")
                self._stream.flush()
        self._stage = stage

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
        elif self._stage and self._tqdm is None and self._delay == 0:
            self._stream.write("\n")


def _parse_roi(text: str) -> tuple[int, int, int, int]:
    try:
        values = tuple(int(v) for v in text.split(","))
    except ValueError:
        values = ()
    if len(values) != 4 or min(values) < 0:
        raise argparse.ArgumentTypeError(
            f"expected four non-negative integers X,Y,WIDTH,HEIGHT, got {text!r}"
        )
    return values[0], values[1], values[2], values[3]


def _add_progress_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--progress", action=argparse.BooleanOptionalAction, default=None,
        help="show a progress bar (default: on long work when stderr is a terminal)",
    )
    parser.add_argument("--threads", type=int, default=0, metavar="N",
                        help="worker threads (default: 0, the codec chooses)")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Encode, decode, inspect and compare KEL2 images. Images are read and "
                    "written as PGM/PPM or .npy, and in every format Pillow knows (PNG, "
                    "TIFF, ...) when it is installed.",
    )
    parser.add_argument("--version", action="version",
                        version=f"%(prog)s (codec {_native.runtime_info()['codec_version']})")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    encode = commands.add_parser("encode", help="encode an image file into a KEL2 file")
    encode.add_argument("input", type=Path, metavar="IN",
                        help="image file (PGM/PPM, .npy, or any format Pillow reads)")
    encode.add_argument("output", type=Path, metavar="OUT", help="KEL2 file to write")
    encode.add_argument("--lossy", dest="lossless", action="store_false",
                        help="allow lossy wavelet tiles (default: lossless)")
    encode.add_argument("-q", "--quality", type=int, default=8, metavar="1..10",
                        help="quality of lossy tiles, higher is better (default: 8)")
    encode.add_argument("--preset", choices=_codec.PRESETS, default="Balanced",
                        help="breadth of the per-tile mode search (default: Balanced)")
    encode.add_argument("--codec", choices=_codec.CODECS, default="auto",
                        help="force one tile mode (default: auto)")
    encode.add_argument("--tile-size", type=int, default=_codec.DEFAULT_TILE_SIZE,
                        metavar="16..256",
                        help=f"tile edge in pixels (default: {_codec.DEFAULT_TILE_SIZE})")
    encode.add_argument("--bit-depth", type=int, choices=(8, 10, 16), default=None,
                        help="sample bit depth (default: 8 for 8-bit input, else 16, or 10 "
                             "for a PGM/PPM with maxval 1023)")
    meta = encode.add_mutually_exclusive_group()
    meta.add_argument("--metadata", metavar="TEXT", help="store TEXT (UTF-8) as metadata")
    meta.add_argument("--metadata-file", type=Path, metavar="FILE",
                      help="store the bytes of FILE as metadata")
    _add_progress_option(encode)
    encode.add_argument("--quiet", action="store_true", help="print no summary")

    decode = commands.add_parser("decode", help="decode a KEL2 file into an image file")
    decode.add_argument("input", type=Path, metavar="IN", help="KEL2 file")
    decode.add_argument("output", type=Path, metavar="OUT",
                        help="image file to write; its extension picks the format")
    decode.add_argument("--roi", type=_parse_roi, metavar="X,Y,W,H",
                        help="decode only this rectangle")
    _add_progress_option(decode)
    decode.add_argument("--quiet", action="store_true", help="print no summary")

    info = commands.add_parser("info", help="show the header and tiles of a KEL2 file")
    info.add_argument("file", type=Path, metavar="FILE")
    info.add_argument("--json", action="store_true", help="print one JSON object")

    compare = commands.add_parser(
        "compare", help="compare two images (image files or KEL2 files)")
    compare.add_argument("first", type=Path, metavar="A")
    compare.add_argument("second", type=Path, metavar="B")
    compare.add_argument("--bit-depth", type=int, choices=(8, 10, 16), default=None,
                         help="peak value for PSNR (default: from the files)")
    _batch.add_parser(commands)
    return parser


def _progress(args: argparse.Namespace) -> ProgressBar | None:
    if args.progress is False:
        return None
    if args.progress is None:
        return ProgressBar(sys.stderr, _BAR_DELAY_SECONDS) if sys.stderr.isatty() else None
    return ProgressBar(sys.stderr, 0.0)


def _run_with_bar(args: argparse.Namespace, work: Callable[[ProgressBar | None], T]) -> T:
    bar = _progress(args)
    try:
        return work(bar)
    finally:
        if bar is not None:
            bar.close()


def _describe(width: int, height: int, channels: int, bit_depth: int) -> str:
    return f"{width}x{height}, {channels} channel{'s' if channels != 1 else ''}, {bit_depth}-bit"


def _command_encode(args: argparse.Namespace) -> int:
    loaded = read_image(args.input)
    metadata = b""
    if args.metadata is not None:
        metadata = args.metadata.encode()
    elif args.metadata_file is not None:
        metadata = args.metadata_file.read_bytes()
    bit_depth = args.bit_depth if args.bit_depth is not None else loaded.bit_depth
    data = _run_with_bar(args, lambda bar: _codec.encode(
        loaded.array, lossless=args.lossless, quality=args.quality, preset=args.preset,
        codec=args.codec, tile_size=args.tile_size, threads=args.threads, metadata=metadata,
        bit_depth=bit_depth, progress=bar))
    write_bytes(args.output, data)
    if not args.quiet:
        summary = _info.info(data)
        bytes_per_sample = 1 if summary.bit_depth == 8 else 2
        raw = summary.width * summary.height * summary.channels * bytes_per_sample
        print(f"{args.input} -> {args.output}: "
              f"{_describe(summary.width, summary.height, summary.channels, summary.bit_depth)}, "
              f"{len(data):,} bytes, {summary.bits_per_pixel:.3f} bits per pixel, "
              f"ratio {raw / len(data):.2f}:1", file=sys.stderr)
    return EXIT_OK


def _command_decode(args: argparse.Namespace) -> int:
    data = args.input.read_bytes()
    pixels, layout = _run_with_bar(args, lambda bar: _codec.decode_raw(
        data, roi=args.roi, threads=args.threads, progress=bar))
    write_image(args.output, to_array(pixels, layout), layout.bit_depth)
    if not args.quiet:
        print(f"{args.input} -> {args.output}: "
              f"{_describe(layout.width, layout.height, layout.channels, layout.bit_depth)}",
              file=sys.stderr)
    return EXIT_OK


def _info_json(path: Path, summary: _info.ContainerInfo) -> str:
    fields = {
        "file": str(path),
        "width": summary.width,
        "height": summary.height,
        "channels": summary.channels,
        "bit_depth": summary.bit_depth,
        "tile_size": summary.tile_size,
        "lossless": summary.lossless,
        "color_decorrelated": summary.color_decorrelated,
        "metadata_hex": summary.metadata.hex(),
        "tiles": summary.tiles,
        "tile_modes": summary.tile_modes,
        "stored_bytes": summary.stored_bytes,
        "payload_bytes": summary.payload_bytes,
        "overhead_bytes": summary.overhead_bytes,
        "container_bytes": summary.container_bytes,
    }
    return json.dumps(fields, indent=2)


def _info_text(path: Path, summary: _info.ContainerInfo) -> str:
    s = summary
    modes = ", ".join(f"{mode} {s.tile_modes[mode]}" for mode in _info.MODES)
    stored = ", ".join(f"{mode} {s.stored_bytes[mode]:,}" for mode in _info.MODES
                       if s.tile_modes[mode])
    coding = "lossless" if s.lossless else "lossy"
    if s.color_decorrelated:
        coding += ", colour decorrelated"
    columns, rows = -(-s.width // s.tile_size), -(-s.height // s.tile_size)
    metadata = f"{len(s.metadata):,} bytes"
    if s.metadata:
        preview = s.metadata[:60].decode("utf-8", "replace")
        metadata += f": {preview!r}" + ("..." if len(s.metadata) > 60 else "")
    lines = [
        ("file", str(path)),
        ("image", f"{_describe(s.width, s.height, s.channels, s.bit_depth)} "
                  f"(array shape {s.shape}, {'uint8' if s.bit_depth == 8 else 'uint16'})"),
        ("coding", coding),
        ("tiles", f"{s.tiles} ({columns} x {rows} of {s.tile_size} px): {modes}"),
        ("stored", f"{s.container_bytes:,} bytes, {s.bits_per_pixel:.3f} bits per pixel"),
        ("payloads", f"{sum(s.stored_bytes.values()):,} bytes ({stored or 'none'}), "
                     f"{s.payload_bytes:,} before zstd"),
        ("overhead", f"{s.overhead_bytes:,} bytes of header, metadata and tile index"),
        ("metadata", metadata),
    ]
    return "\n".join(f"{name + ':':<9} {value}" for name, value in lines)


def _command_info(args: argparse.Namespace) -> int:
    summary = _info.info(args.file.read_bytes())
    print(_info_json(args.file, summary) if args.json else _info_text(args.file, summary))
    return EXIT_OK


def _load_for_compare(path: Path) -> tuple[ImageArray, int | None]:
    if is_container(path):
        pixels, layout = _codec.decode_raw(path.read_bytes())
        return to_array(pixels, layout), layout.bit_depth
    loaded = read_image(path)
    return loaded.array, loaded.bit_depth


def _command_compare(args: argparse.Namespace) -> int:
    first, first_depth = _load_for_compare(args.first)
    second, second_depth = _load_for_compare(args.second)
    bit_depth = args.bit_depth or first_depth or second_depth
    result = _compare.compare(first, second, bit_depth=bit_depth)
    psnr = "inf" if math.isinf(result.psnr) else f"{result.psnr:.2f}"
    verdict = "identical" if result.identical else "different"
    print(f"{verdict}: mse {result.mse:.6g}, psnr {psnr} dB, "
          f"maximum error {result.maximum_error}")
    return EXIT_OK


_COMMANDS = {
    "encode": _command_encode,
    "decode": _command_decode,
    "info": _command_info,
    "compare": _command_compare,
    "batch": _batch.command,
}


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the tool and returns its exit status: 0 on success, 1 on an error, 2 on a usage
    error, 130 when interrupted."""
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as stop:  # --help, --version and usage errors
        if stop.code is None:
            return EXIT_OK
        return stop.code if isinstance(stop.code, int) else EXIT_USAGE
    try:
        return _COMMANDS[args.command](args)
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader went away (kelp2 info x | head): stop quietly, and keep the interpreter
        # from complaining when it flushes stdout at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_ERROR
    except (OSError, ValueError, TypeError, MemoryError) as error:
        print(f"{PROG}: error: {_message(error)}", file=sys.stderr)
        return EXIT_ERROR


def _message(error: BaseException) -> str:
    if isinstance(error, MemoryError):
        return "out of memory"
    if isinstance(error, OSError) and error.filename is not None and error.strerror:
        return f"{error.filename}: {error.strerror}"
    return str(error) or type(error).__name__


if __name__ == "__main__":
    sys.exit(main())
