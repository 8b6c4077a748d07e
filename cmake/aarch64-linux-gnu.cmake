# Cross-build for the board (64-bit ARM) with Debian's cross toolchain and the
# arm64 multiarch libraries:
#   dpkg --add-architecture arm64 && apt-get update
#   apt-get install crossbuild-essential-arm64 libmosquitto-dev:arm64 libcjson-dev:arm64 libinih-dev:arm64 libgpiod-dev:arm64
#   (for the tests also libgtest-dev:arm64 libgmock-dev:arm64 and qemu-user)
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Multiarch keeps the arm64 libraries beside the host's under /usr; only the
# arm64 ones may be found, and only host programs may run at build time.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /usr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Test discovery and ctest run the test programs under user-mode emulation.
# The guest programs load the multiarch arm64 C library (/lib/aarch64-linux-gnu,
# from libc6:arm64): with the cross toolchain's own copy (-L /usr/aarch64-linux-gnu)
# this qemu hangs at a program's first thread start.
find_program(TELEOPD_QEMU_AARCH64 qemu-aarch64)
if(TELEOPD_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TELEOPD_QEMU_AARCH64})
endif()
