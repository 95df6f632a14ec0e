# The UV projection stage (Unwrap, Replace, Add Delta; CPU and Vulkan) and the
# stabilisation warp at 1080p and 2160p against copies and OpenCV's remap,
# warpAffine and GaussianBlur doing the same sampling.
find_package(OpenCV REQUIRED COMPONENTS core imgproc)
kx2_bench(bench_render_uv SOURCES ${CMAKE_CURRENT_LIST_DIR}/render_uv_bench.cpp
          LIBS kx2_effect kx2_inference kx2_beauty kx2_pins kx2_zerirora kx2_uv hostweave ${OpenCV_LIBS})
target_include_directories(bench_render_uv SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
target_include_directories(bench_render_uv PRIVATE ${PROJECT_SOURCE_DIR}/tests/effect ${PROJECT_SOURCE_DIR}/tests/effect/render)
target_compile_definitions(bench_render_uv PRIVATE KX2_BENCH_FIXTURE_DIR="${KX2_FIXTURE_DIR}")
add_dependencies(bench_render_uv kx2_fixture_seamless_head)
