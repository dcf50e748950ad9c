# Cross build for aarch64 Linux with Debian's cross compiler; the programs run under qemu-user.
# KELP_TARGET_ROOT (optional) is a folder the target's -dev packages were unpacked into, for
# libraries whose multiarch package cannot sit beside the host's.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KELP_TRIPLET aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
