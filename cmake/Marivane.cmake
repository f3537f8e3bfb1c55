# Shared build settings and helpers.

set(MARIVANE_WARNINGS -Wall -Wextra -Wpedantic -Wno-unused-parameter
    -Wno-missing-field-initializers)

# marivane_warnings(target): the project's warning set on one target.
function(marivane_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${MARIVANE_WARNINGS}>)
endfunction()

# marivane_collect_targets(dir out): every target defined in dir and the
# directories below it.
function(marivane_collect_targets dir out)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_sub ${_subdirs})
    marivane_collect_targets(${_sub} _below)
    list(APPEND _targets ${_below})
  endforeach()
  set(${out} ${_targets} PARENT_SCOPE)
endfunction()

# marivane_target_group(name dir): a target that builds every target of dir
# (a folder added EXCLUDE_FROM_ALL, such as the tests).
function(marivane_target_group name dir)
  marivane_collect_targets(${dir} _targets)
  add_custom_target(${name})
  if(_targets)
    add_dependencies(${name} ${_targets})
  endif()
endfunction()

# marivane_add_test_executable(NAME name SOURCES ... LIBS ...): a GoogleTest
# executable whose tests are registered separately (marivane_add_test_area).
function(marivane_add_test_executable)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  # The test main (tests/support/TestMain.cpp) gives every test process
  # folders of its own before any other code runs.
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} marivane_test_main GTest::gtest GTest::gmock Threads::Threads)
  marivane_warnings(${T_NAME})
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # A test executable is not a position-independent one: CTest starts one
  # process per test, and a position-independent executable of this size
  # spends much of its start applying relocations (most of all under the
  # address sanitizer, whose descriptors of every global each need one).
  target_link_options(${T_NAME} PRIVATE -no-pie)
endfunction()

# marivane_test_runs(test target...): the programs, plug-ins, fixtures and
# bundle files a test executable starts, loads or reads when it runs. They
# are built with the tests (each test gets a <test>_runs target, which the
# marivane_tests group builds), but unlike a plain target dependency they do
# not hold back the test's own compiles: those start as soon as the
# libraries they include headers of allow, not after every program linked.
function(marivane_test_runs test)
  if(NOT TARGET ${test}_runs)
    add_custom_target(${test}_runs)
  endif()
  add_dependencies(${test}_runs ${ARGN})
endfunction()

# The COST property CTest orders a run by: where a test executable's tests
# take long (MARIVANE_TEST_COSTS, name=seconds), they start first, so a long
# test never starts last and ends the run alone. Without a cost a test keeps
# its place in the file (after a run CTest orders by the times it measured).
function(_marivane_test_cost exe out)
  set(_cost "")
  foreach(_entry ${MARIVANE_TEST_COSTS})
    if(_entry MATCHES "^${exe}=([0-9]+)$")
      set(_cost COST ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${out} ${_cost} PARENT_SCOPE)
endfunction()

# What every test is registered with: the user's home and XDG folders
# point at MARIVANE_UNREACHABLE_USER_HOME, a folder that does not exist and
# that no test may create. The test main replaces them with the process's
# own before any code reads them; a test process that reached a user-wide
# default path all the same would create it, and the check registered in
# tests/isolation (the cleanup of the fixture every test requires) fails.
set(MARIVANE_UNREACHABLE_USER_HOME ${CMAKE_BINARY_DIR}/unreachable-user-home)
set(MARIVANE_TEST_ENV
  HOME=${MARIVANE_UNREACHABLE_USER_HOME}
  XDG_RUNTIME_DIR=${MARIVANE_UNREACHABLE_USER_HOME}/run
  XDG_CONFIG_HOME=${MARIVANE_UNREACHABLE_USER_HOME}/.config
  XDG_DATA_HOME=${MARIVANE_UNREACHABLE_USER_HOME}/.local/share
  XDG_STATE_HOME=${MARIVANE_UNREACHABLE_USER_HOME}/.local/state
  XDG_CACHE_HOME=${MARIVANE_UNREACHABLE_USER_HOME}/.cache)

# Properties that hold lists (the environment, the fixtures a test
# requires) do not pass through gtest_discover_tests, which splits every
# list into single words. They are set from a file CTest reads right after
# the discovered tests of one registration (its TEST_LIST), in full: the
# environment above first (the test's own ENV may name further variables),
# and the fixture whose cleanup checks the unreachable folder joined with
# any fixtures the test requires itself. Answers the other properties, and
# the file, which the caller adds after gtest_discover_tests.
function(_marivane_test_list_properties target env properties out out_file)
  set(_fixtures user_folders_unreached)
  set(_rest)
  set(_take_fixtures FALSE)
  foreach(_item ${properties})
    if(_item STREQUAL "FIXTURES_REQUIRED")
      set(_take_fixtures TRUE)
    elseif(_take_fixtures)
      list(APPEND _fixtures ${_item})
      set(_take_fixtures FALSE)
    else()
      list(APPEND _rest ${_item})
    endif()
  endforeach()
  set(_env ${MARIVANE_TEST_ENV} ${env})
  get_property(_count GLOBAL PROPERTY MARIVANE_TEST_REGISTRATIONS)
  if(NOT _count)
    set(_count 0)
  endif()
  math(EXPR _count "${_count} + 1")
  set_property(GLOBAL PROPERTY MARIVANE_TEST_REGISTRATIONS ${_count})
  set(_file ${CMAKE_CURRENT_BINARY_DIR}/${target}-list-properties-${_count}.cmake)
  file(WRITE ${_file}
    "foreach(_test IN LISTS ${target}_TESTS)\n"
    "  set_tests_properties(\"\${_test}\" PROPERTIES\n"
    "    ENVIRONMENT [==[${_env}]==]\n"
    "    FIXTURES_REQUIRED [==[${_fixtures}]==])\n"
    "endforeach()\n"
    "unset(${target}_TESTS)\n")
  set(${out} ${_rest} PARENT_SCOPE)
  set(${out_file} ${_file} PARENT_SCOPE)
endfunction()

# marivane_add_test(NAME name LABEL area SOURCES ... LIBS ... [ENV k=v ...])
# One GoogleTest executable; every test in it carries the CTest label.
function(marivane_add_test)
  cmake_parse_arguments(T "" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  if(NOT T_LABEL)
    message(FATAL_ERROR "marivane_add_test(${T_NAME}) needs a LABEL")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  marivane_add_test_executable(NAME ${T_NAME} SOURCES ${T_SOURCES} LIBS ${T_LIBS})
  _marivane_test_cost(${T_NAME} _cost)
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ${_cost}
    DISCOVERY_TIMEOUT 60)
  _marivane_test_list_properties(${T_NAME} "${T_ENV}" "" _rest _file)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_file})
endfunction()

# marivane_add_test_area(TARGET exe LABEL area SOURCES ... [TIMEOUT s] [ENV k=v ...]
#                        [PROPERTIES name value ...])
# Adds the sources to a test executable shared by several areas and registers
# the tests they define (their suites, read from the sources) with the area's
# label and timeout (and any further test properties). CTest still runs
# every test in its own process. A source's change re-reads its suites.
function(marivane_add_test_area)
  cmake_parse_arguments(T "" "TARGET;LABEL;TIMEOUT" "SOURCES;ENV;PROPERTIES" ${ARGN})
  if(NOT T_LABEL)
    message(FATAL_ERROR "marivane_add_test_area(${T_TARGET}) needs a LABEL")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(_patterns)
  foreach(_src ${T_SOURCES})
    get_filename_component(_path ${_src} ABSOLUTE)
    target_sources(${T_TARGET} PRIVATE ${_path})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_path})
    file(READ ${_path} _text)
    string(REGEX MATCHALL "(^|[^A-Za-z0-9_])(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\([ \t\r\n]*[A-Za-z0-9_]+"
      _hits "${_text}")
    foreach(_hit ${_hits})
      string(REGEX REPLACE "^.*\\([ \t\r\n]*" "" _suite "${_hit}")
      # Plain and fixture suites, value-parameterised (Prefix/Suite) and typed (Suite/N).
      list(APPEND _patterns "${_suite}.*" "*/${_suite}.*" "${_suite}/*")
    endforeach()
  endforeach()
  if(NOT _patterns)
    message(FATAL_ERROR "marivane_add_test_area(${T_TARGET} ${T_LABEL}): no tests found in ${T_SOURCES}")
  endif()
  list(REMOVE_DUPLICATES _patterns)
  list(JOIN _patterns ":" _filter)
  _marivane_test_cost(${T_TARGET} _cost)
  _marivane_test_list_properties(${T_TARGET} "${T_ENV}" "${T_PROPERTIES}" _rest _file)
  gtest_discover_tests(${T_TARGET}
    TEST_FILTER "${_filter}"
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ${_cost} ${_rest}
    DISCOVERY_TIMEOUT 60)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_file})
endfunction()

# marivane_add_bench(NAME name SOURCES ... LIBS ...)
function(marivane_add_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  marivane_warnings(${B_NAME})
  set_target_properties(${B_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# marivane_add_fuzz(NAME name SOURCES ... LIBS ...) -- libFuzzer target.
function(marivane_add_fuzz)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT MARIVANE_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  set_target_properties(${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(fuzz_targets ${F_NAME})
endfunction()

# Qt's lower-case keywords (signals, slots, emit) are macros that would
# rewrite the project's own names, such as a unit's `signals`, wherever a
# Qt header comes first (the precompiled headers put it first everywhere):
# the project spells them Q_SIGNALS, Q_SLOTS and Q_EMIT.
add_compile_definitions(QT_NO_KEYWORDS)

# The interface maker's USB vendor ID (the remote-control unit's, the
# option card's bootloader's). A placeholder: a real unit needs the maker's
# own ID, given as -DMARIVANE_USB_VENDOR_ID=0x....
set(MARIVANE_USB_VENDOR_ID "0xFFFE" CACHE STRING "USB vendor ID of the interface's maker")
add_compile_definitions(MARIVANE_USB_VENDOR_ID=${MARIVANE_USB_VENDOR_ID})
