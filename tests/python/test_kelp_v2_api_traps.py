"""Options that used to be taken the wrong way without a word, and outputs that failed with a
traceback or a success line."""
import os
import subprocess
import sys

import numpy as np
import pytest

import kelp_v2
from kelp_v2 import cli
from kelp_v2_samples import photo

IMAGE = photo(32, 48, 3, seed=9)


@pytest.mark.parametrize("options,error,message", [
    (dict(lossless="no"), TypeError, "lossless must be True or False, got str 'no'"),
    (dict(lossless=0), TypeError, "lossless must be True or False"),
    (dict(quality=3), ValueError, "pass lossless=False as well"),
    (dict(lossless=True, quality=8), ValueError, "pass lossless=False as well"),
    (dict(preset="quick"), ValueError, "'Fast', 'Balanced', 'Extreme' (in any case), got 'quick'"),
])
def test_encode_refuses_options_that_would_be_misread(options, error, message):
    with pytest.raises(error) as caught:
        kelp_v2.encode(IMAGE, **options)
    assert message in str(caught.value)


def test_names_in_any_case_give_the_same_bytes():
    assert kelp_v2.encode(IMAGE, preset="extreme", codec="PALETTE") == \
        kelp_v2.encode(IMAGE, preset="Extreme", codec="palette")
    assert kelp_v2.encode(IMAGE, lossless=np.bool_(False), quality=np.int64(5)) == \
        kelp_v2.encode(IMAGE, lossless=False, quality=5)


@pytest.mark.parametrize("call", [
    lambda data: kelp_v2.verify(data, decode="yes"),
    lambda data: kelp_v2.open(data, verify=1),
])
def test_other_boolean_options_take_booleans_only(call):
    with pytest.raises(TypeError, match="must be True or False"):
        call(kelp_v2.encode(IMAGE))


def test_pillow_save_follows_the_same_quality_rule(tmp_path):
    Image = pytest.importorskip("PIL.Image")
    import kelp_v2.pillow  # noqa: F401

    picture = Image.fromarray(IMAGE)
    with pytest.raises(ValueError, match="lossless=False"):
        picture.save(tmp_path / "a.kel2", quality=3)
    picture.save(tmp_path / "b.kel2", lossless=False, quality=3)
    assert not kelp_v2.info((tmp_path / "b.kel2").read_bytes()).lossless


def test_kelp2_encode_refuses_another_formats_extension_unless_forced(tmp_path, capsys):
    source = tmp_path / "in.npy"
    np.save(source, IMAGE)
    assert cli.main(["encode", str(source), str(tmp_path / "out.png"), "--quiet"]) == 1
    assert "the name says PNG, but kelp2 encode writes KEL2" in capsys.readouterr().err
    assert not (tmp_path / "out.png").exists()
    assert cli.main(["encode", str(source), str(tmp_path / "out.png"), "--quiet", "-f"]) == 0
    assert np.array_equal(kelp_v2.decode((tmp_path / "out.png").read_bytes()), IMAGE)
    assert cli.main(["encode", str(source), str(tmp_path / "out.KEL2"), "--quiet"]) == 0


def test_kelp2_batch_quality_needs_lossy(tmp_path, capsys):
    source = tmp_path / "in.npy"
    np.save(source, IMAGE)
    assert cli.main(["batch", str(source), "--out", str(tmp_path / "o"), "-q", "3"]) == 1
    assert "-q/--quality sets the quality of lossy tiles" in capsys.readouterr().err


def kelp2(*args: str, **kwargs) -> subprocess.CompletedProcess[bytes]:
    return subprocess.run([sys.executable, "-m", "kelp_v2", *args], capture_output=True,
                          timeout=120, **kwargs)


@pytest.fixture
def source(tmp_path):
    path = tmp_path / "in.npy"
    np.save(path, photo(256, 256, 3))
    return path


def test_a_closed_standard_output_is_a_clear_error(source):
    run = subprocess.run([sys.executable, "-m", "kelp_v2", "encode", str(source), "-"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120,
                         preexec_fn=lambda: os.close(1))
    assert run.returncode == 1
    assert run.stderr.decode().strip() == (
        "kelp2: error: standard output: closed (nothing can be written to it)")


def test_a_reader_that_went_away_is_an_error_not_a_success(source, tmp_path):
    encoded = tmp_path / "x.kel2"
    kelp2("encode", str(source), str(encoded), "--quiet")
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        run = subprocess.run([sys.executable, "-m", "kelp_v2", "decode", str(encoded), "-",
                              "--format", "npy"], stdout=write_end, stderr=subprocess.PIPE,
                             timeout=120)
    finally:
        os.close(write_end)
    assert run.returncode == 1
    err = run.stderr.decode()
    assert "standard output: the reader closed it before all data was written" in err
    assert "Traceback" not in err and "->" not in err


def test_dev_stdout_is_written_in_place(source, tmp_path):
    with open(tmp_path / "captured", "wb") as captured:
        run = subprocess.run([sys.executable, "-m", "kelp_v2", "encode", str(source),
                              "/dev/stdout", "-f", "--quiet"],
                             stdout=captured, stderr=subprocess.PIPE, timeout=120)
    assert run.returncode == 0, run.stderr
    assert np.array_equal(kelp_v2.decode((tmp_path / "captured").read_bytes()),
                          np.load(source))


def test_compare_bit_depth_that_does_not_fit_names_the_file(tmp_path, capsys):
    deep = tmp_path / "deep.npy"
    np.save(deep, photo(16, 16, 0).astype(np.uint16) * 200)
    assert cli.main(["compare", str(deep), str(deep), "--bit-depth", "8"]) == 2
    err = capsys.readouterr().err
    assert f"--bit-depth 8 does not fit {deep}: its samples are 16-bit; use --bit-depth 10 or 16" \
        in err


def test_write_into_a_missing_folder_names_the_output_only(tmp_path):
    out = tmp_path / "nope" / "x.kel2"
    with pytest.raises(FileNotFoundError) as caught:
        kelp_v2.write(out, IMAGE)
    assert caught.value.filename == str(out) and "kelp-partial" not in str(caught.value)


def test_decode_allow_lossy_says_what_it_wrote(tmp_path, capsys):
    pytest.importorskip("PIL")
    source = tmp_path / "deep.kel2"
    source.write_bytes(kelp_v2.encode(photo(16, 16, 3).astype(np.uint16) * 200))
    assert cli.main(["decode", str(source), str(tmp_path / "out.jpg"), "--allow-lossy"]) == 0
    assert "16x16, 3 channels, 8-bit (cut from 16-bit by --allow-lossy)" in capsys.readouterr().err
