# Sanitizer builds of the whole project (see scripts/sanitize.sh).
#   -DKX2_SANITIZE=address   AddressSanitizer (with LeakSanitizer) and
#                            UndefinedBehaviorSanitizer
#   -DKX2_SANITIZE=thread    ThreadSanitizer
# Every library, plug-in, tool and test is instrumented. The code is built at
# -O1 with frame pointers and line tables only: the reports keep whole stacks
# with file and line, and the build stays far cheaper than -O2 -g.
set(KX2_SANITIZE "" CACHE STRING "Sanitizer build: address (ASan + UBSan), thread (TSan) or empty")
set_property(CACHE KX2_SANITIZE PROPERTY STRINGS "" address thread)

if(KX2_SANITIZE)
  if(KX2_FUZZ)
    message(FATAL_ERROR "KX2_SANITIZE and KX2_FUZZ are separate builds; choose one")
  endif()
  if(KX2_SANITIZE STREQUAL "address")
    # The UBSan checks report and go on, so one run lists every finding; the
    # script fails the run when any was logged. float-cast-overflow is named
    # because GCC leaves it out of -fsanitize=undefined.
    set(kx2_san -fsanitize=address,undefined,float-cast-overflow)
  elseif(KX2_SANITIZE STREQUAL "thread")
    set(kx2_san -fsanitize=thread)
  else()
    message(FATAL_ERROR "KX2_SANITIZE must be address or thread, got '${KX2_SANITIZE}'")
  endif()
  set(kx2_san_debug -gline-tables-only)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(kx2_san_debug -g1)
  endif()
  add_compile_options(${kx2_san} -fno-omit-frame-pointer ${kx2_san_debug})
  add_link_options(${kx2_san})
  # The plug-ins give their process-wide objects back when the host unloads
  # them, so the tests' load-unload-load cycles unmap the binaries as hosts
  # do and LeakSanitizer sees whatever an unload would leave behind.
  foreach(cfg RELEASE RELWITHDEBINFO)
    set(CMAKE_C_FLAGS_${cfg} "-O1 -DNDEBUG")
    set(CMAKE_CXX_FLAGS_${cfg} "-O1 -DNDEBUG")
  endforeach()
  message(STATUS "Kadrix 2: ${KX2_SANITIZE} sanitizer build")
endif()
