# Temporal smoothing, expression trust, reject-and-fill, reversal coast, body
# conform and de-jitter.
kx2_gtest(test_sequence_smoothing LABEL solve
          SOURCES ${CMAKE_CURRENT_LIST_DIR}/temporal_smoothing_test.cpp
          LIBS kx2_sequence kx2_solve)
kx2_gtest(test_sequence_trust LABEL solve
          SOURCES ${CMAKE_CURRENT_LIST_DIR}/expr_trust_test.cpp
          LIBS kx2_sequence kx2_model)
kx2_gtest(test_sequence_fill LABEL solve
          SOURCES ${CMAKE_CURRENT_LIST_DIR}/fill_passes_test.cpp
          LIBS kx2_sequence kx2_solve kx2_model)
if(TARGET kx2_fixture_vez)
  add_dependencies(test_sequence_fill kx2_fixture_vez)
endif()
