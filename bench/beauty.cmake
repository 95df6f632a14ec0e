# Zone beauty pass at 512 x 512 on the synthetic head: processor path, compute twin
# on CPU threads, and the skin smoothing alone.
kx2_bench(bench_beauty SOURCES ${CMAKE_CURRENT_LIST_DIR}/beauty_bench.cpp LIBS kx2_beauty kx2_model)
target_compile_definitions(bench_beauty PRIVATE KX2_BENCH_FIXTURE_DIR="${KX2_FIXTURE_DIR}")
add_dependencies(bench_beauty kx2_fixture_vez)
