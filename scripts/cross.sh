#!/usr/bin/env bash
# Cross builds for aarch64 and s390x (big-endian) with Debian's cross compilers; everything
# runs under qemu-user, called explicitly (no binfmt_misc needed). Stages, each skippable:
#   bash scripts/cross.sh [native] [golden] [python]      (default: all of them)
# Built artifacts are cached under build/cross/ so that reruns only rebuild what changed.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root_dir=$PWD
cross=$root_dir/build/cross
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(native golden python)
arches=(${KELP_CROSS_ARCHES:-aarch64 s390x})
jobs=$(nproc)
[ "$jobs" -le 2 ] || jobs=2

apt_wait() { while fuser /var/lib/dpkg/lock /var/lib/dpkg/lock-frontend /var/lib/apt/lists/lock \
                   >/dev/null 2>&1; do sleep 5; done; }
apt_updated=
apt_update() { if [ -z "$apt_updated" ]; then apt_wait; apt-get update -qq; apt_updated=1; fi; }
foreign_arch() {  # foreign_arch ARCH: lets apt see the Debian architecture ARCH
  if ! dpkg --print-foreign-architectures | grep -qx "$1"; then
    dpkg --add-architecture "$1"; apt_updated=
  fi
}

# ---- toolchains, emulator and the target's libraries -----------------------------------
need=()
for deb in g++-aarch64-linux-gnu g++-s390x-linux-gnu qemu-user googletest libzstd-dev:arm64 \
           cmake ninja-build pkg-config; do
  dpkg -s "$deb" >/dev/null 2>&1 || need+=("$deb")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "== installing ${need[*]} with apt-get"
  foreign_arch arm64
  apt_update
  apt_wait
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

# s390x: Debian 12's libzstd-dev:s390x cannot be installed beside the host's libzstd-dev, so
# its packages are unpacked into a private root instead.
s390x_root=$cross/s390x/root
if [ ! -f "$s390x_root/usr/include/zstd.h" ]; then
  echo "== unpacking libzstd for s390x into $s390x_root"
  foreign_arch s390x
  apt_update
  rm -rf "$cross/s390x/debs" && mkdir -p "$cross/s390x/debs" "$s390x_root"
  (cd "$cross/s390x/debs" && apt-get download -qq libzstd-dev:s390x libzstd1:s390x)
  for deb in "$cross/s390x/debs"/*.deb; do dpkg-deb -x "$deb" "$s390x_root"; done
fi

toolchain() { echo "$root_dir/cmake/toolchains/$1-linux-gnu.cmake"; }
target_root_option() { [ "$1" != s390x ] || echo "-DKELP_TARGET_ROOT=$s390x_root"; }

# GoogleTest for the target, from Debian's sources in /usr/src/googletest.
gtest_for() {  # gtest_for ARCH: installs into build/cross/ARCH/gtest
  local arch=$1 prefix=$cross/$1/gtest
  [ -f "$prefix/.done" ] && return 0
  echo "== GoogleTest for $arch"
  cmake -S /usr/src/googletest -B "$cross/$arch/gtest-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$(toolchain "$arch")" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
  cmake --build "$cross/$arch/gtest-build" -j "$jobs" --target install >/dev/null
  touch "$prefix/.done"
}

# ---- the native suite on each target ---------------------------------------------------
native_suite() {  # native_suite ARCH
  local arch=$1 dir=$cross/$1/native
  gtest_for "$arch"
  echo "== native tests on $arch under qemu"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$(toolchain "$arch")" \
    $(target_root_option "$arch") -DCMAKE_PREFIX_PATH="$cross/$arch/gtest" \
    -DKELP_BUILD_PYTHON=OFF -DKELP_BUILD_TESTS=ON >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure
}

for stage in "${stages[@]}"; do
  case $stage in
    native) for arch in "${arches[@]}"; do native_suite "$arch"; done ;;
    *) echo "unknown stage $stage" >&2; exit 2 ;;
  esac
done
