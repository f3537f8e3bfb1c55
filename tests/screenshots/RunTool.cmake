# Runs the screenshot tool once for the screenshot tests:
#   cmake -DTOOL=... -DDIR=... -P RunTool.cmake
# The pictures go to DIR/pictures, what the tool printed to DIR/printed.txt;
# DIR/done is written only when the tool ended well, so a test never reads
# the pictures of a run that failed half-way.
#
# The tool runs as a test process does: in folders of its own (a short
# root in the temporary folder, so socket paths below it stay short),
# removed when it ends.
file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${DIR}/pictures)
set(_base /tmp)
if(DEFINED ENV{TMPDIR} AND IS_DIRECTORY "$ENV{TMPDIR}")
  string(LENGTH "$ENV{TMPDIR}" _length)
  if(_length LESS_EQUAL 40)
    set(_base "$ENV{TMPDIR}")
  endif()
endif()
string(RANDOM LENGTH 8 _tag)
set(_root ${_base}/mvs-${_tag})
file(REMOVE_RECURSE ${_root})
foreach(_folder home home/Documents run config data state cache tmp)
  file(MAKE_DIRECTORY ${_root}/${_folder})
endforeach()
file(CHMOD ${_root} ${_root}/run DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
execute_process(COMMAND ${CMAKE_COMMAND} -E env
    --unset=DISPLAY --unset=WAYLAND_DISPLAY --unset=MARIVANE_AUDIO_SERVER_SOCKET
    --unset=MARIVANE_STATE_DIR --unset=MARIVANE_HID_BUS_DIR --unset=MARIVANE_EXTENSIONS_DIR
    --unset=MARIVANE_USB_BACKEND --unset=MARIVANE_HID_BACKEND
    QT_QPA_PLATFORM=offscreen
    HOME=${_root}/home XDG_RUNTIME_DIR=${_root}/run XDG_CONFIG_HOME=${_root}/config
    XDG_DATA_HOME=${_root}/data XDG_STATE_HOME=${_root}/state XDG_CACHE_HOME=${_root}/cache
    TMPDIR=${_root}/tmp
    DBUS_SESSION_BUS_ADDRESS=unix:path=${_root}/run/no-session-bus
    DBUS_SYSTEM_BUS_ADDRESS=unix:path=${_root}/run/no-system-bus
    ${TOOL} ${DIR}/pictures
  OUTPUT_FILE ${DIR}/printed.txt
  RESULT_VARIABLE status)
file(REMOVE_RECURSE ${_root})
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the screenshot tool ended with ${status}")
endif()
file(WRITE ${DIR}/done "")
