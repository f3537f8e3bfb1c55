# MARIVANE_SANITIZE builds every target with run-time checks: "address"
# (AddressSanitizer with leak detection and UndefinedBehaviorSanitizer,
# which stops at the first report) for `make sanitize`, "thread"
# (ThreadSanitizer) for `make tsan`. Empty: a plain build.
set(MARIVANE_SANITIZE "" CACHE STRING "Sanitizers for every target: empty, address or thread")
set_property(CACHE MARIVANE_SANITIZE PROPERTY STRINGS "" address thread)

if(MARIVANE_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # The instrumented code is optimised at -O1 rather than the build type's
  # -O2: with the address checks GCC's -O2 passes cost about half as much
  # compile time again, and the checks find the same faults at either level.
  add_compile_options($<$<CONFIG:RelWithDebInfo>:-O1>)
elseif(MARIVANE_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT MARIVANE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "MARIVANE_SANITIZE must be empty, address or thread, not ${MARIVANE_SANITIZE}")
endif()
