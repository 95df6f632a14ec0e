# The overlay through the real bundle in kx2-ofxhost (OpenFX interact, OSMesa).
if(TARGET kx2_ofx_host_run_util AND TARGET kadrix2_ofx_bundle)
  kx2_gtest(test_pins_overlay_host LABEL e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/overlay_host_test.cpp
            LIBS kx2_ofx_host_run_util kx2_ofx)
  target_compile_definitions(test_pins_overlay_host PRIVATE
    KX2_KADRIX_BUNDLE="${CMAKE_BINARY_DIR}/Kadrix2.ofx.bundle" KX2_PINS_GOLDEN_DIR="${CMAKE_CURRENT_LIST_DIR}/golden")
  add_dependencies(test_pins_overlay_host kadrix2_ofx_bundle kx2_fixture_vez)
endif()
