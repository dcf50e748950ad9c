"""kelp2 command-line tool: round trips through real image files, messages and exit codes,
Ctrl-C."""
import json
import os
import signal
import subprocess
import sys
import sysconfig
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import kelp_v2
from kelp_v2.cli import main
from kelp_v2_samples import photo


def run(*argv):
    return main([str(a) for a in argv])


def write_pnm(path, array, maxval):
    magic = b"P5" if array.ndim == 2 else b"P6"
    samples = array.astype(">u2") if maxval > 255 else array
    header = b"%s\n# made by a test\n%d %d\n%d\n" % (magic, array.shape[1], array.shape[0], maxval)
    path.write_bytes(header + samples.tobytes())


def read_any(path):
    if path.suffix == ".npy":
        return np.load(path)
    if path.suffix in (".pgm", ".ppm"):
        from kelp_v2._files import read_image

        return read_image(path.read_bytes(), str(path)).array
    with Image.open(path) as im:
        return np.asarray(im)


def pillow_file(mode, dtype, channels):
    def make(path):
        Image.fromarray(photo(40, 52, channels, dtype)).save(path)
        assert Image.open(path).mode == mode
    return make


def pnm_file(channels, dtype, maxval):
    def make(path):
        write_pnm(path, photo(40, 52, channels, dtype, top=maxval), maxval)
    return make


FILES = [
    # input name, writer, bit depth stored
    ("grey.png", pillow_file("L", np.uint8, 0), 8),
    ("grey-alpha.png", pillow_file("LA", np.uint8, 2), 8),
    ("colour.png", pillow_file("RGB", np.uint8, 3), 8),
    ("colour-alpha.png", pillow_file("RGBA", np.uint8, 4), 8),
    ("deep.png", pillow_file("I;16", np.uint16, 0), 16),
    ("colour.tiff", pillow_file("RGB", np.uint8, 3), 8),
    ("colour.ppm", pnm_file(3, np.uint8, 255), 8),
    ("deep.pgm", pnm_file(0, np.uint16, 65535), 16),
    ("ten-bit.pgm", pnm_file(0, np.uint16, 1023), 10),
    ("deep-colour.ppm", pnm_file(3, np.uint16, 65535), 16),
    ("bands.npy", lambda path: np.save(path, photo(40, 52, 5, np.uint16)), 16),
]


@pytest.mark.parametrize("name,make,bit_depth", FILES, ids=[f[0] for f in FILES])
def test_encode_decode_round_trip_through_files(tmp_path, capsys, name, make, bit_depth):
    source = tmp_path / name
    make(source)
    encoded, decoded = tmp_path / "image.kel2", tmp_path / ("back" + source.suffix)
    assert run("encode", source, encoded, "--tile-size", 16) == 0
    assert run("decode", encoded, decoded) == 0
    assert np.array_equal(read_any(decoded), read_any(source))
    assert kelp_v2.info(encoded.read_bytes()).bit_depth == bit_depth
    assert run("compare", source, decoded) == 0
    assert capsys.readouterr().out.startswith("identical: mse 0, psnr inf dB")
    if bit_depth == 10:
        assert decoded.read_bytes().startswith(b"P5\n52 40\n1023\n")


def test_lossy_encode_options_and_summary(tmp_path, capsys):
    source = tmp_path / "in.npy"
    np.save(source, photo(64, 64, 3))
    out = tmp_path / "out.kel2"
    assert run("encode", source, out, "--lossy", "-q", "3", "--preset", "Fast", "--codec",
               "wavelet", "--tile-size", "32", "--threads", "1", "--metadata", "hello") == 0
    summary = kelp_v2.info(out.read_bytes())
    assert not summary.lossless and summary.tile_size == 32 and summary.metadata == b"hello"
    err = capsys.readouterr().err
    assert f"{source} -> {out}: 64x64, 3 channels, 8-bit, {out.stat().st_size:,} bytes" in err
    assert run("compare", source, out) == 1  # differ, as cmp says
    assert capsys.readouterr().out.startswith("different: mse")


def test_decode_region_and_info(tmp_path, capsys):
    image = photo(50, 70, 3)
    source = tmp_path / "in.npy"
    np.save(source, image)
    encoded = tmp_path / "in.kel2"
    meta = tmp_path / "meta.bin"
    meta.write_bytes(b"\x00\x01binary")
    assert run("encode", source, encoded, "--tile-size", "16", "--metadata-file", meta,
               "--quiet") == 0
    assert capsys.readouterr().err == ""
    region = tmp_path / "region.npy"
    assert run("decode", encoded, region, "--roi", "5,3,40,21") == 0
    assert np.array_equal(np.load(region), image[3:24, 5:45])

    assert run("info", encoded) == 0
    text = capsys.readouterr().out
    assert "image:    70x50, 3 channels, 8-bit (array shape (50, 70, 3), uint8)" in text
    assert "tiles:    20 (5 x 4 of 16 px)" in text
    assert "metadata: 8 bytes" in text

    assert run("info", encoded, "--json") == 0
    fields = json.loads(capsys.readouterr().out)
    assert fields["tiles"] == 20 and fields["metadata_hex"] == "000162696e617279"
    assert sum(fields["tile_modes"].values()) == 20
    assert fields["container_bytes"] == encoded.stat().st_size


def damaged(tmp_path):
    path = tmp_path / "damaged.kel2"
    data = bytearray(kelp_v2.encode(photo(20, 20, 0), codec="raw"))
    data[-13] ^= 0xFF  # the last payload byte, before the seal
    path.write_bytes(data)
    return path


ERRORS = [
    # argv (with {tmp} for the temporary folder), exit code, text expected on stderr
    (["encode", "{tmp}/missing.png", "{tmp}/o.kel2"], 1, "missing.png: No such file or directory"),
    (["decode", "{damaged}", "{tmp}/o.npy"], 1, "KELP v2 tile checksum mismatch"),
    (["info", "{tmp}/good.npy"], 1, "not a supported KEL2 container"),
    (["decode", "{good}", "{tmp}/o.npy", "--roi", "1,2,3"], 2, "expected four non-negative"),
    (["decode", "{good}", "{tmp}/o.npy", "--roi", "0,0,99,1"], 1, "ROI is outside image"),
    (["decode", "{good}", "{tmp}/o.xyz"], 1, "unknown image file extension '.xyz'"),
    (["decode", "{good}", "{tmp}/o.pgm"], 1, "a .pgm file holds 1 channel(s), the image has 3"),
    (["encode", "{tmp}/good.npy", "{tmp}/o.kel2", "--lossy", "--quality", "0"], 2,
     "argument -q/--quality: expected an integer from 1 to 10, got '0'"),
    (["encode", "{tmp}/good.npy", "{tmp}/o.kel2", "--preset", "fastest"], 2,
     "preset must be one of 'Fast', 'Balanced', 'Extreme' (in any case)"),
    (["encode", "{tmp}/float.npy", "{tmp}/o.kel2"], 1, "uint8 or uint16 array"),
    (["encode", "{tmp}/cmyk.tiff", "{tmp}/o.kel2"], 1, "cannot encode Pillow mode CMYK"),
    (["compare", "{tmp}/good.npy", "{tmp}/other.npy"], 2, "same shape and dtype"),
    (["frobnicate"], 2, "invalid choice"),
]


@pytest.mark.parametrize("argv,code,message", ERRORS, ids=[" ".join(e[0][:1] + [e[2]]) for e in ERRORS])
def test_user_errors_give_a_message_and_an_exit_code(tmp_path, capsys, argv, code, message):
    np.save(tmp_path / "good.npy", photo(8, 8, 3))
    np.save(tmp_path / "other.npy", photo(8, 9, 3))
    np.save(tmp_path / "float.npy", np.zeros((4, 4), np.float32))
    Image.new("CMYK", (4, 4)).save(tmp_path / "cmyk.tiff")
    good = tmp_path / "good.kel2"
    good.write_bytes(kelp_v2.encode(photo(8, 8, 3)))
    names = {"tmp": tmp_path, "good": good, "damaged": damaged(tmp_path)}
    assert run(*(a.format(**names) for a in argv)) == code
    err = capsys.readouterr().err
    assert message in err
    if not err.startswith("usage:"):
        assert err.startswith("kelp2: error: ")
    assert "Traceback" not in err
    assert not list(tmp_path.glob("o.*")) and not list(tmp_path.glob(".o.*"))


def test_a_failed_decode_leaves_an_existing_output_alone(tmp_path):
    out = tmp_path / "out.npy"
    out.write_bytes(b"precious")
    assert run("decode", damaged(tmp_path), out) == 1
    assert out.read_bytes() == b"precious"


def installed_script():
    """The kelp2 console script that pip installed for this interpreter, if any."""
    for folder in (sysconfig.get_path("scripts"), str(Path(sys.executable).parent)):
        script = Path(folder) / "kelp2"
        if script.exists():
            return script
    return None


def kelp2_command():
    script = installed_script()
    return [str(script)] if script else [sys.executable, "-m", "kelp_v2"]


def test_console_script_runs_and_reports_errors_without_traceback(tmp_path):
    script = installed_script()
    assert script, "the kelp2 console script is not installed for this interpreter"
    version = subprocess.run([str(script), "--version"], capture_output=True, text=True)
    assert version.returncode == 0
    assert version.stdout.startswith(f"kelp2 {kelp_v2.__version__} (codec 2.2")
    missing = subprocess.run([str(script), "info", str(tmp_path / "nope.kel2")],
                             capture_output=True, text=True)
    assert missing.returncode == 1
    assert missing.stderr == f"kelp2: error: {tmp_path / 'nope.kel2'}: No such file or directory\n"


def test_ctrl_c_cancels_a_long_encode(tmp_path):
    source = tmp_path / "big.npy"
    np.save(source, photo(2048, 2048, 3, seed=11))
    out = tmp_path / "big.kel2"
    command = kelp2_command() + ["encode", str(source), str(out), "--preset", "Extreme",
                                 "--tile-size", "16", "--threads", "1", "--progress"]
    process = subprocess.Popen(command, stderr=subprocess.PIPE)
    try:
        # The progress bar's first output means that tiles are being coded.
        first = process.stderr.read(1)
        assert first, "the encode ended before showing progress"
        process.send_signal(signal.SIGINT)
        _, err = process.communicate(timeout=120)
    finally:
        process.kill()
        process.wait()
    err = (first + err).decode()
    assert process.returncode == 130
    assert err.rstrip().endswith("kelp2: interrupted")
    assert "Traceback" not in err
    assert not out.exists() and not list(tmp_path.glob(".big.kel2.*"))


@pytest.mark.parametrize("with_tqdm", [True, False])
def test_progress_bar_follows_stages(monkeypatch, with_tqdm):
    import io

    from kelp_v2.cli import ProgressBar

    if not with_tqdm:
        monkeypatch.setitem(sys.modules, "tqdm", None)  # import tqdm now fails
    stream = io.StringIO()
    bar = ProgressBar(stream, delay=0.0)
    for report in [("encode", 0, 8), ("encode", 4, 8), ("encode", 8, 8), ("container", 8, 8)]:
        bar(*report)
    bar.close()
    shown = stream.getvalue()
    if with_tqdm:
        assert shown.startswith("\rencode:   0%") and "container: 100%|" in shown
    else:
        assert shown == ("\rencode:   0% (0/8 tiles)\rencode:  50% (4/8 tiles)"
                         "\rencode: 100% (8/8 tiles)\rcontainer: 100% (8/8 tiles)\n")
