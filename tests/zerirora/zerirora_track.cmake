# The dense tracker runner, tile planning and reference frames, masks and
# render helpers; the tracker runs on the stand-in networks.
set(KX2_ZERIRORA_ORT "")
if(KX2_ORT_LIB AND EXISTS ${KX2_ORT_LIB})
  set(KX2_ZERIRORA_ORT ${KX2_ORT_LIB})
endif()
kx2_gtest(test_zerirora_tracker LABEL zerirora
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/at_tracker_test.cpp
  LIBS kx2_zerirora hostweave)
target_compile_definitions(test_zerirora_tracker PRIVATE KX2_TEST_ORT_LIB="${KX2_ZERIRORA_ORT}")
add_dependencies(test_zerirora_tracker kx2_fixture_alltracker)
kx2_gtest(test_zerirora_tiles LABEL zerirora
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/at_tiles_test.cpp
  LIBS kx2_zerirora)

# Analyze Zerirora through the effect on a synthetic sliding-skin clip.
kx2_gtest(test_zerirora_analyze LABEL zerirora
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/zerirora_analyze_test.cpp
  LIBS kx2_effect)
target_compile_definitions(test_zerirora_analyze PRIVATE KX2_TEST_ORT_LIB="${KX2_ZERIRORA_ORT}")
add_dependencies(test_zerirora_analyze kx2_fixture_alltracker kx2_fixture_seamless_head)

# The Zerirora project records: embedding, invalidation, instance ids.
kx2_gtest(test_zerirora_records LABEL zerirora
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/zerirora_records_test.cpp
  LIBS kx2_effect)

kx2_gtest(test_zerirora_helpers LABEL zerirora
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/zerirora_helpers_test.cpp
  LIBS kx2_zerirora)

# The same clip through the headless OpenFX host and the real bundle.
kx2_gtest(test_zerirora_ofxhost_e2e LABEL e2e
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/zerirora_ofxhost_e2e_test.cpp
  LIBS kx2_effect kx2_ofx kx2_ofxhost_core)
target_compile_definitions(test_zerirora_ofxhost_e2e PRIVATE KX2_TEST_ORT_LIB="${KX2_ZERIRORA_ORT}"
  KX2_OFXHOST_EXE="$<TARGET_FILE:kx2-ofxhost>" KX2_BUNDLE="${CMAKE_BINARY_DIR}/Kadrix2.ofx.bundle"
  KX2_DIALOG_STANDIN_DIR="${PROJECT_SOURCE_DIR}/tests/effect/actions/data")
add_dependencies(test_zerirora_ofxhost_e2e kx2_fixture_alltracker kx2_fixture_seamless_head kx2-ofxhost
  kadrix2_ofx_bundle)

kx2_gtest(test_zerirora_pipeline LABEL zerirora
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/zerirora_pipeline_test.cpp
  LIBS kx2_effect)
target_compile_definitions(test_zerirora_pipeline PRIVATE KX2_TEST_ORT_LIB="${KX2_ZERIRORA_ORT}")
add_dependencies(test_zerirora_pipeline kx2_fixture_alltracker kx2_fixture_seamless_head)
