"""kelp2: encode, decode, inspect, verify and compare KEL2 images from the command line.

Exit status: 0 on success, 1 on an error (and for `compare`, when the images differ, as cmp
does; its errors are then 2), 2 on a usage error, 130 when interrupted."""
from __future__ import annotations

import argparse
import importlib
import json
import math
import os
import re
import sys
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager, suppress
from dataclasses import dataclass
from typing import Any, TextIO, TypeVar

import kelp_v2_cpp as _native

from . import _batch, _codec, _compare, _info, _integrity, _serve_cli, _targets
from ._arrays import ImageArray
from ._errors import CancelledError, DamagedDataError, ImageTooLargeError, KelpError
from ._files import (STDIO, check_output, encode_image_file, foreign_format, is_container,
                     output_format,
                     read_image, read_input, shown, shown_output, write_output)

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



def _int_in(low: int, high: int) -> Callable[[str], int]:
    """An argparse type: an integer from `low` to `high`, else a usage error."""
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            value = low - 1
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"expected an integer from {low} to {high}, "
                                             f"got {text!r}")
        return value
    return parse


# Not a string, so argparse passes it through unconverted.
_DEFAULT_LIMIT = _integrity.FROM_SETTING


def _max_pixels(text: str) -> int | None:
    if text.lower() == "none":
        return None
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a positive number of pixels or 'none', "
                                         f"got {text!r}")
    return value


def _parse_roi(text: str) -> tuple[int, int, int, int]:
    try:
        values = tuple(int(v) for v in text.split(","))
    except ValueError:
        values = ()
    if len(values) != 4 or min(values) < 0 or max(values) > 0xFFFFFFFF:
        raise argparse.ArgumentTypeError(
            f"expected four non-negative integers X,Y,WIDTH,HEIGHT, got {text!r}"
        )
    return values[0], values[1], values[2], values[3]


def _add_progress_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--progress", action=argparse.BooleanOptionalAction, default=None,
        help="show a progress bar (default: on long work when stderr is a terminal)",
    )
    _add_threads_option(parser)


def _add_threads_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--threads", type=_int_in(0, _codec.MAX_THREADS), default=0,
                        metavar="N", help="worker threads (default: 0, the codec chooses)")


def _named_choice(what: str, allowed: Sequence[str]) -> Callable[[str], str]:
    """An argparse type that takes one of `allowed` in any case and gives its own spelling."""
    def parse(text: str) -> str:
        try:
            return _codec._check_name(what, text, allowed)
        except ValueError as error:
            raise argparse.ArgumentTypeError(str(error)) from None
    return parse


def _add_force_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("-f", "--force", action="store_true",
                        help="write over an existing output file (never over an input)")


def _add_limit_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--max-pixels", type=_max_pixels, default=_DEFAULT_LIMIT, metavar="N|none",
        help=f"refuse images of more than N pixels, a guard against decompression bombs "
             f"(default: {_integrity.DEFAULT_MAX_IMAGE_PIXELS:,}; 'none' lifts the limit)",
    )


def _add_encode_arguments(encode: argparse.ArgumentParser) -> None:
    encode.add_argument("input", metavar="IN",
                        help="image file (PGM/PPM, .npy, a KEL2 file to transcode, or any "
                             "format Pillow reads); - reads standard input")
    encode.add_argument("output", metavar="OUT",
                        help="KEL2 file to write; - writes standard output")
    _add_force_option(encode)
    encode.add_argument("--lossy", dest="lossless", action="store_false",
                        help="allow lossy wavelet tiles (default: lossless)")
    encode.add_argument("-q", "--quality", type=_int_in(_codec.MIN_QUALITY, _codec.MAX_QUALITY),
                        default=None, metavar="1..10",
                        help="quality of lossy tiles with --lossy, higher is better "
                             "(default: 8)")
    target = encode.add_mutually_exclusive_group()
    target.add_argument("--max-error", type=_int_in(0, _targets.MAX_ERROR), default=None,
                        metavar="N", help="near-lossless: every sample within N of the "
                                          "original (0: lossless)")
    target.add_argument("--target-psnr", type=_psnr, default=None, metavar="DB",
                        help="lossy at this PSNR in dB (within 0.1 dB)")
    target.add_argument("--target-size", type=_size, default=None, metavar="SIZE",
                        help="lossy in at most SIZE bytes: 2000000, 500kB, 2MB, 1.5MiB")
    encode.add_argument("--preset", type=_named_choice("preset", _codec.PRESETS),
                        default="Balanced", metavar="|".join(_codec.PRESETS),
                        help="breadth of the per-tile mode search, in any case (default: "
                             "Balanced)")
    encode.add_argument("--codec", type=_named_choice("codec", _codec.CODECS), default="auto",
                        metavar="|".join(_codec.CODECS),
                        help="force one tile mode (default: auto)")
    encode.add_argument("--tile-size", type=_int_in(_codec.MIN_TILE_SIZE, _codec.MAX_TILE_SIZE),
                        default=_codec.DEFAULT_TILE_SIZE, metavar="16..256",
                        help=f"tile edge in pixels (default: {_codec.DEFAULT_TILE_SIZE})")
    encode.add_argument("--bit-depth", type=int, choices=(8, 10, 16), default=None,
                        help="sample bit depth (default: 8 for 8-bit input, else 16, or 10 "
                             "for a PGM/PPM with maxval 1023, or that of a KEL2 input)")
    meta = encode.add_mutually_exclusive_group()
    meta.add_argument("--metadata", metavar="TEXT",
                      help="store TEXT (UTF-8) as metadata (default: a KEL2 input's own)")
    meta.add_argument("--metadata-file", metavar="FILE",
                      help="store the bytes of FILE as metadata")
    _add_limit_option(encode)
    _add_progress_option(encode)
    encode.add_argument("--quiet", action="store_true", help="print no summary")


_SIZE_UNITS = {"": 1, "b": 1, "kb": 10**3, "mb": 10**6, "gb": 10**9, "kib": 2**10,
               "mib": 2**20, "gib": 2**30}


def _size(text: str) -> int:
    """A byte count with an optional unit: 2000000, 500kB, 2MB, 1.5MiB."""
    match = re.fullmatch(r"\s*(\d+(?:\.\d+)?)\s*([a-zA-Z]*)\s*", text)
    unit = match.group(2).lower() if match else ""
    if match is None or unit not in _SIZE_UNITS:
        raise argparse.ArgumentTypeError(f"not a size: {text!r} (e.g. 2000000, 500kB, 2MB)")
    value = int(float(match.group(1)) * _SIZE_UNITS[unit])
    if value <= _integrity.SEAL_SIZE:
        raise argparse.ArgumentTypeError(f"size too small: {text!r}")
    return value


def _psnr(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of dB: {text!r}") from None
    if not (math.isfinite(value) and 0 < value <= _targets.MAX_TARGET_PSNR):
        raise argparse.ArgumentTypeError(
            f"PSNR must be above 0 and at most {_targets.MAX_TARGET_PSNR:g} dB, got {text}")
    return value


def _check_encode(args: argparse.Namespace, parser: argparse.ArgumentParser) -> None:
    targeted = (args.max_error is not None or args.target_psnr is not None
                or args.target_size is not None)
    if args.quality is not None and targeted:
        parser.error("-q/--quality cannot be combined with --max-error, --target-psnr or "
                     "--target-size")
    if args.quality is not None and args.lossless:
        parser.error("-q/--quality sets the quality of lossy tiles: add --lossy, or drop it")
    if args.input == STDIO and args.metadata_file == STDIO:
        parser.error("IN and --metadata-file cannot both be standard input")


def _add_decode_arguments(decode: argparse.ArgumentParser) -> None:
    decode.add_argument("input", metavar="IN", help="KEL2 file; - reads standard input")
    decode.add_argument("output", metavar="OUT",
                        help="image file to write, its extension picks the format; - writes "
                             "standard output (with --format)")
    _add_force_option(decode)
    decode.add_argument("--format", metavar="FORMAT",
                        help="output format (png, tiff, npy, ppm, pgm, ...) instead of the "
                             "one the extension names")
    decode.add_argument("--allow-lossy", action="store_true",
                        help="write to a format that cannot hold the image exactly (JPEG, "
                             "GIF, 8 bits for 16-bit samples, ...) instead of refusing")
    decode.add_argument("--roi", type=_parse_roi, metavar="X,Y,W,H",
                        help="decode only this rectangle")
    _add_limit_option(decode)
    _add_progress_option(decode)
    decode.add_argument("--quiet", action="store_true", help="print no summary")


def _check_decode(args: argparse.Namespace, parser: argparse.ArgumentParser) -> None:
    if args.output == STDIO and args.format is None:
        parser.error("writing to standard output needs --format (png, npy, ppm, ...)")


def _add_info_arguments(info: argparse.ArgumentParser) -> None:
    info.add_argument("file", metavar="FILE", help="KEL2 file; - reads standard input")
    info.add_argument("--json", action="store_true", help="print one JSON object")


def _add_verify_arguments(verify: argparse.ArgumentParser) -> None:
    verify.add_argument("files", nargs="+", metavar="FILE",
                        help="KEL2 files; - reads standard input")
    verify.add_argument("--decode", action="store_true",
                        help="also decode every tile (slower, needs memory for the image)")
    _add_threads_option(verify)


def _add_compare_arguments(compare: argparse.ArgumentParser) -> None:
    compare.add_argument("first", metavar="A", help="image or KEL2 file; - reads standard input")
    compare.add_argument("second", metavar="B", help="image or KEL2 file")
    compare.add_argument("--bit-depth", type=int, choices=(8, 10, 16), default=None,
                         help="peak value for PSNR (default: from the files)")
    _add_limit_option(compare)


def _check_compare(args: argparse.Namespace, parser: argparse.ArgumentParser) -> None:
    if args.first == STDIO and args.second == STDIO:
        parser.error("only one of A and B can be standard input")


@dataclass(frozen=True)
class Command:
    """One subcommand: its help line, its arguments, a check of the parsed arguments that
    reports usage errors, and the function that runs it and returns the exit status."""

    help: str
    add_arguments: Callable[[argparse.ArgumentParser], None]
    run: Callable[[argparse.Namespace], int]
    check: Callable[[argparse.Namespace, argparse.ArgumentParser], None] | None = None
    #: Exit status of an error, when it is not EXIT_ERROR.
    error_status: int = 1


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Encode, decode, inspect, verify and compare KEL2 images. Images are read "
                    "and written as PGM/PPM or .npy, and in every format Pillow knows (PNG, "
                    "TIFF, ...) when it is installed. Files are never written over an input, "
                    "nor over an existing file without -f.",
    )
    parser.add_argument("--version", action="version", version=_version())
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for name, command in COMMANDS.items():
        sub = commands.add_parser(name, help=command.help, description=command.help)
        command.add_arguments(sub)
        sub.set_defaults(_parser=sub)
    return parser


def _version() -> str:
    from . import __version__

    return f"{PROG} {__version__} (codec {_native.runtime_info()['codec_version']})"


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




def _limit(args: argparse.Namespace) -> int | None:
    if args.max_pixels is _DEFAULT_LIMIT:
        return _integrity.pixel_limit(_integrity.FROM_SETTING)
    limit: int | None = args.max_pixels
    return limit


@contextmanager
def _about(name: str) -> Iterator[None]:
    """Names the file argument `name` in the errors raised about its content."""
    try:
        yield
    except ImageTooLargeError as error:
        if str(error).startswith(shown(name)):
            raise
        raise ImageTooLargeError(
            f"{shown(name)}: image of {error.width} x {error.height} = "
            f"{error.width * error.height:,} pixels exceeds the limit of {error.limit:,} "
            "pixels, a guard against decompression bombs",
            width=error.width, height=error.height, limit=error.limit) from None
    except ValueError as error:
        if str(error).startswith(shown(name)):
            raise
        raise type(error)(f"{shown(name)}: {error}") from None


def _decode_input(data: bytes, name: str, args: argparse.Namespace,
                  bar: ProgressBar | None = None,
                  roi: tuple[int, int, int, int] | None = None) -> tuple[ImageArray, int]:
    with _about(name):
        image, layout = _codec.decode_raw(data, roi=roi, threads=getattr(args, "threads", 0),
                                          progress=bar, max_pixels=_limit(args))
    return image, layout.bit_depth


def _command_encode(args: argparse.Namespace) -> int:
    foreign = foreign_format(args.output)
    if foreign is not None and not args.force:
        raise ValueError(f"{args.output}: the name says {foreign[1:].upper()}, but kelp2 encode "
                         "writes KEL2; name it .kel2 (kelp2 decode writes other formats), or "
                         "use -f/--force to keep the name")
    inputs = [args.input] + ([args.metadata_file] if args.metadata_file else [])
    check_output(args.output, inputs, args.force)  # before any work
    source = read_input(args.input)
    metadata = b""
    if args.metadata is not None:
        metadata = args.metadata.encode()
    elif args.metadata_file is not None:
        metadata = read_input(args.metadata_file)
    if is_container(source):  # transcode, keeping the metadata unless told otherwise
        image, source_depth = _decode_input(source, args.input, args)
        if args.metadata is None and args.metadata_file is None:
            with _about(args.input):
                metadata = _info.info(source).metadata
        bit_depth: int | None = source_depth
    else:
        with _about(args.input):
            loaded = read_image(source, args.input, _limit(args))
        image, bit_depth = loaded.array, loaded.bit_depth
    if args.bit_depth is not None:
        bit_depth = args.bit_depth
    quality = args.quality
    with _about(args.input):
        data = _run_with_bar(args, lambda bar: _codec.encode(
            image, lossless=args.lossless, quality=quality, preset=args.preset,
            codec=args.codec, tile_size=args.tile_size, threads=args.threads,
            metadata=metadata, bit_depth=bit_depth, progress=bar, max_error=args.max_error,
            target_psnr=args.target_psnr, target_size=args.target_size))
    write_output(args.output, data, inputs, args.force)
    if not args.quiet:
        summary = _info.info(data)
        bytes_per_sample = 1 if summary.bit_depth == 8 else 2
        raw = summary.width * summary.height * summary.channels * bytes_per_sample
        print(f"{shown(args.input)} -> {shown_output(args.output)}: "
              f"{_describe(summary.width, summary.height, summary.channels, summary.bit_depth)}, "
              f"{len(data):,} bytes, {summary.bits_per_pixel:.3f} bits per pixel, "
              f"ratio {raw / len(data):.2f}:1", file=sys.stderr)
    return EXIT_OK


def _written_depth(encoded: bytes, name: str) -> int | None:
    """Bits per sample of an image file's bytes as read back (None when unreadable)."""
    try:
        return 8 if read_image(encoded, name).array.dtype.itemsize == 1 else 16
    except (ValueError, OSError):
        return None


def _command_decode(args: argparse.Namespace) -> int:
    file_format = output_format(args.output, args.format)
    check_output(args.output, [args.input], args.force)  # before any work
    data = read_input(args.input)
    image, bit_depth = _run_with_bar(
        args, lambda bar: _decode_input(data, args.input, args, bar, args.roi))
    encoded = encode_image_file(args.output, image, bit_depth, file_format, args.allow_lossy)
    write_output(args.output, encoded, [args.input], args.force)
    if not args.quiet:
        height, width = image.shape[:2]
        channels = image.shape[2] if image.ndim == 3 else 1
        written = _describe(width, height, channels, bit_depth)
        if args.allow_lossy and bit_depth > 8 and _written_depth(encoded, args.output) == 8:
            written = (f"{_describe(width, height, channels, 8)} (cut from "
                       f"{bit_depth}-bit by --allow-lossy)")
        print(f"{shown(args.input)} -> {shown_output(args.output)}: {written}",
              file=sys.stderr)
    return EXIT_OK


def _info_json(path: str, summary: _info.ContainerInfo) -> str:
    fields = {
        "file": shown(path),
        "width": summary.width,
        "height": summary.height,
        "channels": summary.channels,
        "bit_depth": summary.bit_depth,
        "tile_size": summary.tile_size,
        "lossless": summary.lossless,
        "max_error": summary.max_error,
        "color_decorrelated": summary.color_decorrelated,
        "metadata_hex": summary.metadata.hex(),
        "tiles": summary.tiles,
        "tile_modes": summary.tile_modes,
        "stored_bytes": summary.stored_bytes,
        "payload_bytes": summary.payload_bytes,
        "overhead_bytes": summary.overhead_bytes,
        "container_bytes": summary.container_bytes,
        "sealed": summary.sealed,
        "integrity": summary.integrity,
    }
    return json.dumps(fields, indent=2)


_SEAL_LINES = {
    _integrity.SEALED: "CRC-32 of the whole container matches",
    _info.SEALED_UNCHECKED: "present (its CRC-32 is checked by kelp2 verify)",
    _integrity.UNSEALED: "none",
    _integrity.SEAL_CUT: "missing or cut: the file ends inside where its seal would be",
}


def _info_text(path: str, summary: _info.ContainerInfo) -> str:
    s = summary
    modes = ", ".join(f"{mode} {s.tile_modes[mode]}" for mode in _info.MODES)
    stored = ", ".join(f"{mode} {s.stored_bytes[mode]:,}" for mode in _info.MODES
                       if s.tile_modes[mode])
    coding = "lossless" if s.lossless else "lossy"
    if not s.lossless and s.max_error is not None:
        coding = f"near-lossless (max error {s.max_error})"
    if s.color_decorrelated:
        coding += ", colour decorrelated"
    columns, rows = -(-s.width // s.tile_size), -(-s.height // s.tile_size)
    metadata = f"{len(s.metadata):,} bytes"
    if s.metadata:
        preview = s.metadata[:60].decode("utf-8", "replace")
        metadata += f": {preview!r}" + ("..." if len(s.metadata) > 60 else "")
    lines = [
        ("file", shown(path)),
        ("image", f"{_describe(s.width, s.height, s.channels, s.bit_depth)} "
                  f"(array shape {s.shape}, {'uint8' if s.bit_depth == 8 else 'uint16'})"),
        ("coding", coding),
        ("tiles", f"{s.tiles} ({columns} x {rows} of {s.tile_size} px): {modes}"),
        ("stored", f"{s.container_bytes:,} bytes, {s.bits_per_pixel:.3f} bits per pixel"),
        ("payloads", f"{sum(s.stored_bytes.values()):,} bytes ({stored or 'none'}), "
                     f"{s.payload_bytes:,} before zstd"),
        ("overhead", f"{s.overhead_bytes:,} bytes of header, metadata and tile index"
                     + (" and seal" if s.sealed else "")),
        ("metadata", metadata),
        ("seal", _SEAL_LINES.get(s.integrity, s.integrity)),
    ]
    return "\n".join(f"{name + ':':<9} {value}" for name, value in lines)



def _command_info(args: argparse.Namespace) -> int:
    with _about(args.file):
        if args.file == STDIO:
            summary = _info.info(read_input(args.file))
        else:  # the header and index only, whatever the file's size
            summary = _info.info_file(args.file)
    print(_info_json(args.file, summary) if args.json else _info_text(args.file, summary))
    return EXIT_OK


def _command_verify(args: argparse.Namespace) -> int:
    status = EXIT_OK
    for name in args.files:
        try:
            if name == STDIO:
                summary = _info.verify(read_input(name), decode=args.decode,
                                       threads=args.threads)
            else:  # streamed, in bounded memory
                summary = _info.verify_file(name, decode=args.decode, threads=args.threads)
        except (DamagedDataError, ValueError) as error:
            print(f"{shown(name)}: DAMAGED: {_message(error)}", flush=True)
            status = EXIT_ERROR
            continue
        except (OSError, MemoryError, KelpError) as error:
            print(f"{shown(name)}: FAILED: {_message(error)}", flush=True)
            status = EXIT_ERROR
            continue
        seal = summary.integrity
        checked = f"{summary.tiles} tile{'s' if summary.tiles != 1 else ''} checked"
        decoded = ", decoded" if args.decode else ""
        print(f"{shown(name)}: OK ({seal}, {checked}{decoded})", flush=True)
    return status


def _load_for_compare(name: str, args: argparse.Namespace) -> tuple[ImageArray, int | None]:
    data = read_input(name)
    if is_container(data):
        return _decode_input(data, name, args)
    with _about(name):
        loaded = read_image(data, name, _limit(args))
    return loaded.array, loaded.bit_depth


def _command_compare(args: argparse.Namespace) -> int:
    first, first_depth = _load_for_compare(args.first, args)
    second, second_depth = _load_for_compare(args.second, args)
    bit_depth = args.bit_depth or first_depth or second_depth
    if args.bit_depth is not None:
        for name, image in ((args.first, first), (args.second, second)):
            fits = (8,) if image.dtype.itemsize == 1 else (10, 16)
            if args.bit_depth not in fits:
                raise ValueError(
                    f"--bit-depth {args.bit_depth} does not fit {shown(name)}: its samples are "
                    f"{8 * image.dtype.itemsize}-bit; use --bit-depth "
                    + " or ".join(map(str, fits)))
    result = _compare.compare(first, second, bit_depth=bit_depth)
    psnr = "inf" if math.isinf(result.psnr) else f"{result.psnr:.2f}"
    verdict = "identical" if result.identical else "different"
    print(f"{verdict}: mse {result.mse:.6g}, psnr {psnr} dB, "
          f"maximum error {result.maximum_error}")
    return EXIT_OK if result.identical else EXIT_DIFFERENT


EXIT_DIFFERENT = 1

#: The subcommands, in the order that --help lists them.
COMMANDS: dict[str, Command] = {
    "encode": Command("encode an image file (or transcode a KEL2 file) into a KEL2 file",
                      _add_encode_arguments, _command_encode, _check_encode),
    "decode": Command("decode a KEL2 file into an image file", _add_decode_arguments,
                      _command_decode, _check_decode),
    "info": Command("show the header and tiles of a KEL2 file", _add_info_arguments,
                    _command_info),
    "verify": Command("check KEL2 files: structure, seal and every tile checksum; one line "
                      "per file, exit 1 if any fails", _add_verify_arguments, _command_verify),
    "compare": Command("compare two images (image files or KEL2 files); exit 1 when they "
                       "differ, 2 on errors (as cmp does)", _add_compare_arguments,
                       _command_compare, _check_compare, error_status=EXIT_USAGE),
    "batch": Command(_batch.HELP, _batch.add_arguments, _batch.command),
    "overviews": Command(_serve_cli.OVERVIEWS_HELP, _serve_cli.add_overviews_arguments,
                         _serve_cli.overviews),
    "serve": Command(_serve_cli.SERVE_HELP, _serve_cli.add_serve_arguments, _serve_cli.serve),
    "view": Command(_serve_cli.VIEW_HELP, _serve_cli.add_view_arguments, _serve_cli.view),
}


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the tool and returns its exit status: 0 on success, 1 on an error, 2 on a usage
    error, 130 when interrupted; `compare` returns 1 when the images differ and 2 on errors."""
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
        command = COMMANDS[args.command]
        if command.check is not None:
            command.check(args, args._parser)
    except SystemExit as stop:  # --help, --version and usage errors
        if stop.code is None:
            return EXIT_OK
        return stop.code if isinstance(stop.code, int) else EXIT_USAGE
    try:
        return command.run(args)
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except BrokenPipeError as error:
        # The reader went away: keep the interpreter from complaining when it flushes stdout
        # at exit. Text for a reader (kelp2 info x | head) ends quietly; an output the reader
        # did not take whole is an error.
        with suppress(OSError, ValueError, AttributeError):
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
        if error.filename is not None:
            print(f"{PROG}: error: {_message(error)}", file=sys.stderr)
        return EXIT_ERROR
    except (OSError, ValueError, TypeError, MemoryError, KelpError) as error:
        print(f"{PROG}: error: {_message(error)}", file=sys.stderr)
        return command.error_status


def _message(error: BaseException) -> str:
    if isinstance(error, MemoryError):
        return str(error) or "out of memory"
    if isinstance(error, OSError) and error.filename is not None and error.strerror:
        return f"{error.filename}: {error.strerror}"
    if isinstance(error, ImageTooLargeError):
        return f"{error}; pass --max-pixels none (or a larger number) to read it"
    if isinstance(error, CancelledError):
        return "operation cancelled"
    return str(error) or type(error).__name__


if __name__ == "__main__":
    sys.exit(main())
