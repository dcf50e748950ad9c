"""Type information: the native stub agrees with the built module, the package and the README
examples pass mypy --strict, and the README examples run."""
import ast
import re
import subprocess
import sys
from pathlib import Path

import pytest

import kelp_v2_cpp

ROOT = Path(__file__).resolve().parents[2]
CACHE = ROOT / "build" / "mypy-cache"


def readme_examples():
    text = (ROOT / "README.md").read_text()
    return re.findall(r"```python\n(.*?)```", text, flags=re.S)


def mypy(*args, cwd):
    command = [sys.executable, "-m", "mypy", "--cache-dir", str(CACHE), *args]
    return subprocess.run(command, cwd=cwd, capture_output=True, text=True)


@pytest.mark.parametrize("module", ["kelp_v2_cpp", "kelp_v2._ext"])
def test_stub_matches_the_built_module(tmp_path, module):
    result = subprocess.run([sys.executable, "-m", "mypy.stubtest", module],
                            cwd=tmp_path, capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr


# How the binding library spells a parameter or result type in its signature lines, and how
# the stub spells it. "object" parameters are typed more narrowly in the stub.
RUNTIME_TO_STUB = {
    "typing_extensions.Buffer": "_BufferLike",
    "collections.abc.Buffer": "_BufferLike",  # how the binding spells it from Python 3.12 on
    "typing.SupportsInt | typing.SupportsIndex": "int",
    "typing.SupportsFloat | typing.SupportsIndex": "float",
    "typing.Annotated[numpy.typing.ArrayLike, numpy.int64]": "npt.ArrayLike",
    "numpy.typing.NDArray[numpy.int64]": "npt.NDArray[np.int64]",
    "bool": "bool", "str": "str", "bytes": "bytes", "int": "int", "None": "None",
}
LOOSE = {"object": "", "list": "list[", "dict": "_", "tuple": "tuple["}


def split_top_level(text):
    parts, depth, start = [], 0, 0
    for i, char in enumerate(text):
        depth += char == "["
        depth -= char == "]"
        if char == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    tail = text[start:].strip()
    return parts + [tail] if tail else parts


def runtime_signature(function):
    """(parameters as (name, type, default or None), result type) from the first line of a
    binding library docstring."""
    line = function.__doc__.strip().splitlines()[0]
    match = re.fullmatch(r"\w+\((.*)\) -> (.+)", line)
    params = []
    for part in split_top_level(match.group(1)):
        name, _, rest = part.partition(": ")
        kind, _, default = rest.partition(" = ")
        if name != "self":
            params.append((name, kind, default or None))
    return params, match.group(2)


def assert_types_agree(runtime, stub, where):
    if runtime in LOOSE:
        assert stub.startswith(LOOSE[runtime]), f"{where}: {runtime} vs {stub}"
    else:
        assert RUNTIME_TO_STUB.get(runtime) == stub, f"{where}: {runtime} vs {stub}"


def stub_functions():
    tree = ast.parse((ROOT / "src" / "python" / "kelp_v2_cpp.pyi").read_text())
    functions = {n.name: n for n in tree.body if isinstance(n, ast.FunctionDef)}
    token = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "OperationToken")
    for node in token.body:
        if isinstance(node, ast.FunctionDef) and not node.decorator_list and node.name != "__init__":
            functions[f"OperationToken.{node.name}"] = node
    return functions


def test_stub_signatures_match_the_binding_signatures():
    """stubtest cannot read the signatures of the binding library's functions, so the names,
    kinds, defaults and types of their parameters are compared here."""
    stubs = stub_functions()
    public = [n for n in dir(kelp_v2_cpp) if not n.startswith("_") and n != "OperationToken"]
    assert sorted(public + ["OperationToken.cancel", "OperationToken.reset"]) == sorted(stubs)
    for name, node in stubs.items():
        owner, _, attribute = name.rpartition(".")
        function = getattr(kelp_v2_cpp.OperationToken if owner else kelp_v2_cpp, attribute)
        params, result = runtime_signature(function)
        args = node.args
        stub_params = [a for a in args.posonlyargs + args.args if a.arg != "self"]
        assert len(params) == len(stub_params), name
        positional_only = all(re.fullmatch(r"arg\d+", p[0]) for p in params)
        assert bool(args.posonlyargs) == (positional_only and bool(params)), name
        defaults = [None] * (len(stub_params) - len(args.defaults)) + args.defaults
        for (runtime_name, kind, default), stub_arg, stub_default in zip(params, stub_params, defaults):
            where = f"{name}({runtime_name})"
            if not positional_only:
                assert runtime_name == stub_arg.arg, where
            assert_types_agree(kind, ast.unparse(stub_arg.annotation), where)
            expected = None if stub_default is None else ast.unparse(stub_default)
            assert default == expected, where
        assert_types_agree(result, ast.unparse(node.returns), f"{name} result")


def test_package_passes_mypy_strict(tmp_path):
    # The server modules import their optional extra: without it there is nothing to check
    # them against (the wheel and source-build suites install it).
    pytest.importorskip("starlette")
    pytest.importorskip("uvicorn")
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
