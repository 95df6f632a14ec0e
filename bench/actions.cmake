# Track files and the Alembic export against raw writes and reads of the
# same bytes.
kx2_bench(bench_actions SOURCES ${CMAKE_CURRENT_LIST_DIR}/actions_bench.cpp LIBS kx2_effect hostweave)
target_link_libraries(bench_actions PRIVATE
  "$<LINK_GROUP:RESCAN,kx2_effect,kx2_effect_actions,kx2_effect_analysis,kx2_effect_render,kx2_effect_records,kx2_effect_params>")
