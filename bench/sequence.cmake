# Sequence-pass benchmarks: dense against sparse pose smoothing around the
# automatic switch, expression smoothing of a full coefficient set, de-jitter.
kx2_bench(bench_sequence
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sequence_bench.cpp
  LIBS kx2_sequence kx2_solve)
