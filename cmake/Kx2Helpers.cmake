# Shared build helpers: warnings, per-folder libraries, tests and benchmarks.

set(KX2_WARNINGS -Wall -Wextra -Wno-unused-parameter)

# kx2_target_defaults(target): the project's warning set and include root.
function(kx2_target_defaults target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${KX2_WARNINGS}>)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

# kx2_folder_library(name [DIRS d1 d2 ...] [LIBS l1 l2 ...])
# A static library made of every .cpp/.c in the given folders (default: the
# current one). Globbing keeps parallel work on separate folders from touching
# shared build files; CONFIGURE_DEPENDS picks up new files on the next build.
function(kx2_folder_library name)
  cmake_parse_arguments(A "" "" "DIRS;LIBS;EXCLUDE" ${ARGN})
  if(NOT A_DIRS)
    set(A_DIRS ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(srcs)
  foreach(d ${A_DIRS})
    file(GLOB s CONFIGURE_DEPENDS ${d}/*.cpp ${d}/*.c)
    list(APPEND srcs ${s})
  endforeach()
  foreach(e ${A_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "${e}")
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    kx2_target_defaults(${name})
    target_link_libraries(${name} PUBLIC ${A_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${A_LIBS})
  endif()
endfunction()

# How test programs are compiled. The libraries they test keep the release
# flags; only the tests' own sources (checks, fakes, scene set-up) change:
#   KX2_TEST_OPT    optimisation of those sources, e.g. -O1 (a fifth less
#                   compile time; their run time is spent in the libraries).
#                   Empty, the default, keeps the build type's level: with
#                   -march=x86-64-v3 the level decides where multiply-adds
#                   are fused, and a check that recomputes a library's
#                   arithmetic then differs from it in the last bits.
#   KX2_TEST_UNITY  a test program of several sources is compiled as a few
#                   combined sources, so the shared headers (GoogleTest,
#                   Eigen, the fakes) are read once per batch.
#   KX2_TEST_LINKER lld or mold for the test programs when the compiler
#                   accepts it (scripts/setup.sh installs lld); the plug-ins
#                   and tools keep the system linker.
set(KX2_TEST_OPT "" CACHE STRING "Optimisation of the test programs' own sources (empty: the build type's)")
option(KX2_TEST_UNITY "Compile each multi-source test program in combined batches" ON)
set(KX2_TEST_LINKER "lld" CACHE STRING "Linker of the test programs: lld, mold or empty for the default")
set(kx2_test_link_option "")
if(KX2_TEST_LINKER AND NOT KX2_FUZZ)
  include(CheckLinkerFlag)
  string(MAKE_C_IDENTIFIER "KX2_HAVE_LD_${KX2_TEST_LINKER}" kx2_ld_check)
  check_linker_flag(CXX "-fuse-ld=${KX2_TEST_LINKER}" ${kx2_ld_check})
  if(${kx2_ld_check})
    set(kx2_test_link_option "-fuse-ld=${KX2_TEST_LINKER}")
  endif()
endif()

# kx2_test_build_options(target): the test programs' compile and link options
# above (also for test helper libraries, so their objects match).
# Sanitizer and fuzzing builds keep their own level.
function(kx2_test_build_options target)
  if(KX2_TEST_OPT AND NOT KX2_SANITIZE AND NOT KX2_FUZZ AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${KX2_TEST_OPT}>)
  endif()
  get_target_property(type ${target} TYPE)
  if(kx2_test_link_option AND type STREQUAL "EXECUTABLE")
    target_link_options(${target} PRIVATE ${kx2_test_link_option})
  endif()
endfunction()

# kx2_gtest(name LABEL label SOURCES ... LIBS ... [SLOW] [TIMEOUT s] [NO_UNITY])
# One GoogleTest executable run as one ctest case. (Per-TEST discovery would
# flatten the label and environment lists that ctest needs here.) NO_UNITY
# keeps each source its own compile (sources that clash when combined).
function(kx2_gtest name)
  cmake_parse_arguments(A "SLOW;NO_UNITY" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  kx2_target_defaults(${name})
  kx2_test_build_options(${name})
  list(LENGTH A_SOURCES nsrc)
  if(KX2_TEST_UNITY AND NOT A_NO_UNITY AND nsrc GREATER 1)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  set(labels ${A_LABEL})
  if(A_SLOW)
    list(APPEND labels slow)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  if(KX2_SANITIZE)
    # Instrumented code runs several times slower (ThreadSanitizer the most).
    math(EXPR A_TIMEOUT "${A_TIMEOUT} * 8")
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  set_tests_properties(${name} PROPERTIES
    LABELS "${labels}" TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "KX2_FIXTURE_DIR=${KX2_FIXTURE_DIR};KX2_SOURCE_DIR=${PROJECT_SOURCE_DIR};KX2_BINARY_DIR=${CMAKE_BINARY_DIR}")
  # A first run (a fresh build folder has no timings yet) starts the long
  # cases first, so that on few cores the short ones fill in beside them
  # instead of one long case running alone at the end.
  if(A_SLOW)
    set_tests_properties(${name} PROPERTIES COST 1000)
  elseif("e2e" IN_LIST labels)
    set_tests_properties(${name} PROPERTIES COST 100)
  endif()
endfunction()

# kx2_bench(name SOURCES ... LIBS ...)
function(kx2_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  kx2_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# kx2_lib_from_list(name "srcs" libs...): a static library from an explicit
# list (relative to the current folder), or an interface library while empty.
function(kx2_lib_from_list name srcs)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    kx2_target_defaults(${name})
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()
