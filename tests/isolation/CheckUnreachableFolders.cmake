# Fails when FOLDER exists: a test process reached the user-wide home or
# XDG folders its registration points at instead of using its own.
#   cmake -DFOLDER=... -P CheckUnreachableFolders.cmake
if(EXISTS "${FOLDER}")
  file(GLOB_RECURSE _found LIST_DIRECTORIES true "${FOLDER}/*")
  list(JOIN _found "\n  " _found)
  message(FATAL_ERROR "a test process used a user-wide default path; it made ${FOLDER}:\n  ${_found}")
endif()
