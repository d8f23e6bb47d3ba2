# Cross-compiling for the gate board (Debian 12 arm64) on a Debian 12 amd64
# machine: Debian's cross compilers (crossbuild-essential-arm64) and the arm64
# libraries installed side by side through multiarch (/usr/lib/aarch64-linux-gnu).
# -dev packages that cannot be co-installed with their amd64 twin are unpacked
# into an overlay folder by scripts/cross-build-arm64.sh (MANLESS_ARM64_OVERLAY).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Seen by every try_compile too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MANLESS_ARM64_OVERLAY)
set(CMAKE_FIND_ROOT_PATH /)
if(MANLESS_ARM64_OVERLAY)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${MANLESS_ARM64_OVERLAY})
  set(ENV{PKG_CONFIG_PATH}
    "${MANLESS_ARM64_OVERLAY}/usr/lib/aarch64-linux-gnu/pkgconfig:${MANLESS_ARM64_OVERLAY}/usr/share/pkgconfig")
endif()
# Programs run on the build machine; libraries and packages must be arm64 ones.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian's cross wrapper reads only the arm64 .pc files.
set(PKG_CONFIG_EXECUTABLE /usr/bin/aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for arm64")
