# Runtime services: ONNX sessions, file lookup, reports, events, crash
# handler, watchdog.

# Tiny ONNX models with known answers.
set(KX2_RUNTIME_ONNX_STAMP ${KX2_FIXTURE_DIR}/runtime_onnx/.stamp)
add_custom_command(
  OUTPUT ${KX2_RUNTIME_ONNX_STAMP}
  COMMAND ${KX2_PYTHON} ${PROJECT_SOURCE_DIR}/tools/fixtures/make_tiny_onnx.py ${KX2_FIXTURE_DIR}/runtime_onnx
  COMMAND ${CMAKE_COMMAND} -E touch ${KX2_RUNTIME_ONNX_STAMP}
  DEPENDS ${PROJECT_SOURCE_DIR}/tools/fixtures/make_tiny_onnx.py
  COMMENT "Writing tiny ONNX models for the runtime tests")
add_custom_target(kx2_runtime_onnx_fixtures DEPENDS ${KX2_RUNTIME_ONNX_STAMP})

# The runtime library beside the test executables, as it sits beside the plug-in.
set(KX2_RUNTIME_ORT_BESIDE "")
if(KX2_ORT_LIB AND EXISTS ${KX2_ORT_LIB})
  file(CREATE_LINK ${KX2_ORT_LIB} ${CMAKE_CURRENT_BINARY_DIR}/libonnxruntime.so SYMBOLIC)
  set(KX2_RUNTIME_ORT_BESIDE ${CMAKE_CURRENT_BINARY_DIR}/libonnxruntime.so)
endif()

# Stand-in runtime libraries for the binding failures.
add_library(kx2_fake_ort MODULE ${CMAKE_CURRENT_SOURCE_DIR}/runtime_fake_ort.c)
add_library(kx2_fake_ort_nosym MODULE ${CMAKE_CURRENT_SOURCE_DIR}/runtime_fake_ort_nosym.c)
set_target_properties(kx2_fake_ort kx2_fake_ort_nosym PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fake_ort C_VISIBILITY_PRESET default)

kx2_gtest(test_runtime_onnx LABEL framework
  SOURCES runtime_onnx_test.cpp runtime_onnx_binding_test.cpp runtime_half_test.cpp
  LIBS hostweave_runtime)
target_compile_definitions(test_runtime_onnx PRIVATE
  KX2_TEST_ORT_BESIDE="${KX2_RUNTIME_ORT_BESIDE}"
  KX2_TEST_FAKE_ORT="$<TARGET_FILE:kx2_fake_ort>"
  KX2_TEST_FAKE_ORT_NOSYM="$<TARGET_FILE:kx2_fake_ort_nosym>")
add_dependencies(test_runtime_onnx kx2_runtime_onnx_fixtures kx2_fake_ort kx2_fake_ort_nosym)


kx2_gtest(test_runtime_services LABEL framework
  SOURCES runtime_lookup_test.cpp runtime_error_report_test.cpp runtime_watchdog_test.cpp
  LIBS hostweave_runtime)

kx2_gtest(test_runtime_watchdog_stop LABEL framework
  SOURCES runtime_watchdog_stop_test.cpp
  LIBS hostweave_runtime)

kx2_gtest(test_runtime_process_objects LABEL framework
  SOURCES runtime_process_objects_test.cpp
  LIBS hostweave_runtime hostweave_filters)

kx2_gtest(test_runtime_events LABEL framework
  SOURCES runtime_events_test.cpp runtime_upload_test.cpp runtime_test_http.cpp
  LIBS hostweave_runtime)

kx2_gtest(test_runtime_crash LABEL framework
  SOURCES runtime_crash_test.cpp
  LIBS hostweave_runtime)
if(KX2_SANITIZE STREQUAL "address")
  # These children fault on purpose to exercise our own fatal-signal handler;
  # the sanitizer leaves those signals to it (and to the default action).
  set_property(TEST test_runtime_crash APPEND PROPERTY ENVIRONMENT_MODIFICATION
    "ASAN_OPTIONS=string_append::handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0")
endif()
