# Image filters, row-parallel helper and the compute runtime and device.
set(_kx2_filters_tests ${CMAKE_CURRENT_LIST_DIR})

kx2_gtest(test_filters LABEL framework
  SOURCES ${_kx2_filters_tests}/filters_parallel_range_test.cpp
          ${_kx2_filters_tests}/filters_worker_pool_test.cpp
          ${_kx2_filters_tests}/filters_blur_test.cpp
          ${_kx2_filters_tests}/filters_median_test.cpp
          ${_kx2_filters_tests}/filters_resample_test.cpp
          ${_kx2_filters_tests}/filters_keying_test.cpp
          ${_kx2_filters_tests}/filters_composite_test.cpp
          ${_kx2_filters_tests}/filters_scratch_test.cpp
  LIBS hostweave_filters)

# The CPU-thread compute back end (chosen before the runtime starts).
kx2_gtest(test_filters_compute LABEL framework
  SOURCES ${_kx2_filters_tests}/filters_compute_runtime_test.cpp
          ${_kx2_filters_tests}/filters_compute_device_test.cpp
          ${_kx2_filters_tests}/filters_kernel_source_test.cpp
  LIBS hostweave_filters)

# No compute device at all: what a build without one reports.
kx2_gtest(test_filters_compute_none LABEL framework
  SOURCES ${_kx2_filters_tests}/filters_compute_none_test.cpp
  LIBS hostweave_filters)

# Files whose file-local names repeat another's of the same program: compiled
# on their own, not in a combined batch.
set_source_files_properties(${_kx2_filters_tests}/filters_composite_test.cpp
                            ${_kx2_filters_tests}/filters_compute_device_test.cpp
                            PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
