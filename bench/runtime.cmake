# Runtime services: session overhead against a bare runtime call, half conversion.
if(NOT TARGET kx2_runtime_onnx_fixtures)
  set(KX2_RUNTIME_ONNX_STAMP ${KX2_FIXTURE_DIR}/runtime_onnx/.stamp)
  add_custom_command(
    OUTPUT ${KX2_RUNTIME_ONNX_STAMP}
    COMMAND ${KX2_PYTHON} ${PROJECT_SOURCE_DIR}/tools/fixtures/make_tiny_onnx.py ${KX2_FIXTURE_DIR}/runtime_onnx
    COMMAND ${CMAKE_COMMAND} -E touch ${KX2_RUNTIME_ONNX_STAMP}
    DEPENDS ${PROJECT_SOURCE_DIR}/tools/fixtures/make_tiny_onnx.py
    COMMENT "Writing tiny ONNX models for the runtime benchmarks")
  add_custom_target(kx2_runtime_onnx_fixtures DEPENDS ${KX2_RUNTIME_ONNX_STAMP})
endif()

kx2_bench(bench_runtime SOURCES runtime_bench.cpp LIBS hostweave_runtime)
target_compile_definitions(bench_runtime PRIVATE
  KX2_BENCH_MODEL_DIR="${KX2_FIXTURE_DIR}/runtime_onnx"
  KX2_BENCH_ORT_LIB="${KX2_ORT_LIB}")
add_dependencies(bench_runtime kx2_runtime_onnx_fixtures)
