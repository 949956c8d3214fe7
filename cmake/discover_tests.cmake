include(GoogleTest)

# Registers the GoogleTest cases of `target` with CTest, each under the labels given. The cases of
# the files listed after TSAN also carry the label `tsan`: the one place that says which suites
# the ThreadSanitizer build runs (scripts/sanitizers.sh runs that label).
#   zelvo_discover_tests(<target> LABELS <label...> [TSAN <file...>])
function(zelvo_discover_tests target)
  cmake_parse_arguments(arg "" "" "LABELS;TSAN" ${ARGN})
  set(suites "")
  foreach(file IN LISTS arg_TSAN)
    cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
    # A suite added to the file later re-runs the configuration, so it is labelled too.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
    file(STRINGS "${file}" lines REGEX "^TEST(_F|_P)?\\( *[A-Za-z0-9_]+")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^TEST(_F|_P)?\\( *([A-Za-z0-9_]+).*" "\\2" suite "${line}")
      list(APPEND suites "${suite}")
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES suites)

  # NO_PRETTY_VALUES: CTest names are gtest's own, which the suites' name generators make
  # readable, instead of the parameter's bytes.
  set(common DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 600)
  if(suites)
    set(patterns "")
    foreach(suite IN LISTS suites)
      list(APPEND patterns "${suite}.*" "*/${suite}.*")
    endforeach()
    list(JOIN patterns ":" filter)
    gtest_discover_tests(${target} ${common} TEST_FILTER "${filter}" TEST_LIST ${target}_tsan_cases)
    gtest_discover_tests(${target} ${common} TEST_FILTER "-${filter}" TEST_LIST ${target}_cases)
  else()
    gtest_discover_tests(${target} ${common} TEST_LIST ${target}_cases)
  endif()

  # gtest_discover_tests flattens a list-valued property, so the labels are set by a script that
  # CTest reads after the discovered cases, from the lists of names discovery leaves behind.
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
  file(WRITE "${script}" "\
foreach(name IN LISTS ${target}_cases)
  set_tests_properties(\"\${name}\" PROPERTIES LABELS \"${arg_LABELS}\")
endforeach()
foreach(name IN LISTS ${target}_tsan_cases)
  set_tests_properties(\"\${name}\" PROPERTIES LABELS \"${arg_LABELS};tsan\")
endforeach()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()
