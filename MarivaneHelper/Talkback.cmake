# Talkback: the play-through engine and the talkback controller, a static
# library without any window-system dependency (marivane-helper links it;
# tests drive it in process).
if(TARGET marivane_audiounit AND TARGET zelnar_model AND NOT TARGET marivane_talkback)
  add_library(marivane_talkback STATIC
    ${CMAKE_CURRENT_LIST_DIR}/PlayThrough/AudioDevice.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PlayThrough/CAPlayThrough.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PlayThrough/CAPlayThroughController.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TalkbackController.cpp
  )
  target_include_directories(marivane_talkback PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/PlayThrough)
  target_link_libraries(marivane_talkback PUBLIC marivane_audiounit zelnar_model marivane_hal marivane_dispatch
    marivane_cf)
  marivane_warnings(marivane_talkback)
endif()
