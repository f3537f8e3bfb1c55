# The client API over the audio server's Unix socket and the socket's
# message format, shared by the server (server/) and its clients. Included
# from server/CMakeLists.txt.
if(TARGET marivane_hal AND NOT TARGET marivane_hal_socket)
  add_library(marivane_hal_socket SHARED
    ${CMAKE_CURRENT_LIST_DIR}/src/WireProtocol.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/SocketTransport.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/RemoteIOClient.cpp
  )
  target_link_libraries(marivane_hal_socket PUBLIC marivane_hal marivane_hal_headers marivane_cf marivane_dispatch
    Threads::Threads)
  marivane_warnings(marivane_hal_socket)
endif()
