# Windows programs that load some system DLLs at the first call of one of
# their functions instead of at start (delay-load, MinGW's
# __delayLoadHelper2).
#
#   kivoro_delay_load(TARGET DLL...)
#
# DLL is the name of a system import library (ws2_32, crypt32). The build
# makes lib<DLL>.a in <build>/delay-load/: the delay-load import library
# (dlltool --output-delaylib) of <DLL>.def beside it, which lists every
# function the system import library declares, plus that library's members
# that are not imports (ws2_32's in6addr_any, say). <build>/delay-load/<TARGET>/
# links to TARGET's ones alone and is searched first when TARGET links, so
# every reference to those DLLs (ours, the static libraries', the compiler
# driver's default -lshell32 and the like) takes the delayed form. A DLL that
# cannot be loaded, or lacks a function, ends the program through
# kivoro-ondemand's failure hook (kivoro/ondemand/ondemand.hpp). binutils'
# x86-64 thunk keeps only the integer argument registers across the loading:
# a DLL with functions taking floating-point arguments stays a normal import.
#
# Run as a script (cmake -P) it makes one library:
#   -DDLL=ws2_32 -DSYSTEM=<system lib> -DOUT=<lib> -DNM= -DAR= -DDLLTOOL=

if(CMAKE_SCRIPT_MODE_FILE)
  get_filename_component(work ${OUT}.work ABSOLUTE)
  file(REMOVE_RECURSE ${work})
  file(MAKE_DIRECTORY ${work}/members)
  execute_process(COMMAND ${NM} -A -g --defined-only ${SYSTEM} OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${NM} could not read ${SYSTEM}")
  endif()
  # Each line: "<archive>:<member>:<value> <type> <symbol>". An import
  # member defines "I" symbols (__imp_<name>, the head's and the tail's); a
  # function's also defines its thunk "T <name>", a datum's does not.
  string(REPLACE "\n" ";" lines "${symbols}")
  set(imported "")
  set(members "")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES ":([^:]+):[0-9a-f]* (.) (.+)$")
      continue()
    endif()
    list(APPEND members ${CMAKE_MATCH_1})
    if(CMAKE_MATCH_2 STREQUAL "I")
      set(import_member_${CMAKE_MATCH_1} 1)
      if(CMAKE_MATCH_3 MATCHES "^__imp_(.+)")
        list(APPEND imported ${CMAKE_MATCH_1})
      endif()
    elseif(CMAKE_MATCH_2 STREQUAL "T")
      set(function_${CMAKE_MATCH_3} 1)
    endif()
  endforeach()
  set(exports "")
  foreach(name IN LISTS imported)
    if(function_${name})
      string(APPEND exports "${name}\n")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES members)
  set(own "")
  foreach(member IN LISTS members)
    if(NOT import_member_${member})
      list(APPEND own ${member})
    endif()
  endforeach()
  get_filename_component(def ${OUT} DIRECTORY)
  set(def ${def}/${DLL}.def)
  file(WRITE ${def} "LIBRARY ${DLL}.dll\nEXPORTS\n${exports}")
  execute_process(COMMAND ${DLLTOOL} --def ${def} --dllname ${DLL}.dll --output-delaylib lib${DLL}.a
    WORKING_DIRECTORY ${work} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${DLLTOOL} could not make the delay-load library of ${DLL}")
  endif()
  if(own)
    execute_process(COMMAND ${AR} x ${SYSTEM} ${own} WORKING_DIRECTORY ${work}/members RESULT_VARIABLE failed)
    if(NOT failed)
      execute_process(COMMAND ${AR} rs ${work}/lib${DLL}.a ${own} WORKING_DIRECTORY ${work}/members RESULT_VARIABLE failed)
    endif()
    if(failed)
      message(FATAL_ERROR "${AR} could not add the members of ${SYSTEM} that are not imports")
    endif()
  endif()
  file(RENAME ${work}/lib${DLL}.a ${OUT})
  file(REMOVE_RECURSE ${work})
  return()
endif()

set(KIVORO_DELAY_LOAD_DIR ${CMAKE_BINARY_DIR}/delay-load)

function(kivoro_delay_load target)
  set(dir ${KIVORO_DELAY_LOAD_DIR}/${target})
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
  foreach(dll IN LISTS ARGN)
    set(lib ${KIVORO_DELAY_LOAD_DIR}/lib${dll}.a)
    if(NOT TARGET kivoro-delay-load-${dll})
      execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=lib${dll}.a OUTPUT_VARIABLE system
        OUTPUT_STRIP_TRAILING_WHITESPACE)
      get_filename_component(system "${system}" REALPATH)
      if(NOT IS_ABSOLUTE "${system}" OR NOT EXISTS "${system}")
        message(FATAL_ERROR "No system import library lib${dll}.a to delay ${dll}.dll with.")
      endif()
      add_custom_command(OUTPUT ${lib}
        COMMAND ${CMAKE_COMMAND} -DDLL=${dll} -DSYSTEM=${system} -DOUT=${lib} -DNM=${CMAKE_NM} -DAR=${CMAKE_AR}
          -DDLLTOOL=${CMAKE_DLLTOOL} -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
        DEPENDS ${system} ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
        COMMENT "Making the delay-load import library of ${dll}.dll"
        VERBATIM)
      add_custom_target(kivoro-delay-load-${dll} DEPENDS ${lib})
    endif()
    file(CREATE_LINK ${lib} ${dir}/lib${dll}.a SYMBOLIC)
    add_dependencies(${target} kivoro-delay-load-${dll})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${lib})
  endforeach()
  target_link_options(${target} PRIVATE -L${dir})
  target_link_libraries(${target} PRIVATE kivoro-ondemand)
endfunction()
