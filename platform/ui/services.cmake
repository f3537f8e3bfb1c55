# The window system's application services that need no views: user
# defaults, notifications, the workspace, files, the XML parser, process
# facts and the single-instance lock and socket. Included by this folder's
# CMakeLists.txt, which builds them into marivane_ui.
find_package(EXPAT REQUIRED)

set(MARIVANE_UI_SERVICES_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/src/services/Bundle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/services/Files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/services/Notifications.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/services/ProcessInfo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/services/SavedFrame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/services/SingleInstance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/services/Support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/services/UserDefaults.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/services/Workspace.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/services/XMLParser.cpp
)

# What the services build against: the property-list values, the main
# queue, the user's runtime folder (hal) and the system's bundle
# identifiers (generic/).
if(NOT TARGET marivane_ui_services_deps)
  add_library(marivane_ui_services_deps INTERFACE)
  target_include_directories(marivane_ui_services_deps INTERFACE ${CMAKE_SOURCE_DIR}/generic)
  target_link_libraries(marivane_ui_services_deps INTERFACE EXPAT::EXPAT marivane_cf marivane_dispatch marivane_hal)
endif()
set(MARIVANE_UI_SERVICES_LIBS marivane_ui_services_deps)
