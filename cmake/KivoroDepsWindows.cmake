# The Windows build's third-party libraries, from the prefix that
# scripts/build-windows-deps cross-builds: the same imported target names the
# Linux build gets from Debian's packages. All static except libepoxy (a DLL).
set(P ${KIVORO_WINDOWS_PREFIX})
file(REMOVE ${CMAKE_BINARY_DIR}/posix-only-tests.txt)
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED CONFIG)
find_package(nlohmann_json 3 REQUIRED)
find_package(spdlog REQUIRED)
find_package(SDL2 REQUIRED CONFIG)
find_package(ICU REQUIRED COMPONENTS uc i18n data)

set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt)
set_property(TARGET ICU::uc APPEND PROPERTY INTERFACE_LINK_LIBRARIES ICU::data)
set_property(TARGET ICU::uc APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS U_STATIC_IMPLEMENTATION)
set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
if(NOT TARGET SDL2::SDL2)
  add_library(SDL2::SDL2 INTERFACE IMPORTED)
  set_property(TARGET SDL2::SDL2 PROPERTY INTERFACE_LINK_LIBRARIES SDL2::SDL2-static)
endif()
# Our programs have their own entry points (main, whose arguments the process
# layer reads wide from the command line): SDL must not rename main.
get_target_property(kivoro_sdl2 SDL2::SDL2 ALIASED_TARGET)
if(NOT kivoro_sdl2)
  set(kivoro_sdl2 SDL2::SDL2)
endif()
set_property(TARGET ${kivoro_sdl2} APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS SDL_MAIN_HANDLED)

# kivoro_prefix_library(TARGET LIBRARY [DEFINITIONS...] LINK ...)
function(kivoro_prefix_library target file)
  cmake_parse_arguments(K "" "" "DEFINES;LINK;INCLUDES" ${ARGN})
  add_library(${target} UNKNOWN IMPORTED)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${P}/lib/${file}
    INTERFACE_INCLUDE_DIRECTORIES "${P}/include;${K_INCLUDES}"
    INTERFACE_COMPILE_DEFINITIONS "${K_DEFINES}"
    INTERFACE_LINK_LIBRARIES "${K_LINK}")
endfunction()
kivoro_prefix_library(PkgConfig::LZ4 liblz4.a)
# libssh's constructor sets the library up at every start: its crypto, and
# WSAStartup, which loads ws2_32.dll. The build links a copy without it, and
# kivoro-lib-ssh runs the same set-up before the first session instead
# (platform/ondemand), as the Linux build's libssh is set up when it is opened
# at its first call.
set(kivoro_libssh ${CMAKE_BINARY_DIR}/deps/libssh.a)
if(NOT EXISTS ${kivoro_libssh} OR ${P}/lib/libssh.a IS_NEWER_THAN ${kivoro_libssh})
  set(kivoro_work ${CMAKE_BINARY_DIR}/deps/libssh-init)
  file(REMOVE_RECURSE ${kivoro_work})
  file(MAKE_DIRECTORY ${kivoro_work})
  file(COPY_FILE ${P}/lib/libssh.a ${kivoro_work}/libssh.a)
  foreach(kivoro_step "${CMAKE_AR};x;libssh.a;init.c.obj" "${CMAKE_OBJCOPY};--remove-section=.ctors;init.c.obj"
                      "${CMAKE_AR};rs;libssh.a;init.c.obj")
    execute_process(COMMAND ${kivoro_step} WORKING_DIRECTORY ${kivoro_work} RESULT_VARIABLE kivoro_failed)
    if(kivoro_failed)
      message(FATAL_ERROR "Could not take the constructor out of ${P}/lib/libssh.a")
    endif()
  endforeach()
  file(RENAME ${kivoro_work}/libssh.a ${kivoro_libssh})
  file(REMOVE_RECURSE ${kivoro_work})
endif()
kivoro_prefix_library(PkgConfig::LIBSSH libssh.a DEFINES LIBSSH_STATIC=1
  LINK OpenSSL::Crypto ZLIB::ZLIB ws2_32 iphlpapi)
set_property(TARGET PkgConfig::LIBSSH PROPERTY IMPORTED_LOCATION ${kivoro_libssh})
kivoro_prefix_library(PkgConfig::EPOXY libepoxy.dll.a LINK opengl32)
kivoro_prefix_library(PkgConfig::IMGUI libimgui.a INCLUDES ${P}/include/imgui)
# Windows has no EGL: the GL context comes from a window (WGL: SDL's for the
# program, a plain hidden Win32 window's for the tests).
add_library(PkgConfig::EGL INTERFACE IMPORTED)
set(KIVORO_EPOXY_DLL ${P}/bin/libepoxy-0.dll)

if(KIVORO_BUILD_TESTS)
  find_package(GTest REQUIRED CONFIG)
  # Test programs start at wmain (-municode): GoogleTest's own main() is
  # replaced by ours, which hands it the UTF-8 arguments.
  add_library(kivoro-gtest-wmain STATIC ${CMAKE_SOURCE_DIR}/platform/cross/gtest_wmain.cpp)
  target_link_libraries(kivoro-gtest-wmain PUBLIC GTest::gtest PRIVATE kivoro-text)
  target_link_options(kivoro-gtest-wmain INTERFACE -municode)
  # (GoogleTest's main() stays in its archive: nothing refers to it.)
  set_property(TARGET GTest::gtest_main APPEND PROPERTY INTERFACE_LINK_LIBRARIES kivoro-gtest-wmain)
endif()
set(KIVORO_BUILD_BENCH OFF)

set(KIVORO_IMGUI_BACKENDS_DIR ${P}/share/imgui/backends)
add_library(kivoro-imgui-backends STATIC
  ${KIVORO_IMGUI_BACKENDS_DIR}/imgui_impl_sdl.cpp
  ${KIVORO_IMGUI_BACKENDS_DIR}/imgui_impl_opengl3.cpp)
target_include_directories(kivoro-imgui-backends SYSTEM PUBLIC ${P}/include/imgui ${P}/include/imgui/backends)
target_link_libraries(kivoro-imgui-backends PUBLIC PkgConfig::IMGUI SDL2::SDL2 PkgConfig::EPOXY)
target_compile_options(kivoro-imgui-backends PRIVATE -w)
file(COPY ${KIVORO_EPOXY_DLL} DESTINATION ${CMAKE_BINARY_DIR}/bin)

# stb (header-only image reading and writing): Debian's headers, arch-neutral,
# through a folder that holds them alone so no other host header is seen.
set(kivoro_stb_root ${CMAKE_BINARY_DIR}/include-stb)
file(MAKE_DIRECTORY ${kivoro_stb_root})
if(NOT EXISTS ${kivoro_stb_root}/stb)
  file(CREATE_LINK /usr/include/stb ${kivoro_stb_root}/stb SYMBOLIC)
endif()
include_directories(SYSTEM ${kivoro_stb_root})

# Every section of a program starts on a page boundary in its file, so that
# the loader can map the image where it would otherwise read it whole (Wine
# reads an image whose sections are packed at 512 bytes: tens of milliseconds
# of every start for the program's 48 MB).
add_link_options(-Wl,--file-alignment,0x1000)

# The DLLs the shipped programs load at their first call instead of at start
# (cmake/KivoroDelayLoad.cmake; scripts/windows-e2e.bash checks that none
# loads before the first frame): the network's (ws2_32; iphlpapi, which
# brings dnsapi and nsi) and the crypto's (crypt32, bcrypt). The rest stay
# normal imports, as the start calls them or a DLL it needs imports them:
# shell32 (the command line, known folders; it imports user32 and advapi32,
# so the launcher keeps those too), ole32 and oleaut32 (SDL's text input and
# msctf), winmm (SDL's timer resolution), setupapi (SDL's video set-up),
# version (user32).
include(${CMAKE_CURRENT_LIST_DIR}/KivoroDelayLoad.cmake)
cmake_language(DEFER CALL kivoro_delay_load calvorin-kivoro ws2_32 iphlpapi crypt32 bcrypt)
cmake_language(DEFER CALL kivoro_delay_load kivoro-launcher ws2_32 crypt32 bcrypt)
