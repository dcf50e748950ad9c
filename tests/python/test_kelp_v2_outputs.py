"""Where every writer's output goes: kelp2 encode/decode, kelp_v2.write, kelp_v2.dask.imwrite,
Pillow's save and batch transcoding, over every kind of output name; and a writer killed
while it replaces a file."""
import contextlib
import os
import random
import signal
import stat
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import kelp_v2
from kelp_v2 import cli
from kelp_v2_samples import photo

IMAGE = photo(48, 64, 0, seed=5)
PARTIAL = ".kelp-partial"


class Refused(Exception):
    """A CLI run that failed; its message is what it printed."""


def _cli(*args: str) -> None:
    status = cli.main(list(args))
    if status != 0:
        raise Refused(f"exit {status}")


def kelp2_encode(folder: Path, out: str, force: bool) -> None:
    _cli("encode", str(folder / "in.ppm"), out, "--quiet", *(["-f"] if force else []))


def kelp2_decode(folder: Path, out: str, force: bool) -> None:
    _cli("decode", str(folder / "in.kel2"), out, "--format", "npy", "--quiet",
         *(["-f"] if force else []))


def api_write(folder: Path, out: str, force: bool) -> None:
    kelp_v2.write(out, np.load(folder / "in.npy", mmap_mode="r"))


def dask_imwrite(folder: Path, out: str, force: bool) -> None:
    kelp_dask = pytest.importorskip("kelp_v2.dask")
    kelp_dask.imwrite(np.load(folder / "in.npy", mmap_mode="r"), out)


def pillow_save(folder: Path, out: str, force: bool) -> None:
    Image = pytest.importorskip("PIL.Image")
    import kelp_v2.pillow  # noqa: F401

    Image.fromarray(IMAGE).save(out, format="KEL2")


WRITERS = {
    "kelp2 encode": (kelp2_encode, "in.ppm"),
    "kelp2 decode": (kelp2_decode, "in.kel2"),
    "kelp_v2.write": (api_write, "in.npy"),
    "dask.imwrite": (dask_imwrite, "in.npy"),
    "Pillow save": (pillow_save, None),
}
CLI = ("kelp2 encode", "kelp2 decode")


def read_back(data: bytes, writer: str) -> np.ndarray:
    if writer == "kelp2 decode":
        import io
        return np.load(io.BytesIO(data))
    return kelp_v2.decode(data)


@pytest.fixture
def folder(tmp_path: Path) -> Path:
    (tmp_path / "in.ppm").write_bytes(b"P5\n64 48\n255\n" + IMAGE.tobytes())
    (tmp_path / "in.kel2").write_bytes(kelp_v2.encode(IMAGE))
    np.save(tmp_path / "in.npy", IMAGE)
    return tmp_path


def leftovers(folder: Path) -> list[str]:
    return sorted(p.name for p in folder.iterdir() if PARTIAL in p.name)


@pytest.mark.parametrize("writer", WRITERS)
def test_a_new_file_and_an_existing_one(folder, writer, capsys):
    write, _source = WRITERS[writer]
    out = folder / "out"
    write(folder, str(out), False)
    assert np.array_equal(read_back(out.read_bytes(), writer), IMAGE)
    out.write_bytes(b"old")
    out.chmod(0o640)
    if writer in CLI:  # the CLI replaces an existing file only with -f
        with pytest.raises(Refused):
            write(folder, str(out), False)
        assert out.read_bytes() == b"old"
        assert "already exists; use -f/--force" in capsys.readouterr().err
    write(folder, str(out), True)
    assert np.array_equal(read_back(out.read_bytes(), writer), IMAGE)
    assert stat.S_IMODE(out.stat().st_mode) == 0o640  # its permissions kept
    assert leftovers(folder) == []


@pytest.mark.parametrize("writer", [w for w in WRITERS if WRITERS[w][1]])
@pytest.mark.parametrize("spelling", ["other spelling", "symlink", "hard link"])
def test_never_over_an_input(folder, writer, spelling, capsys):
    write, source = WRITERS[writer]
    (folder / "sub").mkdir()
    if spelling == "other spelling":
        out = str(folder / "sub" / ".." / source)
    elif spelling == "symlink":
        out = str(folder / "link")
        os.symlink(source, out)
    else:
        out = str(folder / "hard")
        os.link(folder / source, out)
    before = (folder / source).read_bytes()
    with pytest.raises((Refused, ValueError), match=None if writer in CLI else "is also an input"):
        write(folder, out, True)
    assert (folder / source).read_bytes() == before
    if writer in CLI:
        assert "is also an input; refusing to write over it" in capsys.readouterr().err
    assert leftovers(folder) == []


@pytest.mark.parametrize("writer", WRITERS)
def test_a_symlink_is_written_through(folder, writer):
    write, _source = WRITERS[writer]
    (folder / "target").write_bytes(b"old")
    os.symlink("target", folder / "link")
    write(folder, str(folder / "link"), True)
    assert (folder / "link").is_symlink()
    assert np.array_equal(read_back((folder / "target").read_bytes(), writer), IMAGE)
    assert leftovers(folder) == []


# Pillow opens a path itself, in "w+b" mode, which a FIFO refuses before the plugin runs.
@pytest.mark.parametrize("writer", [w for w in WRITERS if w != "Pillow save"])
def test_a_fifo_is_written_in_place(folder, writer):
    write, _source = WRITERS[writer]
    fifo = folder / "pipe"
    os.mkfifo(fifo)
    received: list[bytes] = []

    def drain() -> None:
        with open(fifo, "rb") as f:
            received.append(f.read())

    reader = threading.Thread(target=drain)
    reader.start()
    try:
        write(folder, str(fifo), True)
    finally:
        if reader.is_alive() and not received:
            with contextlib.suppress(OSError), open(fifo, "wb", opener=lambda p, f: os.open(
                    p, os.O_WRONLY | os.O_NONBLOCK)):
                pass
        reader.join(30)
    assert stat.S_ISFIFO(fifo.lstat().st_mode)
    assert np.array_equal(read_back(received[0], writer), IMAGE)


@pytest.mark.skipif(os.geteuid() != 0, reason="making a device node needs root")
@pytest.mark.parametrize("writer", WRITERS)
def test_a_device_is_written_in_place_never_replaced(folder, writer):
    write, _source = WRITERS[writer]
    null = folder / "null"
    os.mknod(null, stat.S_IFCHR | 0o666, os.makedev(1, 3))  # like /dev/null
    write(folder, str(null), True)
    assert stat.S_ISCHR(null.lstat().st_mode)
    assert leftovers(folder) == []


@contextlib.contextmanager
def mounted(where: Path, options: str):
    where.mkdir()
    run = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(where)],
                         capture_output=True, text=True)
    if run.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {run.stderr.strip()}")
    try:
        yield where
    finally:
        subprocess.run(["umount", str(where)], check=False)


@pytest.mark.skipif(os.geteuid() != 0, reason="mounting a tmpfs needs root")
@pytest.mark.parametrize("writer", WRITERS)
def test_a_read_only_folder_gives_an_error_naming_the_output(folder, writer, capsys):
    write, _source = WRITERS[writer]
    with mounted(folder / "ro", "ro,size=64k") as ro:
        out = str(ro / "out")
        with pytest.raises((Refused, OSError)) as caught:
            write(folder, out, True)
        message = capsys.readouterr().err if writer in CLI else str(caught.value)
        assert out in message and PARTIAL not in message
        assert list(ro.iterdir()) == []


@pytest.mark.skipif(os.geteuid() != 0, reason="mounting a tmpfs needs root")
@pytest.mark.parametrize("writer", [w for w in WRITERS if w != "Pillow save"])
def test_a_full_disk_keeps_the_old_file_and_leaves_nothing(folder, writer, capsys):
    write, _source = WRITERS[writer]
    noisy = np.random.default_rng(0).integers(0, 256, (256, 256), np.uint8)
    np.save(folder / "in.npy", noisy)
    (folder / "in.ppm").write_bytes(b"P5\n256 256\n255\n" + noisy.tobytes())
    (folder / "in.kel2").write_bytes(kelp_v2.encode(noisy))
    with mounted(folder / "small", "size=40k") as small:
        out = small / "out"
        out.write_bytes(b"old")
        with pytest.raises((Refused, OSError)) as caught:
            write(folder, str(out), True)
        message = capsys.readouterr().err if writer in CLI else str(caught.value)
        assert str(out) in message and PARTIAL not in message
        assert out.read_bytes() == b"old"
        assert sorted(p.name for p in small.iterdir()) == ["out"]


def test_pillow_save_over_an_existing_file_replaces_it(folder):
    # Pillow opens the file itself (truncating it) before the plugin runs: its own rule.
    pillow_save(folder, str(folder / "in.kel2"), True)
    assert np.array_equal(kelp_v2.decode((folder / "in.kel2").read_bytes()), IMAGE)


# Batch transcoding ---------------------------------------------------------------------------

def test_batch_refuses_existing_outputs_without_force_and_never_replaces_an_input(folder):
    pytest.importorskip("kelp_v2.dask")
    from kelp_v2.dask import transcode

    lossless = (folder / "in.kel2").read_bytes()
    (folder / "x.ppm").write_bytes((folder / "in.ppm").read_bytes())
    (folder / "x.kel2").write_bytes(b"old")
    # In place: the folder of the inputs is the output folder.
    results = transcode([folder / "in.kel2", folder / "x.ppm"], folder, scheduler=None,
                        lossless=False, quality=1)
    assert [r.ok for r in results] == [False, False]
    assert "is also an input" in results[0].error
    assert "already exists" in results[1].error and "-f" in results[1].error
    assert (folder / "in.kel2").read_bytes() == lossless
    assert (folder / "x.kel2").read_bytes() == b"old"
    results = transcode([folder / "in.kel2", folder / "x.ppm"], folder, scheduler=None,
                        overwrite=True)
    assert [r.ok for r in results] == [False, True]
    assert (folder / "in.kel2").read_bytes() == lossless
    assert np.array_equal(kelp_v2.decode((folder / "x.kel2").read_bytes()), IMAGE)
    assert leftovers(folder) == []


def test_kelp2_batch_has_force_and_reports_refusals(folder, capsys):
    pytest.importorskip("distributed")
    (folder / "x.kel2").write_bytes(b"old")
    (folder / "x.ppm").write_bytes((folder / "in.ppm").read_bytes())
    args = ["batch", str(folder / "x.ppm"), str(folder / "in.kel2"), "--out", str(folder),
            "--workers", "1"]
    assert cli.main(args) == 1
    err = capsys.readouterr().err
    assert "x.kel2: already exists" in err and "in.kel2: is also an input" in err
    assert (folder / "x.kel2").read_bytes() == b"old"
    assert cli.main(args + ["-f"]) == 1  # the input is still refused
    assert np.array_equal(kelp_v2.decode((folder / "x.kel2").read_bytes()), IMAGE)


# Killed writers ------------------------------------------------------------------------------

KILL_SCRIPT = """
import sys, numpy as np, kelp_v2
out = sys.argv[1]
images = [np.load(sys.argv[2]), np.load(sys.argv[3])]
print("ready", flush=True)
n = 0
while True:
    kelp_v2.write(out, images[n % 2], preset="Extreme", band_rows=1, tile_size=32)
    n += 1
"""


@pytest.mark.parametrize("signum", [signal.SIGKILL, signal.SIGINT])
def test_a_writer_killed_while_replacing_leaves_old_or_new(tmp_path, signum):
    rng = np.random.default_rng(3)
    images = [rng.integers(0, 256, (256, 256, 3), np.uint8) for _ in range(2)]
    for i, image in enumerate(images):
        np.save(tmp_path / f"{i}.npy", image)
    out = tmp_path / "out.kel2"
    kelp_v2.write(out, images[1])
    chance = random.Random(int(signum))
    for _round in range(4):
        process = subprocess.Popen([sys.executable, "-c", KILL_SCRIPT, str(out),
                                    str(tmp_path / "0.npy"), str(tmp_path / "1.npy")],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        assert process.stdout is not None
        process.stdout.readline()  # imported and ready
        time.sleep(chance.uniform(0.05, 0.6))
        process.send_signal(signum)
        process.wait(30)
        data = out.read_bytes()
        assert kelp_v2.verify(data).integrity == "sealed and intact"
        decoded = kelp_v2.decode(data)
        assert any(np.array_equal(decoded, image) for image in images)
        others = sorted(p.name for p in tmp_path.iterdir()
                        if p.name not in ("out.kel2", "0.npy", "1.npy"))
        if signum == signal.SIGINT:
            assert others == []
        else:
            assert all(name.startswith(".out.kel2.") and name.endswith(PARTIAL)
                       for name in others), others
            for name in others:
                (tmp_path / name).unlink()
