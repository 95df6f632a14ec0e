# Face reshape: polygon and grid helpers, anatomy, field build on the
# synthetic head, application and guide overlay.
find_package(OpenCV REQUIRED COMPONENTS core imgproc)
kx2_gtest(test_reshape_grid LABEL beauty SOURCES reshape_grid_test.cpp
          LIBS kx2_reshape opencv_core opencv_imgproc)
target_include_directories(test_reshape_grid SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
kx2_gtest(test_reshape_resize LABEL beauty SOURCES reshape_resize_test.cpp
          LIBS kx2_reshape opencv_core opencv_imgproc)
target_include_directories(test_reshape_resize SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
kx2_gtest(test_reshape_anatomy LABEL beauty SOURCES reshape_anatomy_test.cpp LIBS kx2_reshape)
kx2_gtest(test_reshape_apply LABEL beauty SOURCES reshape_apply_test.cpp LIBS kx2_reshape)
kx2_gtest(test_reshape_head LABEL beauty SOURCES reshape_head_test.cpp LIBS kx2_reshape)
add_dependencies(test_reshape_head kx2_fixture_vez)
kx2_gtest(test_reshape_tps LABEL beauty SOURCES reshape_tps_test.cpp LIBS kx2_reshape)
