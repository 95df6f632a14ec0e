kx2_gtest(test_zerirora_tracks LABEL zerirora
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/at_track_file_test.cpp
  LIBS kx2_zerirora)
