# Tests of the framework core: effect interface, contexts, parameters, log, text.
kx2_gtest(core_plugin_test LABEL framework
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_plugin_test.cpp
  LIBS hostweave_core)
