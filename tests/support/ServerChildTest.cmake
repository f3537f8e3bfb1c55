# marivane_server_child_test(NAME name LABEL area SOURCES ...): a test of the
# control application's views and model in the test process against
# marivane-audio-server as a child process on its test clock, the plug-in
# bundle and simulated units (tests/shell/ServerChildShell.h). Nothing is
# added when the server or the plug-in bundle is not part of the build.
function(marivane_server_child_test)
  cmake_parse_arguments(T "" "NAME;LABEL" "SOURCES" ${ARGN})
  if(NOT TARGET marivane-audio-server OR NOT TARGET marivane_control_app OR NOT E2E_PLUGIN_DIR)
    return()
  endif()
  marivane_add_test(NAME ${T_NAME} LABEL ${T_LABEL}
    SOURCES ${T_SOURCES}
    LIBS marivane_control_app marivane_ui_testing Qt6::Widgets zelnar_model marivane_hal_socket marivane_hal
      marivane_dispatch marivane_cf
    ENV QT_QPA_PLATFORM=offscreen
    TIMEOUT 300)
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/tests/shell)
  target_compile_definitions(${T_NAME} PRIVATE
    SERVER_EXECUTABLE="$<TARGET_FILE:marivane-audio-server>"
    E2E_PLUGIN_DIR="${E2E_PLUGIN_DIR}"
    MARIVANE_TEST_MAIN_BUNDLE="${MARIVANE_CONTROL_BUNDLE}")
  marivane_test_runs(${T_NAME} marivane-audio-server ZelnarMarivaneIO2T marivane_artwork marivane_control_resources)
endfunction()
