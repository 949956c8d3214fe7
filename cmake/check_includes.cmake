# Fails when a source under FOLDER holds a line matching FORBIDDEN: the build's guard of who may
# include whom (the shell never reaches into the core, the core never into GTK). With SHALLOW,
# only the folder's own files are read, not its subfolders'; EXCLUDE names a subfolder left out.
#   cmake -D FOLDER=<dir> -D FORBIDDEN=<regex> -D RULE=<text> [-D SHALLOW=ON] [-D EXCLUDE=<sub>]
#         -P check_includes.cmake
if(SHALLOW)
  file(GLOB sources "${FOLDER}/*.cpp" "${FOLDER}/*.hpp" "${FOLDER}/*.h")
else()
  file(GLOB_RECURSE sources "${FOLDER}/*.cpp" "${FOLDER}/*.hpp" "${FOLDER}/*.h")
endif()
set(found "")
if(EXCLUDE)
  list(FILTER sources EXCLUDE REGEX "^${FOLDER}/${EXCLUDE}/")
endif()
foreach(source IN LISTS sources)
  file(STRINGS "${source}" lines REGEX "${FORBIDDEN}")
  foreach(line IN LISTS lines)
    file(RELATIVE_PATH name "${FOLDER}" "${source}")
    string(APPEND found "\n  ${name}: ${line}")
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "${RULE}:${found}")
endif()
