"""Type information: the native stub agrees with the built module, the package and the README
examples pass mypy --strict, and the README examples run."""
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
CACHE = ROOT / "build" / "mypy-cache"


def readme_examples():
    text = (ROOT / "README.md").read_text()
    return re.findall(r"```python\n(.*?)```", text, flags=re.S)


def mypy(*args, cwd):
    command = [sys.executable, "-m", "mypy", "--cache-dir", str(CACHE), *args]
    return subprocess.run(command, cwd=cwd, capture_output=True, text=True)


def test_stub_matches_the_built_module(tmp_path):
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "kelp_v2_cpp", "--mypy-config-file",
         str(tmp_path / "none.ini")],
        cwd=tmp_path, capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr


def test_package_passes_mypy_strict(tmp_path):
    result = mypy("--strict", str(ROOT / "python" / "kelp_v2"), cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_readme_examples_pass_mypy_strict_and_run(tmp_path):
    examples = readme_examples()
    assert len(examples) >= 2
    paths = []
    for number, code in enumerate(examples):
        path = tmp_path / f"readme_example_{number}.py"
        path.write_text(code)
        paths.append(path)
    checked = mypy("--strict", *map(str, paths), cwd=tmp_path)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    for path in paths:
        ran = subprocess.run([sys.executable, str(path)], cwd=tmp_path, capture_output=True,
                             text=True)
        assert ran.returncode == 0, ran.stderr
