# Cross build for Linux on arm64 with Debian's multiarch toolchain (crossbuild-essential-arm64).
# The :arm64 -dev packages install into the system's own multiarch folders
# (/usr/lib/aarch64-linux-gnu), so there is no root of the target's own: the library
# architecture picks those folders, and the target's pkg-config (pkg-config:arm64) reads their
# .pc files. Programs built for the tests run under qemu-user; the ones the tests start
# themselves need the binfmt_misc entry for aarch64 (scripts/arm64.sh sets it up).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "The target's pkg-config")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
