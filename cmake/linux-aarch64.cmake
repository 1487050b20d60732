# 64-bit ARM Linux, cross-built with GNU g++ and tested under qemu's user-mode
# emulator. The binary is static, so qemu runs it with no ARM64 libraries on
# the host:
#   cmake -S . -B build/linux-aarch64 --toolchain cmake/linux-aarch64.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Each run of qemu is a process of its own, with nothing left to stop after.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
