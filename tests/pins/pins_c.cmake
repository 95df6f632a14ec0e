# The viewer: overlay drawing, pin editing and face grab on the synthetic head.
kx2_gtest(test_pins_viewer LABEL pins SOURCES ${CMAKE_CURRENT_LIST_DIR}/viewer_test.cpp LIBS kx2_pins kx2_model)
add_dependencies(test_pins_viewer kx2_fixture_vez)
kx2_gtest(test_pins_viewer_effect LABEL pins SOURCES ${CMAKE_CURRENT_LIST_DIR}/viewer_effect_test.cpp
          LIBS kx2_effect kx2_ofx kx2_inference kx2_beauty kx2_pins kx2_zerirora kx2_uv hostweave)
add_dependencies(test_pins_viewer_effect kx2_fixture_vez)
