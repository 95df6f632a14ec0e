# Zerirora: the dense tracker runner against the stand-in networks' own run
# time at the pipeline's 384-texel tiles of a 1024 atlas, and the fold
# renderer's per-frame offsets against a copy of the offsets.
kx2_bench(bench_zerirora SOURCES ${CMAKE_CURRENT_LIST_DIR}/zerirora_bench.cpp LIBS kx2_zerirora hostweave)
set(KX2_BENCH_ORT "")
if(KX2_ORT_LIB AND EXISTS ${KX2_ORT_LIB})
  set(KX2_BENCH_ORT ${KX2_ORT_LIB})
endif()
target_compile_definitions(bench_zerirora PRIVATE KX2_BENCH_ORT_LIB="${KX2_BENCH_ORT}"
  KX2_BENCH_FIXTURE_DIR="${KX2_FIXTURE_DIR}")
add_dependencies(bench_zerirora kx2_fixture_alltracker)
