# Who may include whom, checked by every build (each rule is a target of ALL): a source that
# breaks a rule fails the build with the file and the line. Each sample after SAMPLES is a line
# the rule must catch; with the tests on, a CTest checks that it does. SHALLOW checks the folder's
# own files only, not its subfolders'; EXCLUDE leaves one subfolder out.
#   zelvo_include_rule(<name> <folder> <regex of a forbidden line> <the rule, in words>
#                      [SHALLOW] [EXCLUDE <subfolder>] SAMPLES <line...>)
function(zelvo_include_rule name folder forbidden rule)
  cmake_parse_arguments(arg "SHALLOW" "EXCLUDE" "SAMPLES" ${ARGN})
  set(check "${CMAKE_SOURCE_DIR}/cmake/check_includes.cmake")
  # Re-checked when a source of the folder changes; a file added to it re-runs the configuration.
  if(arg_SHALLOW)
    file(GLOB sources CONFIGURE_DEPENDS "${folder}/*.cpp" "${folder}/*.hpp" "${folder}/*.h")
  else()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${folder}/*.cpp" "${folder}/*.hpp" "${folder}/*.h")
  endif()
  set(stamp "${CMAKE_BINARY_DIR}/include_rules/${name}.checked")
  add_custom_command(OUTPUT "${stamp}"
    COMMAND "${CMAKE_COMMAND}" -D "FOLDER=${folder}" -D "FORBIDDEN=${forbidden}" -D "RULE=${rule}"
            -D "SHALLOW=${arg_SHALLOW}" -D "EXCLUDE=${arg_EXCLUDE}" -P "${check}"
    COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
    DEPENDS ${sources} "${check}"
    COMMENT "Include rule: ${rule}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS "${stamp}")
  if(NOT ZELVO_BUILD_TESTS)
    return()
  endif()
  set(index 0)
  foreach(sample IN LISTS arg_SAMPLES)
    math(EXPR index "${index} + 1")
    set(fixture "${CMAKE_BINARY_DIR}/include_rules/${name}_${index}")
    file(WRITE "${fixture}/breaks_the_rule.hpp" "#pragma once\n\n${sample}\n")
    add_test(NAME ${name}_catches_${index}
             COMMAND "${CMAKE_COMMAND}" -D "FOLDER=${fixture}" -D "FORBIDDEN=${forbidden}"
                     -D "RULE=${rule}" -D "SHALLOW=${arg_SHALLOW}" -P "${check}")
    # The exit code alone would also pass on a broken check script; the report must name the file.
    set_tests_properties(${name}_catches_${index} PROPERTIES LABELS unit
                         PASS_REGULAR_EXPRESSION "breaks_the_rule.hpp: ")
  endforeach()
endfunction()

# The rooms of a folder, lowest first: a room includes its own files and those of the rooms before
# it, never a room after it, so no two rooms depend on each other. "." stands for the folder's own
# files, first if listed. The rooms after BELOW sit under every listed room and keep rules of
# their own. Every subfolder must be a room, so that a new one is placed in the order. Each rule's
# samples: an include of the next room up, and one of the top room by a relative path.
#   zelvo_room_order(<name> <folder> <include prefix, e.g. core/> ROOMS <room...> [BELOW <room...>])
function(zelvo_room_order name folder prefix)
  cmake_parse_arguments(arg "" "" "ROOMS;BELOW" ${ARGN})
  file(GLOB entries LIST_DIRECTORIES true RELATIVE "${folder}" CONFIGURE_DEPENDS "${folder}/*")
  foreach(entry IN LISTS entries)
    if(IS_DIRECTORY "${folder}/${entry}" AND NOT entry IN_LIST arg_ROOMS
       AND NOT entry IN_LIST arg_BELOW)
      message(FATAL_ERROR "${folder}/${entry}: a folder that is not in the order of the rooms")
    endif()
  endforeach()
  list(FIND arg_ROOMS "." own)
  if(own GREATER 0)
    message(FATAL_ERROR "${name}: the folder's own files (\".\") come first in the order")
  endif()
  list(LENGTH arg_ROOMS count)
  math(EXPR last "${count} - 1")
  list(GET arg_ROOMS ${last} top)
  foreach(index RANGE 0 ${last})
    if(index EQUAL last)
      break()
    endif()
    list(GET arg_ROOMS ${index} room)
    math(EXPR next "${index} + 1")
    list(SUBLIST arg_ROOMS ${next} -1 higher)
    list(GET higher 0 above)
    list(JOIN higher "/|" alternatives)
    if(room STREQUAL ".")
      set(room_folder "${folder}")
      set(rule_name "${name}_own_files_include_no_room_above")
      set(what "${prefix} (its own files)")
      set(shallow SHALLOW)
    else()
      set(room_folder "${folder}/${room}")
      set(rule_name "${name}_${room}_includes_no_room_above")
      set(what "${prefix}${room}/")
      set(shallow "")
    endif()
    list(JOIN higher ", " listed)
    zelvo_include_rule(${rule_name} "${room_folder}"
      "${_zelvo_include}(${prefix})?(${alternatives}/)"
      "${what}: no include of a room above it (${listed})" ${shallow}
      SAMPLES "#include \"${prefix}${above}/upward.hpp\"" "#include \"../${top}/upward.hpp\"")
  endforeach()
endfunction()

set(_zelvo_include "^ *# *include *[<\"](\\.\\./)*")
set(ZELVO_GUI_INCLUDE "${_zelvo_include}(gtk|gdk|glib|gio|gobject|webkit|libsoup|jsc|JavaScriptCore)")
set(ZELVO_CORE_INCLUDE "${_zelvo_include}(core/|asio)")
set(ZELVO_SHELL_INCLUDE "${_zelvo_include}shell/")
