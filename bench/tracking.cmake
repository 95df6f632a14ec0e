# Tracking: Hungarian assignment, one tracker update, and the whole pre-pass
# over the synthetic two-head clip with the stand-in networks on 8 and 2 CPUs.
kx2_bench(bench_tracking
  SOURCES tracking_hungarian_bench.cpp tracking_prepass_bench.cpp
  LIBS kx2_tracking kx2_inference hostweave)
target_compile_definitions(bench_tracking PRIVATE
  KX2_BENCH_FIXTURE_DIR="${KX2_FIXTURE_DIR}"
  KX2_BENCH_ORT_LIB="${KX2_ORT_LIB}")
add_dependencies(bench_tracking kx2_fixture_tracking_standin)
if(TARGET kx2_fixture_standin)
  add_dependencies(bench_tracking kx2_fixture_standin)
endif()
