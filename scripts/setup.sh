# Sourced by the other scripts: installs what the build needs and builds the module.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# The module is built for the interpreter that runs this script: CPython 3.11 or newer.
PYTHON=${PYTHON:-python3}
supported() { "$1" -c 'import sys; sys.exit(sys.version_info < (3, 11))' >/dev/null 2>&1; }
if ! supported "$PYTHON"; then
  for candidate in python3.11 python3.12 python3.13 ""; do
    if [ -z "$candidate" ]; then
      echo "KELP v2 needs Python 3.11 or newer (set PYTHON=...)" >&2; exit 1
    fi
    if supported "$candidate"; then PYTHON=$candidate; break; fi
  done
fi
export PYTHON
# A script that calls another after setting up skips the second round.
if [ -n "${KELP_SETUP_DONE:-}" ]; then return 0; fi

need_debs=()
# The host's own packages by name and architecture: a cross build may have added another
# architecture's libzstd-dev beside it (scripts/cross.sh).
host_arch=$(dpkg --print-architecture)
for deb in libzstd-dev libgtest-dev pkg-config; do
  dpkg -s "$deb:$host_arch" >/dev/null 2>&1 || need_debs+=("$deb:$host_arch")
done
if [ ${#need_debs[@]} -gt 0 ]; then
  echo "== installing ${need_debs[*]} with apt-get"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${need_debs[@]}" >/dev/null
fi

export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore
echo "== installing build tools and test packages with pip"
"$PYTHON" -m pip install -q "scikit-build-core>=0.11" "pybind11>=3.0" cmake ninja "pytest>=7" "numpy>=1.24" \
  "Pillow>=11" "tqdm>=4.60" "mypy>=1.10" "imagecodecs>=2024.1.1" "tifffile>=2024.1.30"
echo "== building kelp_v2_cpp"
# Without build isolation the build directory is reused, so rebuilds are incremental.
"$PYTHON" -m pip install -q --no-build-isolation ".[test,test-server,dask,zarr,server]"
export KELP_SETUP_DONE=1
