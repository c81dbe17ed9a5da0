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

# kivoro_refuse_usage(NAME <target>...): fails the configure step when NAME's
# sources would compile with the usage requirements (include paths,
# definitions) of any of the targets given, reached through any chain of
# public links. Private links of static libraries ($<LINK_ONLY:...>) only
# add to the final link and are not followed. Checked once every target is
# defined; the build then compiles NAME without their include paths.
function(kivoro_refuse_usage NAME)
  set_property(TARGET ${NAME} PROPERTY KIVORO_REFUSED_USAGE ${ARGN})
  # A deferred call reads its arguments when it runs: write the name in now.
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL kivoro_check_refused_usage [[${NAME}]])")
endfunction()

function(kivoro_check_refused_usage NAME)
  get_target_property(refused ${NAME} KIVORO_REFUSED_USAGE)
  foreach(r ${refused})
    set(real)
    if(TARGET ${r})
      get_target_property(real ${r} ALIASED_TARGET)
    endif()
    if(real)
      set(name_of_${real} ${r})
    else()
      set(name_of_${r} ${r})
    endif()
  endforeach()
  get_target_property(pending ${NAME} LINK_LIBRARIES)
  foreach(dep ${pending})
    set(via_${dep} "${NAME} -> ${dep}")
  endforeach()
  set(seen)
  while(pending)
    list(POP_FRONT pending dep)
    if(dep MATCHES "^\\$<LINK_ONLY:" OR NOT TARGET ${dep} OR dep IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${dep})
    get_target_property(real ${dep} ALIASED_TARGET)
    if(NOT real)
      set(real ${dep})
    endif()
    if(DEFINED name_of_${real})
      message(FATAL_ERROR "${NAME} compiles with ${name_of_${real}}, which it must never use: ${via_${dep}}; "
                          "link it privately where only an implementation needs it")
    endif()
    get_target_property(next ${dep} INTERFACE_LINK_LIBRARIES)
    foreach(n ${next})
      if(NOT DEFINED via_${n})
        set(via_${n} "${via_${dep}} -> ${n}")
      endif()
      list(APPEND pending ${n})
    endforeach()
  endwhile()
endfunction()
