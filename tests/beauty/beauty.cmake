# Zone beauty: weights, masks, retouch, the zone pass and its compute twin.
kx2_gtest(test_beauty_zones LABEL beauty SOURCES beauty_zones_test.cpp LIBS kx2_beauty kx2_model)
add_dependencies(test_beauty_zones kx2_fixture_vez)
kx2_gtest(test_beauty_masks LABEL beauty SOURCES beauty_mask_test.cpp LIBS kx2_beauty)
kx2_gtest(test_beauty_retouch LABEL beauty SOURCES beauty_retouch_test.cpp LIBS kx2_beauty kx2_model)
kx2_gtest(test_beauty_pass LABEL beauty SOURCES beauty_pass_test.cpp LIBS kx2_beauty kx2_model)
add_dependencies(test_beauty_pass kx2_fixture_vez)
kx2_gtest(test_beauty_gpu LABEL beauty NO_UNITY SOURCES beauty_gpu_test.cpp LIBS kx2_beauty kx2_model)
add_dependencies(test_beauty_gpu kx2_fixture_vez)
set_property(TEST test_beauty_gpu APPEND PROPERTY ENVIRONMENT "HOSTWEAVE_COMPUTE=cpu")
kx2_gtest(test_beauty_fast_path LABEL beauty SOURCES beauty_fast_path_test.cpp LIBS kx2_beauty kx2_model)
add_dependencies(test_beauty_fast_path kx2_fixture_vez)
kx2_gtest(test_beauty_zone_crop_rows LABEL beauty SOURCES zone_crop_rows_test.cpp LIBS kx2_beauty kx2_model)
kx2_gtest(test_skin_smooth_fast_path LABEL beauty SOURCES skin_smooth_fast_path_test.cpp LIBS kx2_beauty)
kx2_gtest(test_beauty_pass_hash LABEL beauty NO_UNITY SOURCES beauty_pass_hash_test.cpp LIBS kx2_beauty kx2_model)
add_dependencies(test_beauty_pass_hash kx2_fixture_vez)
# Sanitizer and fuzzing builds compile at another optimisation level, which
# rounds the multiply-adds differently: there the recorded bytes don't apply,
# and the pass is held to giving the same bytes on every thread budget.
if(KX2_SANITIZE OR KX2_FUZZ)
  target_compile_definitions(test_beauty_pass_hash PRIVATE KX2_PASS_HASH_UNRECORDED_ARITHMETIC=1)
endif()
kx2_gtest(test_beauty_band_loops LABEL beauty SOURCES band_loops_test.cpp LIBS kx2_beauty)
kx2_gtest(test_skin_smooth_dt LABEL beauty NO_UNITY SOURCES skin_smooth_dt_test.cpp LIBS kx2_beauty)
