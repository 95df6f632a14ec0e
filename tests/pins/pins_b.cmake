# View store, face controls, face zones and the drag follow.
kx2_gtest(test_pins_view_store LABEL pins
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_view_store.cpp
  LIBS kx2_pins)
kx2_gtest(test_pins_face LABEL pins
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_face_controls.cpp
  LIBS kx2_pins)
add_dependencies(test_pins_face kx2_fixture_vez)
kx2_gtest(test_pins_face_drag LABEL pins NO_UNITY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_face_drag.cpp
  LIBS kx2_pins)
add_dependencies(test_pins_face_drag kx2_fixture_vez)
kx2_gtest(test_pins_face_params LABEL pins
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_face_params.cpp
  LIBS kx2_effect kx2_inference kx2_beauty kx2_pins kx2_zerirora kx2_uv hostweave)
