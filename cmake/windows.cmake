# The whole program for 64-bit Windows: the MinGW-w64 toolchain and the
# prefix of libraries scripts/build-windows-deps cross-builds (passed as
# KIVORO_WINDOWS_PREFIX, or in the environment variable of that name).
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)

if(NOT KIVORO_WINDOWS_PREFIX AND DEFINED ENV{KIVORO_WINDOWS_PREFIX})
  set(KIVORO_WINDOWS_PREFIX $ENV{KIVORO_WINDOWS_PREFIX})
endif()
if(NOT KIVORO_WINDOWS_PREFIX OR NOT EXISTS ${KIVORO_WINDOWS_PREFIX}/.complete)
  message(FATAL_ERROR "No Windows library prefix (KIVORO_WINDOWS_PREFIX); scripts/build-windows-deps makes one.")
endif()
set(ENV{KIVORO_WINDOWS_PREFIX} ${KIVORO_WINDOWS_PREFIX})
# The prefix first, so Debian's own MinGW DLL import libraries (zlib1.dll) are
# never taken in place of the static ones.
set(CMAKE_FIND_ROOT_PATH ${KIVORO_WINDOWS_PREFIX} /usr/${KIVORO_MINGW_TRIPLE})
set(CMAKE_PREFIX_PATH ${KIVORO_WINDOWS_PREFIX})
set(ZLIB_USE_STATIC_LIBS ON)
set(OPENSSL_USE_STATIC_LIBS ON)
set(OPENSSL_ROOT_DIR ${KIVORO_WINDOWS_PREFIX})
set(ENV{PKG_CONFIG_LIBDIR} ${KIVORO_WINDOWS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
