kx2_gtest(test_zerirora_fold_cache LABEL zerirora
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/at_fold_cache_test.cpp
  LIBS kx2_zerirora)
kx2_gtest(test_zerirora_hlpkg LABEL zerirora NO_UNITY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hlpkg_test.cpp
  LIBS kx2_zerirora)
kx2_gtest(test_zerirora_fold LABEL zerirora
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/at_fold_test.cpp
  LIBS kx2_zerirora)
kx2_gtest(test_zerirora_fold_renderer LABEL zerirora
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/at_fold_renderer_test.cpp
  LIBS kx2_zerirora)
kx2_gtest(test_zerirora_head_renderer LABEL zerirora
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/at_head_renderer_test.cpp
  LIBS kx2_zerirora)
add_dependencies(test_zerirora_head_renderer kx2_fixture_vez)
