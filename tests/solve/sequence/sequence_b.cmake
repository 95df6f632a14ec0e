# Mouth solve (teeth push-back, lip seam), repair, body pin and expression
# bundling over the synthetic full-size head.
kx2_gtest(test_sequence_mouth LABEL solve
          SOURCES ${CMAKE_CURRENT_LIST_DIR}/mouth_test.cpp
          LIBS kx2_sequence kx2_solve kx2_model)
add_dependencies(test_sequence_mouth kx2_fixture_vez)
kx2_gtest(test_sequence_repair LABEL solve
          SOURCES ${CMAKE_CURRENT_LIST_DIR}/repair_test.cpp
          LIBS kx2_sequence kx2_solve)
kx2_gtest(test_sequence_lip_seam LABEL solve NO_UNITY
          SOURCES ${CMAKE_CURRENT_LIST_DIR}/lip_seam_test.cpp
          LIBS kx2_sequence kx2_solve kx2_model)
add_dependencies(test_sequence_lip_seam kx2_fixture_vez)
kx2_gtest(test_sequence_body_pin LABEL solve NO_UNITY
          SOURCES ${CMAKE_CURRENT_LIST_DIR}/body_pin_test.cpp
          LIBS kx2_sequence kx2_solve kx2_model)
add_dependencies(test_sequence_body_pin kx2_fixture_vez)
kx2_gtest(test_sequence_expr_bundle LABEL solve NO_UNITY
          SOURCES ${CMAKE_CURRENT_LIST_DIR}/expr_bundle_test.cpp
          LIBS kx2_sequence kx2_solve kx2_model)
add_dependencies(test_sequence_expr_bundle kx2_fixture_vez)
kx2_gtest(test_sequence_solved_rows LABEL solve NO_UNITY
          SOURCES ${CMAKE_CURRENT_LIST_DIR}/solved_rows_test.cpp
          LIBS kx2_sequence kx2_solve kx2_model)
add_dependencies(test_sequence_solved_rows kx2_fixture_vez)
