# A test plug-in of the audio server, built as a bundle directory as the
# server loads it: the module in <DIR>/Contents/Linux/<target> and the
# information file INFO copied to <DIR>/Contents/Info.plist.
include_guard(GLOBAL)

function(marivane_test_plugin_bundle target)
  cmake_parse_arguments(ARG "" "DIR;INFO" "SOURCES;LIBS" ${ARGN})
  add_library(${target} MODULE ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  marivane_warnings(${target})
  set_target_properties(${target} PROPERTIES
    PREFIX "" SUFFIX ""
    CXX_VISIBILITY_PRESET hidden
    LIBRARY_OUTPUT_DIRECTORY ${ARG_DIR}/Contents/Linux
    BUILD_RPATH ${CMAKE_BINARY_DIR}/lib)
  configure_file(${ARG_INFO} ${ARG_DIR}/Contents/Info.plist COPYONLY)
endfunction()
