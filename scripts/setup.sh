# Sourced by the other scripts: installs what the build needs and builds the module.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

PYTHON=${PYTHON:-python3}
if ! "$PYTHON" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 11))'; then
  if command -v python3.11 >/dev/null; then PYTHON=python3.11; else
    echo "KELP v2 needs Python 3.11 (set PYTHON=...)" >&2; exit 1
  fi
fi
export PYTHON
# A script that calls another after setting up skips the second round.
if [ -n "${KELP_SETUP_DONE:-}" ]; then return 0; fi

need_debs=()
for deb in libzstd-dev libgtest-dev pkg-config; do
  dpkg -s "$deb" >/dev/null 2>&1 || need_debs+=("$deb")
done
if [ ${#need_debs[@]} -gt 0 ]; then
  echo "== installing ${need_debs[*]} with apt-get"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${need_debs[@]}" >/dev/null
fi

export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore
echo "== installing build tools and test packages with pip"
"$PYTHON" -m pip install -q "scikit-build-core>=0.10" "pybind11>=3.0" cmake ninja "pytest>=7" "numpy>=1.24" \
  "Pillow>=11" "tqdm>=4.60" "mypy>=1.10"
echo "== building kelp_v2_cpp"
# Without build isolation the build directory is reused, so rebuilds are incremental.
"$PYTHON" -m pip install -q --no-build-isolation ".[test,dask,zarr]"
export KELP_SETUP_DONE=1
