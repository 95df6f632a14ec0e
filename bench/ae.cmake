# After Effects pixel transfer: host worlds of 8, 16 and 32 bits to packed
# float pixels and back, against a plain copy of the same bytes.
if(TARGET kx2_ae)
  kx2_bench(bench_ae_pixels SOURCES ae_pixels_bench.cpp LIBS kx2_ae)
endif()
