# Image-filter benchmarks: the cost of one ParallelRange call; the colour blur
# against memory bandwidth, a naive separable convolution and OpenCV; the
# median filter against brute force.
find_package(OpenCV QUIET COMPONENTS core imgproc)
kx2_bench(bench_filters
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/filters_blur_bench.cpp
          ${CMAKE_CURRENT_LIST_DIR}/filters_median_bench.cpp
          ${CMAKE_CURRENT_LIST_DIR}/filters_parallel_range_bench.cpp
  LIBS hostweave_filters)
if(OpenCV_FOUND)
  target_include_directories(bench_filters SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
  target_link_libraries(bench_filters PRIVATE opencv_core opencv_imgproc)
  target_compile_definitions(bench_filters PRIVATE KX2_BENCH_HAVE_OPENCV=1)
endif()
