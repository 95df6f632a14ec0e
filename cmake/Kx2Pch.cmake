# Precompiled headers. Eigen, GoogleTest and the standard headers take two to
# four seconds to read in every source that includes them; precompiled once,
# a source loads them in a fraction of that. The code compiled is the same.
#
# A precompiled header serves only compiles with the same code model (-fPIC
# for libraries, -fPIE for programs), instruction set and macros it depends
# on, so each kind has one owner target whose header the others reuse:
#   kx2_lib_pch    Eigen and the standard headers, for the libraries listed
#                  in KX2_PCH_LIBRARIES (those whose sources mostly use Eigen)
#   kx2_test_pch   the same and GoogleTest, for every test program, with
#                  tests/gtest_instances.h: GoogleTest's comparison helpers
#                  for the common types are compiled once, in the library
#                  kx2_gtest_instances that every such program links, instead
#                  of in every test source
# A source whose compile differs anyway (its own options or definitions) is
# left out and reads the headers itself. GCC checks the rest: a header that
# does not fit is ignored with a warning and the source reads the headers as
# before. Sanitizer and fuzzing builds precompile nothing.
option(KX2_PCH "Precompile the headers the libraries and tests share" ON)

set(KX2_PCH_LIBRARIES
  kx2_model kx2_inference kx2_tracking kx2_solve kx2_sequence kx2_pipeline
  kx2_beauty kx2_reshape kx2_pins kx2_zerirora kx2_uv
  kx2_effect kx2_effect_params kx2_effect_records kx2_effect_analysis kx2_effect_render kx2_effect_actions
  kx2_ae)

set(KX2_PCH_STD_HEADERS
  <algorithm> <array> <atomic> <cmath> <cstddef> <cstdint> <cstdio> <cstdlib> <cstring>
  <fstream> <functional> <limits> <map> <memory> <mutex> <random> <set> <sstream>
  <string> <thread> <vector>)

function(kx2_pch_enabled out)
  if(KX2_PCH AND NOT KX2_SANITIZE AND NOT KX2_FUZZ)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# Sources of target with compile options or definitions of their own (set
# in the folder after the target was made, so looked at once the folder is
# read) compile without the shared header.
function(kx2_pch_skip_special target)
  get_target_property(srcs ${target} SOURCES)
  foreach(src ${srcs})
    foreach(p COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS)
      get_source_file_property(v ${src} ${p})
      if(v)
        set_source_files_properties(${src} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
  endforeach()
endfunction()

# kx2_lib_pch(target): a listed library compiles with the libraries' header.
function(kx2_lib_pch target)
  kx2_pch_enabled(on)
  if(NOT on OR NOT target IN_LIST KX2_PCH_LIBRARIES)
    return()
  endif()
  if(NOT TARGET kx2_lib_pch)
    add_library(kx2_lib_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch_owner.cpp)
    kx2_target_defaults(kx2_lib_pch)
    target_link_libraries(kx2_lib_pch PRIVATE Eigen3::Eigen)
    target_precompile_headers(kx2_lib_pch PRIVATE <Eigen/Dense> ${KX2_PCH_STD_HEADERS})
  endif()
  target_link_libraries(${target} PRIVATE Eigen3::Eigen)
  target_precompile_headers(${target} REUSE_FROM kx2_lib_pch)
  cmake_language(EVAL CODE "cmake_language(DEFER CALL kx2_pch_skip_special [[${target}]])")
endfunction()

# kx2_test_pch(target): a test program compiles with the tests' header.
function(kx2_test_pch target)
  kx2_pch_enabled(on)
  if(NOT on)
    return()
  endif()
  if(NOT TARGET kx2_test_pch)
    add_executable(kx2_test_pch ${PROJECT_SOURCE_DIR}/cmake/pch_owner_main.cpp)
    kx2_target_defaults(kx2_test_pch)
    kx2_test_build_options(kx2_test_pch)
    target_link_libraries(kx2_test_pch PRIVATE GTest::gtest Eigen3::Eigen)
    target_precompile_headers(kx2_test_pch PRIVATE <gtest/gtest.h> <Eigen/Dense> ${KX2_PCH_STD_HEADERS}
                              ${PROJECT_SOURCE_DIR}/tests/gtest_instances.h)
    add_library(kx2_gtest_instances STATIC ${PROJECT_SOURCE_DIR}/tests/gtest_instances.cpp)
    kx2_target_defaults(kx2_gtest_instances)
    kx2_test_build_options(kx2_gtest_instances)
    target_link_libraries(kx2_gtest_instances PRIVATE GTest::gtest)
    target_link_libraries(kx2_test_pch PRIVATE kx2_gtest_instances)
  endif()
  # The header names Eigen, so every user sees its include folder; the
  # GoogleTest helpers it declares are in kx2_gtest_instances.
  target_link_libraries(${target} PRIVATE Eigen3::Eigen kx2_gtest_instances)
  target_precompile_headers(${target} REUSE_FROM kx2_test_pch)
  cmake_language(EVAL CODE "cmake_language(DEFER CALL kx2_pch_skip_special [[${target}]])")
endfunction()
