# Settings of the Windows cross build of the platform layer (included by
# platform/CMakeLists.txt when it is the top of the build): the house
# warnings, GoogleTest built from Debian's sources with the same compiler, a
# wide entry point for the test programs, and one ctest entry per program.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "" FORCE)
endif()
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)

set(KIVORO_CROSS_BUILD ON)
set(KIVORO_BUILD_TESTS ON)
set(KIVORO_WARNINGS -Wall -Wextra)
# What the layer is made of on Windows; the SketchUp stand-in needs packages
# that have no Windows build here.
set(KIVORO_CROSS_DIRS dataprotect os text files folders env process sockets filedialog)

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-municode>)

set(KIVORO_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
if(NOT EXISTS ${KIVORO_GTEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources are missing at ${KIVORO_GTEST_SOURCE} (Debian package googletest).")
endif()
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
add_subdirectory(${KIVORO_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

# Test programs start at wmain (the toolchain links with -municode).
add_library(kivoro-cross-gtest-main STATIC ${CMAKE_CURRENT_LIST_DIR}/gtest_wmain.cpp)
target_link_libraries(kivoro-cross-gtest-main PUBLIC gtest PRIVATE kivoro-text)
target_compile_options(kivoro-cross-gtest-main PRIVATE ${KIVORO_WARNINGS})
# GoogleTest's own main() is never reached: a -municode program starts at wmain.
target_link_libraries(gtest_main PUBLIC kivoro-cross-gtest-main)

enable_testing()
# One ctest entry per test program, run through the emulator (Wine).
function(gtest_discover_tests target)
  add_test(NAME ${target} COMMAND ${target})
  set_property(GLOBAL APPEND PROPERTY KIVORO_CROSS_TEST_PROGRAMS ${target})
endfunction()
