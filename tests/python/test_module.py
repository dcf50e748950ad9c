"""Module frame, crc32 and runtime_info."""
import array
import json
import os
import platform
import random
import subprocess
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
        "portable_forced",
    ]
    assert info["architecture"] == {"AMD64": "x86_64", "arm64": "aarch64"}.get(
        platform.machine(), platform.machine())
    assert info["simd"] in {"x86_64": ("avx2", "scalar"), "aarch64": ("neon", "scalar")}.get(
        info["architecture"], ("scalar",))
    assert isinstance(info["portable_forced"], bool)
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


# Images that reach every kernel: colour and grey bytes (row decoders, Paeth bands, palette
# tiles, interleaving with the colour transform), 16-bit samples, lossy wavelet tiles.
PORTABLE_CASES = [
    # width, height, channels, bit depth, lossless, quality, tile
    (150, 70, 3, 8, True, 10, 64),
    (150, 70, 4, 8, False, 6, 128),
    (90, 80, 1, 8, True, 10, 32),
    (90, 80, 1, 16, True, 10, 64),
    (90, 80, 2, 16, False, 4, 64),
]

PORTABLE_CHILD = """
import json, sys
import kelp_v2_cpp as k
cases = json.loads(sys.stdin.read())
out = {"info": k.runtime_info(), "results": []}
for pixels_hex, (w, h, ch, depth, lossless, quality, tile) in cases:
    pixels = bytes.fromhex(pixels_hex)
    data, _ = k.encode_image(pixels, w, h, ch, depth, quality, lossless, "Balanced", "auto", tile)
    decoded = k.decode_image(data)["pixels"]
    out["results"].append([data.hex(), decoded.hex(), k.crc32(data)])
print(json.dumps(out))
"""


def portable_pixels(w, h, ch, depth, seed):
    rng = random.Random(seed)
    top = (1 << depth) - 1
    out = bytearray()
    for y in range(h):
        for x in range(w):
            for c in range(ch):
                value = (x * 3 * (c + 1) + y * 5 + (x > w // 2) * 70) % (top + 1)
                value = min(top, value + rng.randrange(4))
                out += value.to_bytes(1 if depth == 8 else 2, "little")
    return bytes(out)


def test_portable_kernels_give_the_same_bytes():
    # KELP_PORTABLE, read when the first kernel runs, gives a process the portable kernels
    # only; its containers, decoded samples and checksums are this process's, byte for byte.
    cases = [(portable_pixels(*c[:4], seed=i).hex(), c) for i, c in enumerate(PORTABLE_CASES)]
    env = dict(os.environ, KELP_PORTABLE="1")
    result = subprocess.run([sys.executable, "-c", PORTABLE_CHILD], input=json.dumps(cases),
                            env=env, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    child = json.loads(result.stdout)
    assert child["info"]["simd"] == "scalar"
    here = k.runtime_info()  # this process may itself run with KELP_PORTABLE
    assert child["info"]["portable_forced"] is (here["simd"] != "scalar" or here["portable_forced"])
    for (pixels_hex, (w, h, ch, depth, lossless, quality, tile)), got in zip(
            cases, child["results"]):
        data, _ = k.encode_image(bytes.fromhex(pixels_hex), w, h, ch, depth, quality, lossless,
                                 "Balanced", "auto", tile)
        assert got == [data.hex(), k.decode_image(data)["pixels"].hex(), k.crc32(data)]
