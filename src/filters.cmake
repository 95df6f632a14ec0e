set(HOSTWEAVE_FILTERS_SOURCES
  cpu_count.cpp
  parallel_range.cpp
  worker_pool.cpp
  filters_debug.cpp
  filters_scratch.cpp
  filters_blur.cpp
  filters_blur_fused.cpp
  filters_median.cpp
  filters_resample.cpp
  filters_keying.cpp
  filters_composite.cpp
  gpu/kernel_source.cpp
  gpu/metal_runtime.cpp
  gpu/compute_device.cpp
)
kx2_lib_from_list(hostweave_filters "${HOSTWEAVE_FILTERS_SOURCES}" Threads::Threads)
