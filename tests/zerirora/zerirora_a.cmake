kx2_gtest(test_zerirora_tracks LABEL zerirora
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/at_track_file_test.cpp
  LIBS kx2_zerirora)
kx2_gtest(test_zerirora_stores LABEL zerirora NO_UNITY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/at_frame_store_test.cpp ${CMAKE_CURRENT_LIST_DIR}/analyze_frame_cache_test.cpp
  LIBS kx2_zerirora)
kx2_gtest(test_zerirora_mesh LABEL zerirora
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/at_address_table_test.cpp ${CMAKE_CURRENT_LIST_DIR}/at_surface_graph_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/at_subdiv_test.cpp
  LIBS kx2_zerirora kx2_uv kx2_model)
add_dependencies(test_zerirora_mesh kx2_fixture_vez)
