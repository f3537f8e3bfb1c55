# The strips, the main-mix and aux blocks and the master strip.
# In the running application in this process: tests/app_in_process.

# The strips in this process on the audio server as a child process.
if(TARGET marivane-audio-server AND TARGET marivane_hal_socket AND E2E_PLUGIN_DIR)
  marivane_add_test(NAME mixer_strips_process_tests LABEL mixer
    SOURCES MixerStripsAcrossProcessesTest.cpp
    LIBS marivane_control_views marivane_ui_testing Qt6::Widgets zelnar_model marivane_hal_socket marivane_hal
      marivane_dispatch marivane_cf
    ENV QT_QPA_PLATFORM=offscreen
    TIMEOUT 300)
  target_include_directories(mixer_strips_process_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/server_process)
  target_compile_definitions(mixer_strips_process_tests PRIVATE
    MARIVANE_TEST_MAIN_BUNDLE="${MARIVANE_CONTROL_BUNDLE}"
    SERVER_EXECUTABLE="$<TARGET_FILE:marivane-audio-server>"
    E2E_PLUGIN_DIR="${E2E_PLUGIN_DIR}")
  add_dependencies(mixer_strips_process_tests marivane-audio-server ZelnarMarivaneIO2T marivane_artwork)
endif()
