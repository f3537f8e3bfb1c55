# What `cmake --install` (make install) places under the prefix, and the
# manifest of it that the uninstaller's script removes again. Included
# after every component (the manifest rule must run after every other
# install rule). Everything that is the project's own lives in
# lib/marivane/ (shared libraries, the plug-in bundle, the application
# bundles) and share/marivane/ (the manifest); bin/ holds the programs or
# relative links to them, share/ the desktop's files.
#
# Files that depend on the prefix (the user unit, the uninstaller's
# launcher and script) are made when the install runs, for the prefix it
# is given (cmake --install --prefix).

set(MARIVANE_PRIVATE_LIBDIR lib/marivane)
set(_private_rpath "$ORIGIN/../lib/marivane")
# From <bundle>.app/Contents/<dir>/ (also a plug-in bundle) under
# lib/marivane/<apps|plugins>/ back to lib/marivane.
set(_bundle_rpath "$ORIGIN/../../../..")

# The platform's shared libraries (and the simulator's, which the server
# hosts).
foreach(_lib marivane_cf marivane_dispatch marivane_hal marivane_hal_socket marivane_iokit marivane_ui
    marivane_hid marivane_usb marivane_audiounit marivane_simulator)
  if(TARGET ${_lib})
    get_target_property(_type ${_lib} TYPE)
    if(_type STREQUAL "SHARED_LIBRARY")
      set_target_properties(${_lib} PROPERTIES INSTALL_RPATH "$ORIGIN")
      install(TARGETS ${_lib} LIBRARY DESTINATION ${MARIVANE_PRIVATE_LIBDIR})
    endif()
  endif()
endforeach()

# The programs. One built into a bundle under build/apps/ is installed as
# that bundle under lib/marivane/apps/ (so it finds its resources), with a
# relative link in bin/. Resources named in MARIVANE_INSTALL_LATER are left
# to their own rules.
set(_links ${CMAKE_BINARY_DIR}/install-links)
file(MAKE_DIRECTORY ${_links})
foreach(_exe marivane-audio-server marivane-control marivane-helper marivane-firmware-updater marivane-uninstaller)
  if(NOT TARGET ${_exe})
    continue()
  endif()
  get_target_property(_dir ${_exe} RUNTIME_OUTPUT_DIRECTORY)
  string(FIND "${_dir}" "${CMAKE_BINARY_DIR}/apps/" _at)
  if(NOT _at EQUAL 0)
    set_target_properties(${_exe} PROPERTIES INSTALL_RPATH "${_private_rpath}")
    install(TARGETS ${_exe} RUNTIME DESTINATION bin)
    continue()
  endif()
  string(LENGTH "${CMAKE_BINARY_DIR}/apps/" _length)
  string(SUBSTRING "${_dir}" ${_length} -1 _inside)  # <bundle>.app/Contents/Linux
  string(REGEX REPLACE "/.*$" "" _bundle "${_inside}")
  set(_bundle_dir ${CMAKE_BINARY_DIR}/apps/${_bundle})
  set(_dest ${MARIVANE_PRIVATE_LIBDIR}/apps/${_inside})
  set(_excludes PATTERN ${_exe} EXCLUDE)
  foreach(_later IN LISTS MARIVANE_INSTALL_LATER)
    list(APPEND _excludes PATTERN ${_later} EXCLUDE)
  endforeach()
  install(DIRECTORY ${_bundle_dir} DESTINATION ${MARIVANE_PRIVATE_LIBDIR}/apps USE_SOURCE_PERMISSIONS ${_excludes})
  set_target_properties(${_exe} PROPERTIES INSTALL_RPATH "${_bundle_rpath}")
  install(TARGETS ${_exe} RUNTIME DESTINATION ${_dest})
  file(CREATE_LINK ../${_dest}/${_exe} ${_links}/${_exe} SYMBOLIC)
  install(FILES ${_links}/${_exe} DESTINATION bin)
endforeach()

# The plug-in bundle, in the server's plug-in directory of an installed
# tree.
if(TARGET ZelnarMarivaneIO2T AND ZELNAR_PLUGIN_BUNDLE_DIR)
  install(DIRECTORY ${ZELNAR_PLUGIN_BUNDLE_DIR} DESTINATION ${MARIVANE_PRIVATE_LIBDIR}/plugins
    USE_SOURCE_PERMISSIONS PATTERN ZelnarMarivaneIO2T EXCLUDE)
  set_target_properties(ZelnarMarivaneIO2T PROPERTIES INSTALL_RPATH "${_bundle_rpath}")
  install(TARGETS ZelnarMarivaneIO2T
    LIBRARY DESTINATION ${MARIVANE_PRIVATE_LIBDIR}/plugins/ZelnarMarivaneIO2T.driver/Contents/Linux)
endif()

# The launchers' icons.
if(MARIVANE_ICON_DIR)
  install(DIRECTORY ${MARIVANE_ICON_DIR} DESTINATION share/icons)
endif()

# Files made for the prefix of the install: the audio server's user unit,
# the uninstaller's launcher and its script (the bundle's resource). Each
# install makes them in a folder of its own.
set(_prefixed "")
if(TARGET marivane-audio-server)
  list(APPEND _prefixed "${CMAKE_SOURCE_DIR}/server/linux/marivane-audio-server.service.in|lib/systemd/user|FILE")
endif()
if(TARGET marivane-uninstaller)
  list(APPEND _prefixed
    "${CMAKE_SOURCE_DIR}/UnInstaller/linux/marivane-uninstaller.desktop.in|share/applications|FILE"
    "${MARIVANE_UNINSTALL_SCRIPT_TEMPLATE}|${MARIVANE_PRIVATE_LIBDIR}/apps/MarivaneIOZeVAUninstaller.app/Contents/Resources|PROGRAM")
endif()
list(JOIN _prefixed "\" \"" _prefixed)
install(CODE "
  string(RANDOM LENGTH 12 _marivane_tag)
  set(_marivane_staging \"${CMAKE_BINARY_DIR}/install-staging/\${_marivane_tag}\")
  set(MARIVANE_INSTALL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  foreach(_marivane_entry \"${_prefixed}\")
    string(REPLACE \"|\" \";\" _marivane_entry \"\${_marivane_entry}\")
    list(GET _marivane_entry 0 _marivane_template)
    list(GET _marivane_entry 1 _marivane_destination)
    list(GET _marivane_entry 2 _marivane_type)
    get_filename_component(_marivane_name \"\${_marivane_template}\" NAME)
    string(REGEX REPLACE \"\\\\.in$\" \"\" _marivane_name \"\${_marivane_name}\")
    configure_file(\"\${_marivane_template}\" \"\${_marivane_staging}/\${_marivane_name}\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${_marivane_destination}\" TYPE \${_marivane_type}
      FILES \"\${_marivane_staging}/\${_marivane_name}\")
  endforeach()
  file(REMOVE_RECURSE \"\${_marivane_staging}\")
")

# Last: the manifest of every path the install placed (as
# install_manifest.txt lists them, without DESTDIR), itself included.
install(CODE "
  set(_marivane_manifest \"\${CMAKE_INSTALL_PREFIX}/share/marivane/install_manifest.txt\")
  set(_marivane_destdir \"\$ENV{DESTDIR}\")
  string(LENGTH \"\${_marivane_destdir}\" _marivane_destdir_length)
  set(_marivane_paths \"\${_marivane_manifest}\")
  foreach(_marivane_file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    if(_marivane_destdir_length GREATER 0)
      string(FIND \"\${_marivane_file}\" \"\${_marivane_destdir}\" _marivane_at)
      if(_marivane_at EQUAL 0)
        string(SUBSTRING \"\${_marivane_file}\" \${_marivane_destdir_length} -1 _marivane_file)
      endif()
    endif()
    list(APPEND _marivane_paths \"\${_marivane_file}\")
  endforeach()
  list(REMOVE_DUPLICATES _marivane_paths)
  list(SORT _marivane_paths)
  string(JOIN \"\\n\" _marivane_text \${_marivane_paths})
  file(WRITE \"\${_marivane_destdir}\${_marivane_manifest}\" \"\${_marivane_text}\\n\")
  message(STATUS \"Manifest: \${_marivane_destdir}\${_marivane_manifest}\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_marivane_destdir}\${_marivane_manifest}\")
")
