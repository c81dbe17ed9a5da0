# kivoro_library(NAME PKG <package dir> [LIB <folder>] [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...] [SERVICES ...])
#   A static library of every .cpp under <pkg>/src/<folder>/ (recursively).
#   Its public headers are <pkg>/include/kivoro/<package>/<folder>/, and that
#   folder is all it exposes: the build gives each library an include root of
#   its own (a link in the build tree), so a file that includes a header of a
#   library its target does not link fails to compile. Without LIB the whole
#   package is one library (kivoro-remote). DEPS are what its public headers
#   need (passed on to its users); PRIVATE_DEPS what only its sources and
#   tests use (GL, ImGui's backends, SDL where no public header names them).
#   Tests: every <pkg>/tests/<folder>/**/*_test.cpp goes into one GoogleTest
#   program NAME-tests, linked with PRIVATE_DEPS, TEST_DEPS and kivoro-testing, labelled
#   with NAME and each of SERVICES (gpu, sshd, https, x11) for ctest -L.
set(KIVORO_INCLUDE_ROOTS ${CMAKE_BINARY_DIR}/include-roots)

function(kivoro_include_root NAME PUBLIC_DIR SUBPATH)
  set(root ${KIVORO_INCLUDE_ROOTS}/${NAME})
  get_filename_component(parent ${root}/${SUBPATH} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT EXISTS ${root}/${SUBPATH})
    file(CREATE_LINK ${PUBLIC_DIR} ${root}/${SUBPATH} SYMBOLIC)
  endif()
  set(KIVORO_ROOT_${NAME} ${root} PARENT_SCOPE)
endfunction()

# kivoro_windows_test_sources(VAR): drops from the list in VAR the test
# sources whose fixtures are POSIX-only so far (fork/waitpid, mkdtemp,
# setenv, rlimits, POSIX sockets, or a testing header built on them); each
# one dropped is listed in build-windows/posix-only-tests.txt, which
# scripts/test-windows prints.
# One alternative a line, so that a fixture made portable leaves by its own line.
set(KIVORO_POSIX_ONLY_MARKS
  "#include <(unistd|pwd|spawn|poll|fcntl|dlfcn|signal)\\.h>"
  "#include <(sys|arpa|netinet)/"
  "kivoro/testing/e2e_host\\.hpp"
  "[^_a-z](setenv|unsetenv|mkdtemp|getppid)[ (]")
list(JOIN KIVORO_POSIX_ONLY_MARKS "|" KIVORO_POSIX_ONLY_PATTERN)
function(kivoro_windows_test_sources var)
  set(kept)
  foreach(f ${${var}})
    file(STRINGS ${f} hits REGEX "${KIVORO_POSIX_ONLY_PATTERN}" LIMIT_COUNT 1)
    if(hits)
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${f})
      file(APPEND ${CMAKE_BINARY_DIR}/posix-only-tests.txt "${rel}\n")
    else()
      list(APPEND kept ${f})
    endif()
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()

function(kivoro_library NAME)
  cmake_parse_arguments(K "" "PKG;LIB" "DEPS;PRIVATE_DEPS;TEST_DEPS;SERVICES" ${ARGN})
  get_filename_component(package ${K_PKG} NAME)
  string(REPLACE "kivoro-" "" package ${package})
  if(K_LIB)
    set(src_dir ${K_PKG}/src/${K_LIB})
    set(test_dir ${K_PKG}/tests/${K_LIB})
    set(sub kivoro/${package}/${K_LIB})
  else()
    set(src_dir ${K_PKG}/src)
    set(test_dir ${K_PKG}/tests)
    set(sub kivoro/${package})
  endif()
  file(MAKE_DIRECTORY ${K_PKG}/include/${sub})
  kivoro_include_root(${NAME} ${K_PKG}/include/${sub} ${sub})
  set(root ${KIVORO_ROOT_${NAME}})

  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${src_dir}/*.cpp)
  if(srcs)
    add_library(${NAME} STATIC ${srcs})
    target_include_directories(${NAME} PUBLIC ${root} PRIVATE ${src_dir})
    target_link_libraries(${NAME} PUBLIC ${K_DEPS} PRIVATE ${K_PRIVATE_DEPS})
    target_compile_options(${NAME} PRIVATE ${KIVORO_WARNINGS})
  else()
    add_library(${NAME} INTERFACE)
    target_include_directories(${NAME} INTERFACE ${root})
    target_link_libraries(${NAME} INTERFACE ${K_DEPS})
  endif()

  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${test_dir}/*_test.cpp)
  if(WIN32)
    kivoro_windows_test_sources(tests)
  endif()
  if(KIVORO_BUILD_TESTS AND tests)
    add_executable(${NAME}-tests ${tests})
    target_include_directories(${NAME}-tests PRIVATE ${test_dir} ${src_dir})
    target_link_libraries(${NAME}-tests PRIVATE ${NAME} ${K_PRIVATE_DEPS} ${K_TEST_DEPS} kivoro-testing
                          GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_options(${NAME}-tests PRIVATE ${KIVORO_WARNINGS})
    gtest_discover_tests(${NAME}-tests DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "KIVORO_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
                 ENVIRONMENT_MODIFICATION "KIVORO_BINARY_DIR=set:${CMAKE_BINARY_DIR}"
                 LABELS "${NAME};${K_SERVICES}")
  endif()
endfunction()
