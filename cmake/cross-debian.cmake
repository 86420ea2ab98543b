# Cross-building for another Debian architecture with its multiarch libraries, e.g.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/cross-debian.cmake -DTAPLINE_TARGET_TRIPLET=arm-linux-gnueabihf
# (scripts/cross.sh sets it up). The built tests run under qemu's user-mode emulator.
set(TAPLINE_TARGET_TRIPLET "" CACHE STRING "The target's GNU triplet: aarch64-linux-gnu, arm-linux-gnueabihf")
if(NOT TAPLINE_TARGET_TRIPLET)
  message(FATAL_ERROR "Set TAPLINE_TARGET_TRIPLET (aarch64-linux-gnu or arm-linux-gnueabihf)")
endif()
# try_compile reads the toolchain file again, in a project of its own: pass the triplet on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAPLINE_TARGET_TRIPLET)

set(CMAKE_SYSTEM_NAME Linux)
if(TAPLINE_TARGET_TRIPLET MATCHES "^aarch64")
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
  set(emulator qemu-aarch64-static)
elseif(TAPLINE_TARGET_TRIPLET MATCHES "^arm")
  set(CMAKE_SYSTEM_PROCESSOR arm)
  set(emulator qemu-arm-static)
else()
  message(FATAL_ERROR "No emulator known for ${TAPLINE_TARGET_TRIPLET}")
endif()

set(CMAKE_C_COMPILER ${TAPLINE_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TAPLINE_TARGET_TRIPLET}-g++)
# armhf: GCC notes each call whose argument passing changed in GCC 7.1, which only matters when
# linking with objects that older compilers built.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
# Runs the target's programs where CMake itself runs them (gtest's test discovery); the tests
# that start them as processes rely on binfmt_misc instead.
find_program(TAPLINE_EMULATOR ${emulator} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TAPLINE_EMULATOR})

# The target's libraries and their .pc files are installed beside the build machine's, in the
# multiarch folders; nothing of the build machine's own architecture may be taken for them.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${TAPLINE_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(CMAKE_LIBRARY_ARCHITECTURE ${TAPLINE_TARGET_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_ROOT_PATH /usr/${TAPLINE_TARGET_TRIPLET} /)
