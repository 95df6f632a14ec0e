# Head model: archive loading against raw inflate and numpy, posing against
# the memory-bandwidth floor and a plain GEMV, sub-mesh against whole-mesh.
kx2_bench(bench_model SOURCES ${CMAKE_CURRENT_LIST_DIR}/model_bench.cpp LIBS kx2_model ZLIB::ZLIB)
target_compile_definitions(bench_model PRIVATE
  KX2_BENCH_FIXTURE_DIR="${KX2_FIXTURE_DIR}"
  KX2_BENCH_PYTHON="${KX2_PYTHON}")
add_dependencies(bench_model kx2_fixture_vez)
