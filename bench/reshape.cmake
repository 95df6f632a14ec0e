# Face reshape: field build and bicubic application at 1080p on the synthetic
# head, against a plain frame copy.
kx2_bench(bench_reshape SOURCES ${CMAKE_CURRENT_LIST_DIR}/reshape_bench.cpp LIBS kx2_reshape)
target_compile_definitions(bench_reshape PRIVATE KX2_BENCH_FIXTURE_DIR="${KX2_FIXTURE_DIR}")
add_dependencies(bench_reshape kx2_fixture_vez)
