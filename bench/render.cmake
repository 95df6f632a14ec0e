# The whole render call at 1080p and 2160p on the synthetic shot, default
# parameters, on 8 and 2 threads: Beauty (all zones), Reshape and Grain with
# the stage breakdown, against its floors (the stages' own frame bytes and
# OpenCV's remap).
find_package(OpenCV REQUIRED COMPONENTS core imgproc)
kx2_bench(bench_render SOURCES ${CMAKE_CURRENT_LIST_DIR}/render_bench.cpp
          LIBS kx2_effect kx2_inference kx2_beauty kx2_pins kx2_zerirora kx2_uv hostweave opencv_core opencv_imgproc)
target_include_directories(bench_render PRIVATE ${PROJECT_SOURCE_DIR}/tests/effect ${PROJECT_SOURCE_DIR}/tests/effect/render)
target_include_directories(bench_render SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
target_compile_definitions(bench_render PRIVATE KX2_BENCH_FIXTURE_DIR="${KX2_FIXTURE_DIR}")
add_dependencies(bench_render kx2_fixture_vez)
