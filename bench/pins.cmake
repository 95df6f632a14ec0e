# Viewer overlay: one redraw of the pin editor (snapshot copy, front-facing
# wire, pins) against the snapshot copy alone; one drag-preview step.
kx2_bench(bench_pins SOURCES ${CMAKE_CURRENT_LIST_DIR}/pins_bench.cpp LIBS kx2_pins kx2_model)
target_compile_definitions(bench_pins PRIVATE KX2_BENCH_FIXTURE_DIR="${KX2_FIXTURE_DIR}")
add_dependencies(bench_pins kx2_fixture_vez)
