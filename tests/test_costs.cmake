# What each longer test entry costs, in CPU-seconds (user + system of the
# entry and the processes it starts; measured one entry at a time), as its
# ctest COST. A run without timings of its own (a fresh build folder, as on
# CI) starts the costliest entries first, so that on two cores the short ones
# fill in beside them and no long one starts near the end. Entries not listed
# cost less than 4 s; a new one falls back on its labels (slow 1000, e2e 100)
# until it is listed. Measure again after a test grows or shrinks by much:
#   /usr/bin/time -f '%U %S' ctest --test-dir build -R '^NAME$'
set(kx2_measured_test_costs
  test_analyze_landmark_e2e                        247
  test_analyze_e2e                                 191
  test_solve_pipeline_clip                         136
  test_bad_input_e2e                               123
  test_analyze_table_DensePerspectiveRI2B          92
  test_analyze_table_smoothing_DensePerspectiveRI2B 85
  test_analyze_table_DensePerspectiveRigid         77
  test_zerirora_ofxhost_e2e                        77
  test_actions_e2e                                 72
  test_analyze_table_DensePerspectiveArticulated   69
  test_analyze_table_DedUzarazeru                  63
  test_analyze_table_SapiensWithA1                 57
  test_effect_render_e2e                           55
  test_effect_own_path_solve                       53
  test_uv_stages_e2e                               52
  test_analyze_table_DenseOrthographic             47
  test_analyze_table_smoothing_DenseOrthographic   42
  test_renders_during_analyze_e2e                  47
  test_ae_exr_analyze                              45
  test_analyze_gate_e2e                            43
  test_analyze_table_SapiensOnly                   36
  test_analyze_fast_start_e2e                      35
  test_row_order_e2e                               34
  test_effect_pass1                                33
  test_zerirora_analyze                            27
  test_inference_engine                            25
  test_zerirora_pipeline                           21
  test_gpu_unload_e2e                              18
  test_inference_clip_landmarks                    17
  test_synthetic_clip_truth                        17
  test_table_clip_truth                            17
  test_sequence_mouth                              14
  test_pins_overlay_host                           13
  test_tracking_end_to_end                         13
  test_effect_render_stages                        12
  test_model_vez_variants                          12
  test_solve_identity_fits                         12
  test_analyze_table_ShippedDefaults               11
  test_model_vez                                   10
  test_model_service                               9
  test_ofxhost                                     9
  test_solve_pipeline                              8
  test_effect_analysis_temporal                    7
  test_pins_pose                                   7
  test_uv_head                                     7
  test_effect_actions                              6
  test_effect_actions_model                        6
  test_sequence_fill                               6
  test_uv_gpu                                      6
  test_effect_render_driver                        5
  test_effect_render_geometry                      5
  test_ofx_kadrix2_bundle                          5
  test_pins_deformer                               5
  test_pins_viewer                                 5
  test_sequence_expr_bundle                        5
  test_sequence_lip_seam                           5
  test_sequence_smoothing                          5
  test_solve_frame_fits                            5
  test_beauty_zones                                4
)
list(LENGTH kx2_measured_test_costs n)
math(EXPR last "${n} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET kx2_measured_test_costs ${i} name)
  list(GET kx2_measured_test_costs ${j} seconds)
  set(KX2_TEST_COST_${name} ${seconds})
endforeach()

# The listed cost of a test added with add_test (kx2_gtest reads the table
# itself); call it in the folder that adds the test.
function(kx2_test_cost name)
  if(DEFINED KX2_TEST_COST_${name})
    set_tests_properties(${name} PROPERTIES COST ${KX2_TEST_COST_${name}})
  endif()
endfunction()
