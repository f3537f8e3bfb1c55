# Precompiled headers shared between targets.
#
# The heavy, stable headers (the standard library, Qt, GoogleTest) are
# compiled once per kind of target and reused by every target of that kind:
# a precompiled header only serves a compile with the same code model
# (-fPIC for libraries, -fPIE for executables) and the same Qt macros, so
# there is one holder per combination. A header compiled with a Qt module's
# macro cannot serve a target without it (other macros may be added), so
# targets with Qt's widgets and targets with its drawing alone have holders
# of their own. marivane_precompile_all() runs once
# every target is defined and gives each C++ target of the project the
# holder that fits it; MARIVANE_PCH=OFF turns it off.

option(MARIVANE_PCH "Share precompiled headers of the standard library, Qt and GoogleTest between targets" ON)

set(MARIVANE_PCH_STD
  <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstdint> <cstdio> <cstdlib>
  <cstring> <deque> <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string>
  <string_view> <thread> <unordered_map> <utility> <variant> <vector>)
set(MARIVANE_PCH_QT_GUI <QGuiApplication> <QImage> <QPainter> <QMouseEvent> <QKeyEvent> <QTimer>)
set(MARIVANE_PCH_QT_WIDGETS ${MARIVANE_PCH_QT_GUI} <QApplication> <QWidget>)
set(MARIVANE_PCH_GTEST <gtest/gtest.h> <gmock/gmock.h>)

set(_marivane_pch_dir ${CMAKE_BINARY_DIR}/pch)

# One holder: an object library of one empty source whose precompiled
# header the others reuse.
function(_marivane_pch_holder name kind with_qt with_gtest)
  set(_src ${_marivane_pch_dir}/${name}.cpp)
  if(NOT EXISTS ${_src})
    file(WRITE ${_src} "// Holds a shared precompiled header.\n")
  endif()
  if(kind STREQUAL "executable")
    add_library(${name} OBJECT EXCLUDE_FROM_ALL ${_src})
    # Compiled as the executables' sources are.
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${name} PRIVATE -fPIE)
  else()
    add_library(${name} OBJECT EXCLUDE_FROM_ALL ${_src})
  endif()
  set(_headers ${MARIVANE_PCH_STD})
  if(with_qt STREQUAL "widgets")
    find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets)
    list(APPEND _headers ${MARIVANE_PCH_QT_WIDGETS})
    target_link_libraries(${name} PRIVATE Qt6::Widgets)
  elseif(with_qt STREQUAL "gui")
    find_package(Qt6 REQUIRED COMPONENTS Core Gui)
    list(APPEND _headers ${MARIVANE_PCH_QT_GUI})
    target_link_libraries(${name} PRIVATE Qt6::Gui)
  endif()
  if(with_gtest)
    list(APPEND _headers ${MARIVANE_PCH_GTEST})
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock Threads::Threads)
  endif()
  target_precompile_headers(${name} PRIVATE ${_headers})
  marivane_warnings(${name})
endfunction()

# Which of Qt's modules a target compiles against ("widgets", "gui" or
# "none"), from its own link libraries and, through them, every library's
# public ones.
function(_marivane_pch_uses_qt target out)
  set(_seen "")
  set(_todo ${target})
  set(_qt none)
  while(_todo)
    list(POP_FRONT _todo _t)
    if(_t IN_LIST _seen)
      continue()
    endif()
    list(APPEND _seen ${_t})
    if(_t STREQUAL target)
      get_target_property(_libs ${_t} LINK_LIBRARIES)
    else()
      get_target_property(_libs ${_t} INTERFACE_LINK_LIBRARIES)
    endif()
    if(NOT _libs)
      continue()
    endif()
    foreach(_l ${_libs})
      # $<LINK_ONLY:x> passes no compile requirements on.
      if(_l MATCHES "^\\$<LINK_ONLY:" OR _l MATCHES "^\\$<")
        continue()
      endif()
      if(_l STREQUAL "Qt6::Widgets")
        set(_qt widgets)
        break()
      elseif(_l STREQUAL "Qt6::Gui")
        set(_qt gui)
      endif()
      if(TARGET ${_l})
        get_target_property(_imported ${_l} IMPORTED)
        if(NOT _imported)
          list(APPEND _todo ${_l})
        endif()
      endif()
    endforeach()
    if(_qt STREQUAL "widgets")
      break()
    endif()
  endwhile()
  set(${out} ${_qt} PARENT_SCOPE)
endfunction()

function(_marivane_pch_uses_gtest target out)
  get_target_property(_libs ${target} LINK_LIBRARIES)
  set(_g OFF)
  if(_libs)
    foreach(_l ${_libs})
      if(_l MATCHES "^GTest::")
        set(_g ON)
      endif()
    endforeach()
  endif()
  set(${out} ${_g} PARENT_SCOPE)
endfunction()

# Gives every C++ target below the listed folders a shared precompiled
# header. A target opts out with the property MARIVANE_NO_PCH.
function(marivane_precompile_all)
  # The holders rely on GCC's rules for reusing a header (other macros and
  # optimisation levels may differ); the fuzz build (clang) compiles
  # without them.
  if(NOT MARIVANE_PCH OR MARIVANE_FUZZ OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  file(MAKE_DIRECTORY ${_marivane_pch_dir})
  set(_holders "")
  foreach(_dir ${ARGN})
    marivane_collect_targets(${_dir} _targets)
    foreach(_t ${_targets})
      get_target_property(_type ${_t} TYPE)
      if(NOT _type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
        continue()
      endif()
      get_target_property(_opt_out ${_t} MARIVANE_NO_PCH)
      if(_opt_out)
        continue()
      endif()
      # Only targets with C++ sources of their own, more than one of them
      # (a single source gains nothing from a shared header).
      get_target_property(_sources ${_t} SOURCES)
      set(_cxx 0)
      foreach(_s ${_sources})
        if(_s MATCHES "\\.(cpp|cc|cxx)$")
          math(EXPR _cxx "${_cxx} + 1")
        endif()
      endforeach()
      if(_cxx LESS 1)
        continue()
      endif()
      if(_type STREQUAL "EXECUTABLE")
        set(_kind executable)
      else()
        set(_kind library)
      endif()
      _marivane_pch_uses_qt(${_t} _qt)
      _marivane_pch_uses_gtest(${_t} _gtest)
      set(_holder marivane_pch_${_kind})
      if(NOT _qt STREQUAL "none")
        string(APPEND _holder _${_qt})
      endif()
      if(_gtest)
        string(APPEND _holder _gtest)
      endif()
      if(NOT _holder IN_LIST _holders)
        _marivane_pch_holder(${_holder} ${_kind} ${_qt} ${_gtest})
        list(APPEND _holders ${_holder})
      endif()
      target_precompile_headers(${_t} REUSE_FROM ${_holder})
      # A header the compiler cannot reuse is read as text again: say so.
      target_compile_options(${_t} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Winvalid-pch>)
    endforeach()
  endforeach()
endfunction()
