# Cross build for 64-bit Arm Linux on a Debian host with multiarch: the
# compilers from g++-aarch64-linux-gnu, the libraries from the :arm64 dev
# packages under /usr/lib/aarch64-linux-gnu (Debian's cross gcc searches
# them without a sysroot), the programs from the host.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Test programs run under user-mode emulation. The arm64 C library installed
# beside the dev packages is in the standard paths, so no -L is needed here;
# an unpacked Node.js brings its own root (QEMU_LD_PREFIX, see QuorviTesting).
find_program(QUORVI_QEMU_AARCH64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVI_QEMU_AARCH64})

# Never pick up a host (x86_64) library, package file or config by accident.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
