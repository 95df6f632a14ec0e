# Analyze benchmarks: the whole run through kx2-ofxhost on the synthetic head
# clip (stages, peak resident size), and the frame sources beside their floors.
# scripts/bench_analyze.sh writes the clips and prints the tables.
kx2_bench(bench_analyze
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/analyze_run_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/analyze_log_stages.cpp)
target_compile_definitions(bench_analyze PRIVATE
  KX2_BENCH_OFXHOST="${CMAKE_BINARY_DIR}/bin/kx2-ofxhost" KX2_BENCH_BUNDLE="${CMAKE_BINARY_DIR}/Kadrix2.ofx.bundle"
  KX2_BENCH_FIXTURES="${KX2_FIXTURE_DIR}")
add_dependencies(bench_analyze kx2-ofxhost kadrix2_ofx_bundle kx2_fixture_standin kx2_fixture_vez)

kx2_bench(bench_analysis_io SOURCES ${CMAKE_CURRENT_LIST_DIR}/analysis_io_bench.cpp LIBS kx2_effect kx2_ofx kx2_ofxhost_core)
target_link_libraries(bench_analysis_io PRIVATE
  "$<LINK_GROUP:RESCAN,kx2_effect,kx2_effect_actions,kx2_effect_analysis,kx2_effect_render,kx2_effect_records,kx2_effect_params>")
