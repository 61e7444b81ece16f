# Cross build for ARM64 Linux with Debian's cross compiler (g++-aarch64-linux-gnu), whose target
# libraries live in /usr/aarch64-linux-gnu. Programs built for the target, the build's own tools
# and the tests alike, run under qemu-user (qemu-aarch64), given that folder as their root.
#   cmake -S . -B build/arm64 --toolchain cmake/aarch64-linux-gnu.cmake -DBUILD_IMAGE_PROGRAMS=OFF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu)
