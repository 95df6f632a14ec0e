# Tests of the framework core: effect interface, contexts, parameters, log, text.
kx2_gtest(core_plugin_test LABEL framework
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_plugin_test.cpp
  LIBS hostweave_core)
kx2_gtest(core_log_test LABEL framework
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_log_test.cpp
  LIBS hostweave_core)
kx2_gtest(core_image_ops_test LABEL framework
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_image_ops_test.cpp
  LIBS hostweave_core)
kx2_gtest(core_text_test LABEL framework
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_text_test.cpp
  LIBS hostweave_core)
kx2_gtest(core_context_test LABEL framework
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_context_test.cpp
  LIBS hostweave_core)
kx2_gtest(core_slots_test LABEL framework
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_slots_test.cpp
  LIBS hostweave_core)
kx2_gtest(core_done_counter_test LABEL framework
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_done_counter_test.cpp
  LIBS Threads::Threads)
kx2_gtest(core_spent_buffers_test LABEL framework
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_spent_buffers_test.cpp
  LIBS hostweave_core)
