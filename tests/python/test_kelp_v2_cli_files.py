"""kelp2 and the user's files: nothing is written over an input or, without -f, over an existing
file; standard input and output; no image loses bits on the way in or out; exit codes."""
import io
import os
import stat
import sys

import numpy as np
import pytest
import tifffile
import imagecodecs
from PIL import Image

import kelp_v2
from kelp_v2.cli import main
from kelp_v2_samples import photo

IMAGE = photo(20, 30, 3)


def run(*argv):
    return main([str(a) for a in argv])


@pytest.fixture
def folder(tmp_path, monkeypatch):
    """A working folder holding image.npy, image.kel2 and existing.kel2."""
    monkeypatch.chdir(tmp_path)
    np.save("image.npy", IMAGE)
    (tmp_path / "image.kel2").write_bytes(kelp_v2.encode(IMAGE, metadata=b"kept"))
    (tmp_path / "existing.kel2").write_bytes(b"precious")
    return tmp_path


def decodes_to_image(path):
    return np.array_equal(kelp_v2.decode(path.read_bytes()), IMAGE)


OVERWRITES = [
    # id, setup in the folder, argv, exit code, message on stderr, check afterwards
    ("encode onto its input", None, ["encode", "image.npy", "image.npy", "-f"], 1,
     "image.npy: is also an input; refusing to write over it",
     lambda d: np.array_equal(np.load(d / "image.npy"), IMAGE)),
    ("decode onto its input", None, ["decode", "image.kel2", "image.kel2", "-f", "--format", "npy"],
     1, "image.kel2: is also an input", lambda d: decodes_to_image(d / "image.kel2")),
    ("input spelled another way", lambda d: (d / "sub").mkdir(),
     ["encode", "image.npy", "sub/../image.npy", "-f"], 1, "is also an input",
     lambda d: np.array_equal(np.load(d / "image.npy"), IMAGE)),
    ("symlink to the input", lambda d: os.symlink("image.npy", d / "link.kel2"),
     ["encode", "image.npy", "link.kel2", "-f"], 1, "link.kel2: is also an input",
     lambda d: np.array_equal(np.load(d / "image.npy"), IMAGE)),
    ("hard link to the input", lambda d: os.link(d / "image.npy", d / "twin.kel2"),
     ["encode", "image.npy", "twin.kel2", "-f"], 1, "twin.kel2: is also an input",
     lambda d: np.array_equal(np.load(d / "image.npy"), IMAGE)),
    ("onto the metadata file", None,
     ["encode", "image.npy", "existing.kel2", "-f", "--metadata-file", "existing.kel2"], 1,
     "existing.kel2: is also an input",
     lambda d: (d / "existing.kel2").read_bytes() == b"precious"),
    ("existing file without -f", None, ["encode", "image.npy", "existing.kel2"], 1,
     "existing.kel2: already exists; use -f/--force to write over it",
     lambda d: (d / "existing.kel2").read_bytes() == b"precious"),
    ("dangling symlink without -f", lambda d: os.symlink("nowhere.kel2", d / "dangling.kel2"),
     ["encode", "image.npy", "dangling.kel2"], 1, "dangling.kel2: already exists",
     lambda d: not (d / "nowhere.kel2").exists()),
    ("existing file with -f keeps its permissions",
     lambda d: os.chmod(d / "existing.kel2", 0o640),
     ["encode", "image.npy", "existing.kel2", "--force"], 0, "",
     lambda d: decodes_to_image(d / "existing.kel2")
     and stat.S_IMODE(os.stat(d / "existing.kel2").st_mode) == 0o640),
    ("symlink with -f is written through",
     lambda d: os.symlink("existing.kel2", d / "link.kel2"),
     ["encode", "image.npy", "link.kel2", "-f"], 0, "",
     lambda d: (d / "link.kel2").is_symlink() and decodes_to_image(d / "existing.kel2")),
    ("dangling symlink with -f creates its target",
     lambda d: os.symlink("made.kel2", d / "dangling.kel2"),
     ["encode", "image.npy", "dangling.kel2", "-f"], 0, "",
     lambda d: (d / "dangling.kel2").is_symlink() and decodes_to_image(d / "made.kel2")),
    ("missing folder is named, not a temporary file", None,
     ["encode", "image.npy", "nowhere/out.kel2"], 1,
     "kelp2: error: nowhere/out.kel2: No such file or directory", lambda d: True),
    ("transcode keeps metadata", None,
     ["encode", "image.kel2", "lossy.kel2", "--lossy", "-q", "4", "--tile-size", "16"], 0, "",
     lambda d: (kelp_v2.info((d / "lossy.kel2").read_bytes()).metadata == b"kept"
                and not kelp_v2.info((d / "lossy.kel2").read_bytes()).lossless
                and kelp_v2.info((d / "lossy.kel2").read_bytes()).tile_size == 16)),
]


@pytest.mark.parametrize("setup,argv,code,message,check", [o[1:] for o in OVERWRITES],
                         ids=[o[0] for o in OVERWRITES])
def test_outputs_never_replace_inputs_or_existing_files_unasked(folder, capsys, setup, argv,
                                                                code, message, check):
    if setup is not None:
        setup(folder)
    assert run(*argv, "--quiet") == code
    err = capsys.readouterr().err
    assert message in err and "Traceback" not in err and ".tmp" not in err
    assert check(folder)
    assert not list(folder.glob(".*.tmp")) and not list(folder.glob("*/.*.tmp"))


class Stdio:
    """Stands in for sys.stdin and sys.stdout with byte buffers."""

    def __init__(self, monkeypatch, data=b""):
        self.stdin = io.TextIOWrapper(io.BytesIO(data))
        self.stdout = io.TextIOWrapper(io.BytesIO(), write_through=True)
        monkeypatch.setattr(sys, "stdin", self.stdin)
        monkeypatch.setattr(sys, "stdout", self.stdout)

    def output(self):
        self.stdout.flush()
        return self.stdout.buffer.getvalue()


def test_dash_is_standard_input_and_output_for_every_command(folder, monkeypatch):
    container = (folder / "image.kel2").read_bytes()
    pipe = Stdio(monkeypatch, (folder / "image.npy").read_bytes())
    assert run("encode", "-", "-", "--quiet") == 0
    encoded = pipe.output()
    assert np.array_equal(kelp_v2.decode(encoded), IMAGE) and kelp_v2.info(encoded).sealed

    pipe = Stdio(monkeypatch, container)
    assert run("decode", "-", "-", "--format", "png", "--quiet") == 0
    assert np.array_equal(np.asarray(Image.open(io.BytesIO(pipe.output()))), IMAGE)

    pipe = Stdio(monkeypatch, container)
    monkeypatch.setattr(pipe.stdout, "isatty", lambda: True)
    assert run("encode", "-", "-", "--quiet") == 1  # binary data is not sent to a terminal
    assert pipe.output() == b""
    assert run("encode", "image.npy", "-", "--quiet", "-f") == 0
    assert kelp_v2.info(pipe.output()).sealed

    for argv, expected in [(["info", "-", "--json"], b'"sealed": true'),
                           (["verify", "-"], b"standard input: OK (sealed and intact, 1 tile checked)"),
                           (["compare", "-", "image.npy"], b"identical")]:
        pipe = Stdio(monkeypatch, container)
        assert run(*argv) == 0
        assert expected in pipe.output()


def deep_png(path, array):
    path.write_bytes(imagecodecs.png_encode(np.ascontiguousarray(array)))


def deep_tiff(path, array):
    extra = array.shape[2] - 3
    tifffile.imwrite(path, array, photometric="rgb", extrasamples=["unassalpha"] * extra or None)


DEEP = photo(12, 20, 3, np.uint16, seed=5)
DEEP_ALPHA = photo(12, 20, 4, np.uint16, seed=6)

DEEP_INPUTS = [
    # id, file name, writer, image
    ("16-bit RGB PNG", "deep.png", deep_png, DEEP),
    ("16-bit RGBA PNG", "deep.png", deep_png, DEEP_ALPHA),
    ("16-bit RGB TIFF", "deep.tif", deep_tiff, DEEP),
    ("16-bit RGBA TIFF", "deep.tiff", deep_tiff, DEEP_ALPHA),
]


@pytest.mark.parametrize("exact_reader", [True, False], ids=["with-deep-extra", "without"])
@pytest.mark.parametrize("name,write,image", [d[1:] for d in DEEP_INPUTS],
                         ids=[d[0] for d in DEEP_INPUTS])
def test_deep_colour_input_is_read_exactly_or_refused(folder, capsys, monkeypatch, exact_reader,
                                                      name, write, image):
    write(folder / name, image)
    with Image.open(folder / name) as im:  # what Pillow alone would hand over
        assert np.asarray(im).dtype == np.uint8
    if not exact_reader:
        monkeypatch.setitem(sys.modules, "imagecodecs", None)
        monkeypatch.setitem(sys.modules, "tifffile", None)
    code = run("encode", name, "out.kel2")
    err = capsys.readouterr().err
    if exact_reader:
        assert code == 0
        assert np.array_equal(kelp_v2.decode((folder / "out.kel2").read_bytes()), image)
    else:
        assert code == 1 and not (folder / "out.kel2").exists()
        assert "would lose its low 8 bits through Pillow; install the exact reader " \
               "(pip install 'kelp_v2_cpp[deep]')" in err


def exact_png(path):
    return imagecodecs.png_decode(path.read_bytes())


OUTPUTS = [
    # id, image, output name, extra options, exit code, message, reader of the output
    ("16-bit RGB to PNG", DEEP, "out.png", [], 0, "", exact_png),
    ("16-bit RGBA to PNG", DEEP_ALPHA, "out.png", [], 0, "", exact_png),
    ("16-bit RGB to TIFF", DEEP, "out.tif", [], 0, "", tifffile.imread),
    ("16-bit RGBA to TIFF", DEEP_ALPHA, "out.tiff", [], 0, "", tifffile.imread),
    ("16-bit grey to PNG", DEEP[..., 0], "out.png", [], 0, "", exact_png),
    ("8-bit RGB to BMP", IMAGE, "out.bmp", [], 0, "", None),
    ("8-bit RGB to JPEG", IMAGE, "out.jpg", [], 1,
     "out.jpg: JPEG cannot hold this image exactly (samples would change by up to", None),
    ("8-bit RGB to GIF", IMAGE, "out.gif", [], 1, "out.gif: GIF cannot hold this image exactly",
     None),
    ("16-bit grey to JPEG", DEEP[..., 0], "out.jpg", [], 1,
     "JPEG cannot hold 1-channel 16-bit images; use PNG, TIFF or .npy, or pass --allow-lossy",
     None),
    ("16-bit RGB to JPEG", DEEP, "out.jpg", [], 1,
     "Pillow cannot hold a 3-channel 16-bit image; use .npy (or .ppm for 3 channels), or pass "
     "--allow-lossy", None),
    ("8-bit RGB to JPEG, allowed", IMAGE, "out.jpg", ["--allow-lossy"], 0, "", None),
    ("16-bit grey to JPEG, allowed", DEEP[..., 0], "out.jpg", ["--allow-lossy"], 0, "", None),
    ("16-bit RGB to JPEG, allowed", DEEP, "out.jpg", ["--allow-lossy"], 0, "", None),
    ("5 channels to PNG", photo(8, 8, 5), "out.png", ["--allow-lossy"], 1,
     "Pillow cannot hold a 5-channel 8-bit image; use .npy", None),
]


@pytest.mark.parametrize("image,name,options,code,message,read", [o[1:] for o in OUTPUTS],
                         ids=[o[0] for o in OUTPUTS])
def test_decode_output_holds_every_bit_or_needs_allow_lossy(folder, capsys, image, name, options,
                                                            code, message, read):
    (folder / "in.kel2").write_bytes(kelp_v2.encode(image))
    assert run("decode", "in.kel2", name, "--quiet", *options) == code
    err = capsys.readouterr().err
    assert message in err and "Traceback" not in err
    if code != 0:
        assert not (folder / name).exists()
    elif not options:
        back = read(folder / name) if read else np.asarray(Image.open(folder / name))
        assert back.dtype == image.dtype and np.array_equal(back, image)


def test_deep_colour_output_without_the_exact_writer(folder, capsys, monkeypatch):
    (folder / "in.kel2").write_bytes(kelp_v2.encode(DEEP))
    monkeypatch.setitem(sys.modules, "imagecodecs", None)
    assert run("decode", "in.kel2", "out.png", "--quiet") == 1
    assert ("writing 3-channel 16-bit images as PNG exactly needs the exact writer "
            "(pip install 'kelp_v2_cpp[deep]')") in capsys.readouterr().err
    assert run("decode", "in.kel2", "out.png", "--quiet", "--allow-lossy") == 0
    assert np.array_equal(np.asarray(Image.open(folder / "out.png")), (DEEP >> 8).astype(np.uint8))


def big_png(path):
    Image.new("L", (300, 200)).save(path)


EXITS = [
    # id, argv, exit code, message on stderr (or stdout for exit 0 and 1 of compare)
    ("quality 11", ["encode", "image.npy", "o.kel2", "--lossy", "-q", "11"], 2,
     "argument -q/--quality: expected an integer from 1 to 10, got '11'"),
    ("tile size 300", ["encode", "image.npy", "o.kel2", "--tile-size", "300"], 2,
     "argument --tile-size: expected an integer from 16 to 256, got '300'"),
    ("threads 2**40", ["encode", "image.npy", "o.kel2", "--threads", str(2**40)], 2,
     "argument --threads: expected an integer from 0 to 4294967295"),
    ("unknown option", ["encode", "image.npy", "o.kel2", "--fast"], 2,
     "unrecognized arguments: --fast"),
    ("quality without --lossy", ["encode", "image.npy", "o.kel2", "-q", "5"], 2,
     "-q/--quality sets the quality of lossy tiles: add --lossy"),
    ("max pixels 0", ["decode", "image.kel2", "o.npy", "--max-pixels", "0"], 2,
     "expected a positive number of pixels or 'none'"),
    ("stdout without format", ["decode", "image.kel2", "-"], 2,
     "writing to standard output needs --format"),
    ("two standard inputs", ["compare", "-", "-"], 2, "only one of A and B"),
    ("image and metadata from standard input", ["encode", "-", "o.kel2", "--metadata-file", "-"],
     2, "IN and --metadata-file cannot both be standard input"),
    ("compare identical", ["compare", "image.npy", "image.kel2"], 0, "identical: mse 0"),
    ("compare different", ["compare", "image.npy", "other.npy"], 1, "different: mse"),
    ("compare error", ["compare", "image.npy", "missing.npy"], 2,
     "kelp2: error: missing.npy: No such file or directory"),
    ("decode over the pixel limit", ["decode", "image.kel2", "o.npy", "--max-pixels", "599"], 1,
     "kelp2: error: image.kel2: image of 30 x 20 = 600 pixels exceeds the limit of 599 pixels, "
     "a guard against decompression bombs; pass --max-pixels none (or a larger number)"),
    ("decode within the pixel limit", ["decode", "image.kel2", "o.npy", "--max-pixels", "600"],
     0, ""),
    ("PNG over the pixel limit", ["encode", "big.png", "o.kel2", "--max-pixels", "1000"], 1,
     "kelp2: error: big.png: image of 300 x 200 = 60,000 pixels exceeds the limit of 1,000"),
    ("PNG with the limit lifted", ["encode", "big.png", "o.kel2", "--max-pixels", "none"], 0, ""),
    ("damaged PNG", ["encode", "broken.png", "o.kel2"], 1,
     "kelp2: error: broken.png: cannot read the image"),
    ("not an image", ["encode", "notes.txt", "o.kel2"], 1,
     "notes.txt: cannot read the image: not an image format that Pillow knows"),
]


@pytest.mark.parametrize("argv,code,message", [e[1:] for e in EXITS], ids=[e[0] for e in EXITS])
def test_exit_codes_and_messages(folder, capsys, argv, code, message):
    np.save("other.npy", IMAGE // 2)
    big_png(folder / "big.png")
    png = (folder / "big.png").read_bytes()
    (folder / "broken.png").write_bytes(png[: len(png) // 2])
    (folder / "notes.txt").write_text("not an image\n")
    assert run(*argv) == code
    captured = capsys.readouterr()
    shown = captured.out if argv[0] == "compare" and code in (0, 1) else captured.err
    assert message in shown and "Traceback" not in captured.err


def test_version_names_the_package(capsys):
    assert run("--version") == 0
    assert capsys.readouterr().out.startswith(f"kelp2 {kelp_v2.__version__} (codec ")


def test_verify_prints_one_line_per_file_and_fails_if_any_fails(folder, capsys):
    damaged = bytearray((folder / "image.kel2").read_bytes())
    damaged[5] ^= 2  # the flags byte
    (folder / "damaged.kel2").write_bytes(damaged)
    unsealed = (folder / "image.kel2").read_bytes()[:-12]
    (folder / "unsealed.kel2").write_bytes(unsealed)
    assert run("verify", "image.kel2", "damaged.kel2", "unsealed.kel2", "missing.kel2",
               "--decode") == 1
    assert capsys.readouterr().out.splitlines() == [
        "image.kel2: OK (sealed and intact, 1 tile checked, decoded)",
        "damaged.kel2: DAMAGED: KELP v2 header or index damaged: the container's seal does not "
        "match its bytes",
        "unsealed.kel2: OK (unsealed, 1 tile checked, decoded)",
        "missing.kel2: FAILED: missing.kel2: No such file or directory",
    ]
    assert run("verify", "image.kel2", "unsealed.kel2") == 0
