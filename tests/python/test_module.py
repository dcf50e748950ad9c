"""Module frame, crc32 and runtime_info."""
import array
import platform
import sys
import zlib

import pytest

import kelp_v2_cpp as k


def test_docstring():
    assert k.__doc__ == "Portable native kernels for the KELP v2 codec"


def test_crc32_check_value_and_empty():
    assert k.crc32(b"123456789") == 3421780262
    assert k.crc32(b"") == 0


@pytest.mark.parametrize("length", range(41))
def test_crc32_matches_zlib_at_odd_offsets(length):
    data = bytes((i * 37 + 11) & 0xFF for i in range(length + 3))
    for start in (0, 1, 3):
        view = memoryview(data)[start : start + length]
        assert k.crc32(view) == zlib.crc32(view)


def test_crc32_buffer_kinds_agree():
    data = bytes(range(256)) * 3
    expected = zlib.crc32(data)
    assert k.crc32(data) == k.crc32(bytearray(data)) == k.crc32(memoryview(data)) == expected


def test_crc32_wide_items_cover_every_byte():
    words = array.array("I", range(1000))
    assert k.crc32(words) == zlib.crc32(words.tobytes())
    np = pytest.importorskip("numpy")
    grid = np.arange(60, dtype=np.uint16).reshape(6, 10)
    assert k.crc32(grid) == zlib.crc32(grid.tobytes())


def test_crc32_refuses_strided_buffers():
    data = bytes(range(100))
    with pytest.raises(ValueError):
        k.crc32(memoryview(data)[::2])
    np = pytest.importorskip("numpy")
    with pytest.raises(ValueError):
        k.crc32(np.arange(64, dtype=np.uint8).reshape(8, 8)[:, ::3])


def test_crc32_is_positional_only():
    with pytest.raises(TypeError):
        k.crc32(data=b"abc")
    with pytest.raises(TypeError):
        k.crc32("not a buffer")


def test_runtime_info_keys_and_types():
    info = k.runtime_info()
    assert list(info) == [
        "architecture",
        "simd",
        "hardware_threads",
        "codec_version",
        "native_orchestration",
        "execution_policies",
        "zstandard_version",
    ]
    # The build's processor family, as the operating system names it.
    assert info["architecture"] == platform.machine()
    assert info["simd"] in ("avx2", "scalar")
    assert isinstance(info["hardware_threads"], int) and info["hardware_threads"] >= 1
    assert info["codec_version"] == "2.2"
    assert info["native_orchestration"] is True
    assert info["execution_policies"] == ("synchronous", "threaded")
    assert isinstance(info["zstandard_version"], str)
    assert info["zstandard_version"].count(".") == 2


def find_python(minor):
    """A working CPython 3.<minor> for this processor from PATH or pyenv, or None (an
    emulated interpreter finds the host's, which cannot load this module's machine code)."""
    import glob
    import os
    import shutil
    import subprocess

    root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    candidates = [shutil.which(f"python3.{minor}")]
    candidates += sorted(glob.glob(f"{root}/versions/3.{minor}.*/bin/python3.{minor}"), reverse=True)
    for exe in filter(None, candidates):
        probe = subprocess.run(
            [exe, "-c", "import platform, sys; print(sys.version_info[1], platform.machine())"],
            capture_output=True, text=True, timeout=30)
        if probe.returncode == 0 and probe.stdout.split() == [str(minor), platform.machine()]:
            return exe
    return None


BUILT_FOR = sys.version_info[1]


@pytest.mark.parametrize("minor", [m for m in (11, 12, 13) if m != BUILT_FOR])
def test_import_into_another_python_version_fails_cleanly(minor):
    import subprocess

    other = find_python(minor)
    if other is None:
        pytest.skip(f"no Python 3.{minor} on this machine")
    script = (
        "import importlib.util, sys\n"
        "found = importlib.util.spec_from_file_location('kelp_v2_cpp', sys.argv[1])\n"
        "print(sys.version)\n"
        "try:\n"
        "    importlib.util.module_from_spec(found)\n"
        "except ImportError as error:\n"
        "    print(error)\n"
    )
    out = subprocess.run([other, "-c", script, k.__file__], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    version, message = out.stdout.splitlines()
    mismatch = (f"Python version mismatch: module was compiled for Python 3.{BUILT_FOR}, but the "
                f"interpreter version is incompatible: {version}.")
    # 3.11 and 3.12 export every symbol the module links against, so between them only the
    # module's own check refuses the import. Around 3.13 private symbols came and went, and
    # the dynamic loader may refuse the library before its initialisation runs.
    if {BUILT_FOR, minor} == {11, 12}:
        assert message == mismatch
    else:
        assert message == mismatch or "undefined symbol" in message
