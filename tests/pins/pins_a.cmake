# Pin set, pin record, pin buttons, pose state, pin solve and pin deformer.
kx2_gtest(test_pins_set LABEL pins SOURCES pin_set_test.cpp LIBS kx2_pins)
