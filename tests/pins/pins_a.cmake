# Pin set, pin record, pin buttons, pose state, pin solve and pin deformer.
kx2_gtest(test_pins_set LABEL pins SOURCES pin_set_test.cpp LIBS kx2_pins)
kx2_gtest(test_pins_deformer LABEL pins SOURCES pin_deformer_test.cpp LIBS kx2_pins kx2_model)
add_dependencies(test_pins_deformer kx2_fixture_vez)
kx2_gtest(test_pins_pose LABEL pins SOURCES pin_pose_test.cpp LIBS kx2_pins kx2_model kx2_solve)
add_dependencies(test_pins_pose kx2_fixture_vez)
kx2_gtest(test_pins_buttons LABEL pins SOURCES pin_buttons_test.cpp
          LIBS kx2_effect kx2_inference kx2_beauty kx2_pins kx2_zerirora kx2_uv hostweave)
add_dependencies(test_pins_buttons kx2_fixture_vez)
