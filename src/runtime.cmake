set(HOSTWEAVE_RUNTIME_SOURCES
  onnx_api.cpp
  onnx_session.cpp
  half_float.cpp
  file_lookup.cpp
  error_report.cpp
  watchdog.cpp
  usage_events.cpp
  event_upload.cpp
  crash/crash_handler.cpp
)
# The half conversion loop is branch-free but only vectorises when the
# compiler may evaluate its float selects unconditionally; we never read the
# floating-point exception flags.
set_source_files_properties(half_float.cpp PROPERTIES COMPILE_OPTIONS -fno-trapping-math)
find_package(CURL REQUIRED)
kx2_lib_from_list(hostweave_runtime "${HOSTWEAVE_RUNTIME_SOURCES}" hostweave_core ${CMAKE_DL_LIBS} CURL::libcurl)
