# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (GCC, POSIX
# threads). Programs are linked statically and start at wmain,
# so they run on a bare Windows, or under Wine, with nothing beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KIVORO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KIVORO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KIVORO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KIVORO_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KIVORO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 interfaces (SetThreadDescription, PROC_THREAD_ATTRIBUTE_HANDLE_LIST).
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# The wide entry point (-municode) is asked for by the build, per program:
# the compiler checks link plain programs with main.

find_program(KIVORO_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(KIVORO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KIVORO_WINE})
endif()
