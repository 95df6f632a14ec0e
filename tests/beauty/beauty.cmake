# Zone beauty: weights, masks, retouch, the zone pass and its compute twin.
kx2_gtest(test_beauty_zones LABEL beauty SOURCES beauty_zones_test.cpp LIBS kx2_beauty kx2_model)
add_dependencies(test_beauty_zones kx2_fixture_vez)
kx2_gtest(test_beauty_masks LABEL beauty SOURCES beauty_mask_test.cpp LIBS kx2_beauty)
kx2_gtest(test_beauty_retouch LABEL beauty SOURCES beauty_retouch_test.cpp LIBS kx2_beauty kx2_model)
kx2_gtest(test_beauty_pass LABEL beauty SOURCES beauty_pass_test.cpp LIBS kx2_beauty kx2_model)
add_dependencies(test_beauty_pass kx2_fixture_vez)
kx2_gtest(test_beauty_gpu LABEL beauty SOURCES beauty_gpu_test.cpp LIBS kx2_beauty kx2_model)
add_dependencies(test_beauty_gpu kx2_fixture_vez)
