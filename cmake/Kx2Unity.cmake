# Unity builds of the libraries: each library listed below is compiled as a
# few combined sources (KX2_UNITY_BATCH files each), so the headers they share
# are read, and the Eigen products and decompositions they use are
# instantiated and optimised, once per batch instead of once per file. That
# roughly halves the libraries' cold compile time.
#
# Files in one batch share one translation unit: names at file scope (in an
# anonymous namespace, static, or brought in by a using-directive) are seen by
# the files after them. A file whose file-local names meet another file's in
# its library is compiled alone: it is named in KX2_UNITY_ALONE with the
# reason. A static library's programs link whole combined objects, so a file
# that acts merely by being linked (it registers itself at start-up, stops a
# pool at exit, or refers to the plug-in factory that only plug-ins define) is
# compiled alone too, or programs that never pulled it in would now. Files
# with their own compile options are always compiled alone.
# Sanitizer and fuzzing builds compile every file alone, as before.
option(KX2_UNITY "Compile the listed libraries in combined batches" ON)
set(KX2_UNITY_BATCH 8 CACHE STRING "Files per combined source of a library")

set(KX2_UNITY_LIBRARIES
  hostweave_core hostweave_runtime hostweave_filters
  kx2_model kx2_inference kx2_tracking kx2_solve kx2_sequence kx2_pipeline
  kx2_beauty kx2_reshape kx2_pins kx2_zerirora
  kx2_uv kx2_effect kx2_effect_params kx2_effect_records kx2_effect_render
  kx2_effect_analysis kx2_effect_actions kx2_ae kx2_ofxhost_core)

# Project-relative paths of the files compiled alone, and why.
set(KX2_UNITY_ALONE
  effect/kadrix2_plugin.cpp                  # defines the plug-in factory
  src/ae/ae_state.cpp                        # refers to the plug-in factory
  effect/render/pin_weights.cpp              # registers the model preparation hook when linked
  inference/engine.cpp                       # process object with a release hook
  src/worker_pool.cpp                        # stops the pool at exit
  src/filters_scratch.cpp                    # pool, g_pool, Pool (worker_pool.cpp)
  src/filters_blur.cpp                       # using namespace filters_detail
  src/usage_events.cpp                       # using namespace detail
  src/gpu/metal_runtime.cpp                  # SetErr (compute_device.cpp)
  model/region_wire_cache.cpp                # vertex_count (vez_groups.cpp)
  model/shelf_geometry.cpp                   # using namespace shelf_detail
  inference/sapiens_lm.cpp                   # Mapping, mapping (pin_lm.cpp)
  inference/engine_aux.cpp                   # Output, WatchdogStage (engine_dense.cpp, engine_detect.cpp)
  inference/engine_lite.cpp                  # dot_shorter (engine_embed.cpp)
  tracking/subject_selection.cpp             # fmt (track_pipeline.cpp)
  solve/persp_identity_fit.cpp               # NE, NI, frame_blocks, kSinglePrecisionRows
  solve/sequence/body_pin.cpp                # kDeg (dejitter.cpp, repair_frames.cpp)
  solve/sequence/repair_frames.cpp           # kDeg
  solve/sequence/smooth_pose_bundle.cpp      # upper_median (smooth_joints_expr.cpp)
  solve/pipeline/solve_pipeline.cpp          # using namespace solve_pipeline_detail; kCrop
  solve/pipeline/sapiens_only_pipeline.cpp   # using namespace sapiens_detail; keep_rows, ms_between
  solve/pipeline/clip_solve_steps.cpp        # kCrop, ns_since
  beauty/beauty_gpu/beauty_gpu_zone.cpp      # dt_blur, hsl_of (skin_smooth_dt.cpp, single_zone.cpp)
  beauty/skin_smooth_dt.cpp                  # defines KX2_DT_AVX2
  beauty/reshape_tps.cpp                     # defines KX2_TPS_AVX2
  beauty/reshape_first_pass.cpp              # kPi (reshape_contour_warp.cpp)
  beauty/reshape_field.cpp                   # kScratchKeepPixels (reshape_apply.cpp)
  pins/face_apply.cpp                        # kDeg (pin_pose_solve.cpp)
  pins/viewer_geometry.cpp                   # finite2, to_vector (overlay_draw.cpp, viewer_edit.cpp)
  pins/viewer_edit.cpp                       # info (face_controls.cpp)
  zerirora/at_fold.cpp                       # fail (at_track_file.cpp, at_tracker.cpp, hlpkg.cpp)
  zerirora/at_track_file.cpp                 # fail
  zerirora/at_tracker.cpp                    # fail
  zerirora/zerirora_pipeline_track.cpp       # ms_since (zerirora_pipeline.cpp)
  zerirora/zerirora_render_helpers.cpp       # put (at_fold_cache.cpp)
  effect/params/zone_config.cpp              # kEyesZone, kFirstCustomZone (params_zones.cpp)
  effect/analysis/pass1_lock.cpp             # log_info (analyze_run.cpp, head_box_sweep.cpp, pass1.cpp)
  effect/analysis/shared_solve_writer.cpp    # info (keyframe_writeback.cpp, pose_keyframes.cpp, temporal_stage.cpp)
  effect/analysis/temporal_stage.cpp         # info (keyframe_writeback.cpp, pose_keyframes.cpp)
  effect/analysis/clip_solve_paths.cpp       # kA1File (analysis_settings.cpp, use_a1_pose.cpp)
  effect/actions/load_track.cpp              # file_exists, info (file_dialogs.cpp, export_track.cpp)
  effect/actions/face_nulls.cpp              # info (export_track.cpp)
  effect/actions/precomp_actions.cpp         # info (export_track.cpp)
  effect/actions/resmooth.cpp                # info (export_track.cpp)
  effect/render/render_debug_views.cpp       # Rgba, opacity_of (debug_map_render.cpp, render_overlays.cpp)
  effect/render/render_entry.cpp             # finite_or_zero (render_stages.cpp)
  src/ae/ae_gpu.cpp                          # RenderCount (ae_prerender.cpp)
  src/ae/ae_overlay.cpp                      # to_fixed (ae_event.cpp)
  tools/ofxhost/pixels.cpp                   # kMaxPixels (image_io.cpp)
)

# kx2_unity(target): combined batches for a listed library.
function(kx2_unity target)
  if(NOT KX2_UNITY OR KX2_SANITIZE OR KX2_FUZZ OR NOT target IN_LIST KX2_UNITY_LIBRARIES)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KX2_UNITY_BATCH})
  get_target_property(srcs ${target} SOURCES)
  foreach(src ${srcs})
    get_filename_component(path ${src} ABSOLUTE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${path})
    if(rel IN_LIST KX2_UNITY_ALONE)
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()
