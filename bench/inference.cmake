# Inference preparation steps (letterbox, head crop, resize-and-normalise) at
# 1920x1080 and 3840x2160 against OpenCV's resize with the same filter.
find_package(OpenCV QUIET COMPONENTS core imgproc)
if(OpenCV_FOUND)
  kx2_bench(bench_inference
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/inference_prep_bench.cpp
    LIBS kx2_inference hostweave opencv_core opencv_imgproc)
  target_include_directories(bench_inference SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
endif()
