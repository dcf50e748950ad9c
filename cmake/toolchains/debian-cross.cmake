# Shared part of the Debian cross toolchain files: compilers, the emulator that runs the
# target's programs (ctest and test discovery use it), and where the target's libraries are.
set(CMAKE_C_COMPILER ${KELP_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KELP_TRIPLET}-g++)
string(REGEX REPLACE "-.*" "" kelp_qemu_arch ${KELP_TRIPLET})
# The C and C++ run-time libraries come from the cross toolchain's folder, and the loader must
# find them there before any multiarch copy of the target's C library (libzstd-dev:arm64 brings
# one; a loader of one build with a C library of another hangs the first thread it starts).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${kelp_qemu_arch} -L /usr/${KELP_TRIPLET}
    -E LD_LIBRARY_PATH=/usr/${KELP_TRIPLET}/lib)

# Try-compiles see the same root.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KELP_TARGET_ROOT)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
if(KELP_TARGET_ROOT)
  list(APPEND CMAKE_FIND_ROOT_PATH ${KELP_TARGET_ROOT})
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${KELP_TARGET_ROOT})
  set(ENV{PKG_CONFIG_LIBDIR} ${KELP_TARGET_ROOT}/usr/lib/${KELP_TRIPLET}/pkgconfig)
else()
  # Multiarch packages (apt-get install libzstd-dev:arm64) sit beside the host's.
  unset(ENV{PKG_CONFIG_SYSROOT_DIR})
  set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${KELP_TRIPLET}/pkgconfig)
endif()
