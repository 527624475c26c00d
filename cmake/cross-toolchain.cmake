# Cross build for a Raspberry Pi's processor, against a Debian root of that
# architecture that holds the libraries' development files (scripts/cross.py
# makes one):
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/cross-toolchain.cmake \
#         -DKESTREL_ARCH=arm64|armhf -DKESTREL_SYSROOT=/path/to/root ...
# Programs built for the target run under qemu-user, given the root for its
# loader and libraries: CMake uses it to list the unit tests, and so can ctest.
set(CMAKE_SYSTEM_NAME Linux)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTREL_ARCH KESTREL_SYSROOT)

if(KESTREL_ARCH STREQUAL "arm64")
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
  set(KESTREL_TRIPLE aarch64-linux-gnu)
  set(KESTREL_QEMU qemu-aarch64-static)
elseif(KESTREL_ARCH STREQUAL "armhf")
  set(CMAKE_SYSTEM_PROCESSOR arm)
  set(KESTREL_TRIPLE arm-linux-gnueabihf)
  set(KESTREL_QEMU qemu-arm-static)
else()
  message(FATAL_ERROR "KESTREL_ARCH must be arm64 or armhf, not '${KESTREL_ARCH}'")
endif()
if(NOT IS_DIRECTORY "${KESTREL_SYSROOT}/usr/lib/${KESTREL_TRIPLE}")
  message(FATAL_ERROR "KESTREL_SYSROOT '${KESTREL_SYSROOT}' is no ${KESTREL_ARCH} root")
endif()

set(CMAKE_C_COMPILER ${KESTREL_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KESTREL_TRIPLE}-g++)
set(CMAKE_SYSROOT ${KESTREL_SYSROOT})
set(CMAKE_LIBRARY_ARCHITECTURE ${KESTREL_TRIPLE})
set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTREL_QEMU} -L ${KESTREL_SYSROOT})

# pkg-config reads the root's .pc files and prefixes their paths with it
set(ENV{PKG_CONFIG_LIBDIR} "${KESTREL_SYSROOT}/usr/lib/${KESTREL_TRIPLE}/pkgconfig:${KESTREL_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${KESTREL_SYSROOT}")
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian's cross compiler searches its own C and C++ libraries (the host
# release's glibc and libstdc++, from libc6-dev-<arch>-cross and
# libstdc++-<N>-dev-<arch>-cross) before the root's. A root of a newer release
# (trixie on a bookworm host: glibc 2.41 and GCC 14 against 2.36 and GCC 12)
# holds libraries that need the newer symbols (libsndfile fmod@GLIBC_2.38,
# GoogleTest __cxa_call_terminate@CXXABI_1.3.15), so the link takes the
# root's C library and its compiler's libstdc++ first. The headers stay the
# cross compiler's: code compiled against older headers runs on the newer
# libraries, which keep every older symbol.
file(GLOB KESTREL_ROOT_GCC_DIRS LIST_DIRECTORIES true "${KESTREL_SYSROOT}/usr/lib/gcc/${KESTREL_TRIPLE}/*")
list(SORT KESTREL_ROOT_GCC_DIRS COMPARE NATURAL ORDER DESCENDING)
set(KESTREL_ROOT_LINK_FLAGS "-L${KESTREL_SYSROOT}/usr/lib/${KESTREL_TRIPLE}")
if(KESTREL_ROOT_GCC_DIRS)
  list(GET KESTREL_ROOT_GCC_DIRS 0 KESTREL_ROOT_GCC_DIR)
  string(APPEND KESTREL_ROOT_LINK_FLAGS " -L${KESTREL_ROOT_GCC_DIR}")
endif()
string(APPEND KESTREL_ROOT_LINK_FLAGS " -Wl,-rpath-link,${KESTREL_SYSROOT}/usr/lib/${KESTREL_TRIPLE}")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "${KESTREL_ROOT_LINK_FLAGS}")
endforeach()
