# Runs the screenshot tool once for the screenshot tests:
#   cmake -DTOOL=... -DDIR=... -P RunTool.cmake
# The pictures go to DIR/pictures, what the tool printed to DIR/printed.txt;
# DIR/done is written only when the tool ended well, so a test never reads
# the pictures of a run that failed half-way.
file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${DIR}/pictures)
execute_process(COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen ${TOOL} ${DIR}/pictures
  OUTPUT_FILE ${DIR}/printed.txt
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the screenshot tool ended with ${status}")
endif()
file(WRITE ${DIR}/done "")
