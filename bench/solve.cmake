# Frame and identity solver benchmarks (need the synthetic head fixture).
kx2_bench(bench_solve SOURCES ${CMAKE_CURRENT_LIST_DIR}/solve_bench.cpp LIBS kx2_solve kx2_model)
target_compile_definitions(bench_solve PRIVATE KX2_BENCH_FIXTURE_DIR="${KX2_FIXTURE_DIR}")
if(TARGET kx2_fixture_vez)
  add_dependencies(bench_solve kx2_fixture_vez)
endif()
