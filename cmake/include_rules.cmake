# Who may include whom, checked by every build (each rule is a target of ALL): a source that
# breaks a rule fails the build with the file and the line. Each sample after SAMPLES is a line
# the rule must catch; with the tests on, a CTest checks that it does.
#   zelvo_include_rule(<name> <folder> <regex of a forbidden line> <the rule, in words>
#                      SAMPLES <line...>)
function(zelvo_include_rule name folder forbidden rule)
  cmake_parse_arguments(arg "" "" "SAMPLES" ${ARGN})
  set(check "${CMAKE_SOURCE_DIR}/cmake/check_includes.cmake")
  # Re-checked when a source of the folder changes; a file added to it re-runs the configuration.
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${folder}/*.cpp" "${folder}/*.hpp" "${folder}/*.h")
  set(stamp "${CMAKE_BINARY_DIR}/include_rules/${name}.checked")
  add_custom_command(OUTPUT "${stamp}"
    COMMAND "${CMAKE_COMMAND}" -D "FOLDER=${folder}" -D "FORBIDDEN=${forbidden}" -D "RULE=${rule}"
            -P "${check}"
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
                     -D "RULE=${rule}" -P "${check}")
    # The exit code alone would also pass on a broken check script; the report must name the file.
    set_tests_properties(${name}_catches_${index} PROPERTIES LABELS unit
                         PASS_REGULAR_EXPRESSION "breaks_the_rule.hpp: ")
  endforeach()
endfunction()

set(_zelvo_include "^ *# *include *[<\"](\\.\\./)*")
set(ZELVO_GUI_INCLUDE "${_zelvo_include}(gtk|gdk|glib|gio|gobject|webkit|libsoup|jsc|JavaScriptCore)")
set(ZELVO_CORE_INCLUDE "${_zelvo_include}(core/|asio)")
set(ZELVO_SHELL_INCLUDE "${_zelvo_include}shell/")
