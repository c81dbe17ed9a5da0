# Every third-party library the program uses, as imported targets, found once.
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/KivoroDepsWindows.cmake)
  return()
endif()
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(spdlog REQUIRED)
find_package(SDL2 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)

pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
pkg_check_modules(EPOXY REQUIRED IMPORTED_TARGET epoxy)
pkg_check_modules(EGL REQUIRED IMPORTED_TARGET egl)
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)

# Benchmarks share the tests' loopback-server fixtures and ui driver, which
# use GoogleTest's environment, so a tree with benchmarks needs it too.
if(KIVORO_BUILD_TESTS OR KIVORO_BUILD_BENCH)
  find_package(GTest REQUIRED)
endif()
if(KIVORO_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Dear ImGui's SDL2 and OpenGL3 back ends ship as sources with the package.
set(KIVORO_IMGUI_BACKENDS_DIR /usr/share/doc/libimgui-dev/examples/backends)
add_library(kivoro-imgui-backends STATIC
  ${KIVORO_IMGUI_BACKENDS_DIR}/imgui_impl_sdl.cpp
  ${KIVORO_IMGUI_BACKENDS_DIR}/imgui_impl_opengl3.cpp)
target_include_directories(kivoro-imgui-backends SYSTEM PUBLIC
  /usr/include/imgui /usr/include/imgui/backends)
target_link_libraries(kivoro-imgui-backends PUBLIC PkgConfig::IMGUI SDL2::SDL2 PkgConfig::EPOXY ${CMAKE_DL_LIBS})
target_compile_options(kivoro-imgui-backends PRIVATE -w)
# The OpenGL3 back end's loader indexes its table of entry points past the
# array it declares (by design, over a union); it is the package's code.
if(KIVORO_SANITIZE MATCHES "undefined")
  target_compile_options(kivoro-imgui-backends PRIVATE -fno-sanitize=undefined)
endif()
