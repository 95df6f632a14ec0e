# UV projection: CPU unwrap and rewrap against the Vulkan jobs on the
# loader's device, over a head-sized grid mesh.
kx2_bench(bench_uv SOURCES ${CMAKE_CURRENT_LIST_DIR}/uv_bench.cpp LIBS kx2_uv)
