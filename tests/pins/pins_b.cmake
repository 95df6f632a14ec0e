# View store, face controls, face zones and the drag follow.
kx2_gtest(test_pins_view_store LABEL pins
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_view_store.cpp
  LIBS kx2_pins)
