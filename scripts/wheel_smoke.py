"""Checks an installed wheel from inside its own environment: the package imports from
site-packages (not from the source tree), a round trip works, the kelp2 script runs, and every
native library of the package resolves to a copy shipped in the wheel or to a base system
library that every manylinux platform provides."""
import os
import shlex
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path
from typing import NoReturn

# What lists the libraries a module loads: ldd, or under emulation the loader of the module's own
# processor (the host's ldd cannot read another processor's libraries).
LDD = shlex.split(os.environ.get("KELP_SMOKE_LDD", "ldd"))

# Libraries a manylinux wheel may take from the system instead of bundling them.
SYSTEM_LIBRARIES = ("libc.so", "libm.so", "libstdc++.so", "libgcc_s.so", "libpthread.so",
                    "libdl.so", "librt.so", "ld-linux", "linux-vdso.so")


def fail(message: str) -> NoReturn:
    sys.exit(f"wheel smoke test: {message}")


def main() -> None:
    for compiler in ("cc", "gcc", "c++", "g++", "clang"):
        if shutil.which(compiler):
            fail(f"a compiler is reachable on PATH: {shutil.which(compiler)}")

    import numpy as np

    import kelp_v2
    import kelp_v2_cpp

    site = Path(sysconfig.get_path("platlib")).resolve()
    for module in (kelp_v2, kelp_v2_cpp):
        if site not in Path(module.__file__).resolve().parents:
            fail(f"{module.__name__} comes from {module.__file__}, not from {site}")

    rng = np.random.default_rng(7)
    image = rng.integers(0, 1024, size=(40, 70, 3), dtype=np.uint16)
    for lossless in (True, False):
        data = kelp_v2.encode(image, bit_depth=10, lossless=lossless, tile_size=16)
        decoded = kelp_v2.decode(data)
        if decoded.shape != image.shape or (lossless and not np.array_equal(decoded, image)):
            fail(f"round trip (lossless={lossless}) returned a different image")

    script = Path(sysconfig.get_path("scripts")) / "kelp2"
    shown = subprocess.run([str(script), "--help"], capture_output=True, text=True, timeout=60)
    if shown.returncode != 0 or "encode" not in shown.stdout:
        fail(f"kelp2 --help failed: {shown.stderr}")

    # Every extension module the wheel installed, whatever the package grows to hold.
    extensions = []
    for top in site.glob("kelp_v2*"):
        if top.is_dir() and not top.name.endswith(".libs"):
            extensions += top.rglob("*.so")
        elif top.suffix == ".so":
            extensions.append(top)
    if not extensions:
        fail("no extension module installed")
    bundled_zstd = False
    for extension in extensions:
        listing = subprocess.run([*LDD, str(extension)], capture_output=True, text=True,
                                 env={"PATH": "/usr/bin:/bin"}, check=True).stdout
        for line in listing.splitlines():
            name, _, target = line.strip().partition(" => ")
            path = target.split(" (")[0].strip() if target else name.split(" (")[0]
            if path.startswith("(0x"):
                continue  # the virtual library the kernel maps in, nameless under qemu
            if "not found" in target:
                fail(f"{extension.name} needs {name}, which is not found")
            if site in Path(path).resolve().parents:
                bundled_zstd |= name.startswith("libzstd")
            elif not any(Path(path).name.startswith(lib) for lib in SYSTEM_LIBRARIES):
                fail(f"{extension.name} loads {path} from outside the wheel")
    if not bundled_zstd:
        fail("no extension module loads the libzstd bundled in the wheel")
    loaded = [line.split()[-1] for line in Path("/proc/self/maps").read_text().splitlines()
              if "libzstd" in line]
    if not loaded or any(site not in Path(path).resolve().parents for path in loaded):
        fail(f"libzstd was loaded from {sorted(set(loaded))}")

    print(f"wheel smoke test passed: Python {sys.version.split()[0]}, "
          f"{len(extensions)} extension module(s), libzstd from the wheel, "
          f"kelp_v2_cpp {kelp_v2_cpp.runtime_info()['codec_version']}")


if __name__ == "__main__":
    if "LD_LIBRARY_PATH" in os.environ or "LD_PRELOAD" in os.environ:
        fail("run without LD_LIBRARY_PATH and LD_PRELOAD")
    main()
