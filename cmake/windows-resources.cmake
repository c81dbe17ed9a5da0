# The Windows programs' resources, compiled by MinGW's windres through
# CMake's RC language: the icon made at build time from the program's own
# 256 × 256 PNG (packaging/windows/make-icon.py), the version block from the
# project's version and the application manifest (per-monitor DPI,
# Windows 10/11, common controls 6, asInvoker).
enable_language(RC)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(KIVORO_ICON_SOURCE ${CMAKE_SOURCE_DIR}/kivoro-app/src/shell/assets/icon.png)
set(KIVORO_ICON_FILE ${CMAKE_BINARY_DIR}/resources/calvorin-kivoro.ico)
add_custom_command(OUTPUT ${KIVORO_ICON_FILE}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/packaging/windows/make-icon.py ${KIVORO_ICON_SOURCE} ${KIVORO_ICON_FILE}
  DEPENDS ${KIVORO_ICON_SOURCE} ${CMAKE_SOURCE_DIR}/packaging/windows/make-icon.py
  COMMENT "Making the Windows icon from icon.png"
  VERBATIM)
add_custom_target(kivoro-windows-icon DEPENDS ${KIVORO_ICON_FILE})

# kivoro_windows_resources(TARGET DESCRIPTION): TARGET's icon, version block and manifest.
function(kivoro_windows_resources target description)
  set(dir ${CMAKE_BINARY_DIR}/resources/${target})
  set(KIVORO_RC_NAME ${target})
  set(KIVORO_RC_FILE ${target}.exe)
  set(KIVORO_RC_DESCRIPTION ${description})
  set(KIVORO_RC_ICON ${KIVORO_ICON_FILE})
  set(KIVORO_RC_MANIFEST ${dir}/program.manifest)
  set(KIVORO_RC_VERSION4 ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0)
  set(KIVORO_RC_VERSION_COMMAS ${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/program.manifest.in ${KIVORO_RC_MANIFEST} @ONLY)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/program.rc.in ${dir}/program.rc @ONLY)
  set_source_files_properties(${dir}/program.rc PROPERTIES OBJECT_DEPENDS "${KIVORO_ICON_FILE};${KIVORO_RC_MANIFEST}")
  target_sources(${target} PRIVATE ${dir}/program.rc)
  add_dependencies(${target} kivoro-windows-icon)
endfunction()

kivoro_windows_resources(calvorin-kivoro "Calvorin Kivoro")
kivoro_windows_resources(kivoro-launcher "Calvorin Kivoro launcher")
