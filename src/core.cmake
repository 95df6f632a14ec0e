set(HOSTWEAVE_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/ae_host_services.cpp
  ${CMAKE_CURRENT_LIST_DIR}/analysis_context.cpp
  ${CMAKE_CURRENT_LIST_DIR}/context_image_ops.cpp
  ${CMAKE_CURRENT_LIST_DIR}/data_folder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/exr_image.cpp
  ${CMAKE_CURRENT_LIST_DIR}/layer_masks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/memory_analysis_context.cpp
  ${CMAKE_CURRENT_LIST_DIR}/memory_render_context.cpp
  ${CMAKE_CURRENT_LIST_DIR}/overlay_host.cpp
  ${CMAKE_CURRENT_LIST_DIR}/param_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/result_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spent_buffers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/temp_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text_draw.cpp
)
kx2_lib_from_list(hostweave_core "${HOSTWEAVE_CORE_SOURCES}" Threads::Threads tinyexr::tinyexr)
