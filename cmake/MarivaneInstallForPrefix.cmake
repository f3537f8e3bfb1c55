# Files whose text names the installed tree (a desktop entry's Exec line)
# are made when the install runs, for the prefix it is given
# (cmake --install --prefix, make install PREFIX=...): in TEMPLATE, a
# file ending in .in, @MARIVANE_INSTALL_PREFIX@ becomes that prefix. The
# file, without its .in, goes to DESTINATION: below the prefix when
# relative, as it stands when absolute (both below DESTDIR when set).
include_guard(GLOBAL)

function(marivane_install_for_prefix template destination)
  get_filename_component(_name "${template}" NAME)
  string(REGEX REPLACE "\\.in$" "" _name "${_name}")
  if(IS_ABSOLUTE "${destination}")
    set(_destination "${destination}")
  else()
    set(_destination "\${CMAKE_INSTALL_PREFIX}/${destination}")
  endif()
  install(CODE "
    string(RANDOM LENGTH 12 _marivane_tag)
    set(_marivane_staging \"${CMAKE_BINARY_DIR}/install-staging/\${_marivane_tag}\")
    set(MARIVANE_INSTALL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${template}\" \"\${_marivane_staging}/${_name}\" @ONLY)
    file(INSTALL DESTINATION \"${_destination}\" TYPE FILE FILES \"\${_marivane_staging}/${_name}\")
    file(REMOVE_RECURSE \"\${_marivane_staging}\")
  ")
endfunction()
