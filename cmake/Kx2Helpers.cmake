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
    kx2_unity(${name})
    kx2_lib_pch(${name})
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
#   KX2_TEST_FOLD   the single-file test programs of one folder that have the
#                   same libraries, options and definitions are also built
#                   together as one program (compiled in combined batches),
#                   and their ctest entries run that program with
#                   --kx2_source=FILE, which runs the tests of FILE alone.
#                   Each test's own program stays a target (out of `all`;
#                   building it builds the combined one too).
#   KX2_PCH         the test programs share one precompiled header
#                   (cmake/Kx2Pch.cmake; the libraries another).
set(KX2_TEST_OPT "" CACHE STRING "Optimisation of the test programs' own sources (empty: the build type's)")
option(KX2_TEST_UNITY "Compile each multi-source test program in combined batches" ON)
set(KX2_TEST_LINKER "lld" CACHE STRING "Linker of the test programs: lld, mold or empty for the default")
option(KX2_TEST_FOLD "Build the single-file test programs of a folder that share their settings as one program" ON)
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
# keeps each source its own compile (sources that clash when combined), and
# a single-source test its own program (see KX2_TEST_FOLD).
# A ctest timeout in seconds, stretched in sanitizer builds: instrumented
# code runs several times slower (ThreadSanitizer the most).
function(kx2_sanitized_timeout var)
  if(KX2_SANITIZE)
    math(EXPR stretched "${${var}} * 8")
    set(${var} ${stretched} PARENT_SCOPE)
  endif()
endfunction()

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
  kx2_test_pch(${name})
  set(labels ${A_LABEL})
  if(A_SLOW)
    list(APPEND labels slow)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  kx2_sanitized_timeout(A_TIMEOUT)
  # The program a ctest entry runs is chosen once the folder is read (see
  # kx2_fold_tests).
  set_target_properties(${name} PROPERTIES KX2_RUN_TARGET ${name} KX2_RUN_ARGS "")
  add_test(NAME ${name}
           COMMAND $<TARGET_FILE:$<TARGET_PROPERTY:${name},KX2_RUN_TARGET>> --gtest_color=no
                   $<TARGET_PROPERTY:${name},KX2_RUN_ARGS>
           COMMAND_EXPAND_LISTS)
  if(KX2_TEST_FOLD AND nsrc EQUAL 1 AND NOT A_NO_UNITY AND NOT KX2_SANITIZE AND NOT KX2_FUZZ)
    get_property(pending DIRECTORY PROPERTY KX2_FOLD_CANDIDATES)
    if(NOT pending)
      cmake_language(DEFER CALL kx2_fold_tests)
    endif()
    set_property(DIRECTORY APPEND PROPERTY KX2_FOLD_CANDIDATES ${name})
  endif()
  set_tests_properties(${name} PROPERTIES
    LABELS "${labels}" TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "KX2_FIXTURE_DIR=${KX2_FIXTURE_DIR};KX2_SOURCE_DIR=${PROJECT_SOURCE_DIR};KX2_BINARY_DIR=${CMAKE_BINARY_DIR}")
  # A first run (a fresh build folder has no timings yet) starts the long
  # cases first, so that on few cores the short ones fill in beside them
  # instead of one long case running alone at the end: the measured cost
  # when tests/test_costs.cmake lists it, else by label.
  if(DEFINED KX2_TEST_COST_${name})
    set_tests_properties(${name} PROPERTIES COST ${KX2_TEST_COST_${name}})
  elseif(A_SLOW)
    set_tests_properties(${name} PROPERTIES COST 1000)
  elseif("e2e" IN_LIST labels)
    set_tests_properties(${name} PROPERTIES COST 100)
  endif()
endfunction()

# kx2_fold_tests(): run at the end of a folder that made single-file test
# programs. Those whose settings match exactly (libraries, compile options,
# definitions, include folders, link options; nothing set on the source
# file; no plug-in factory of their own) are built together as one program,
# <first test>_with_<n>, which their ctest entries run with
# --kx2_source=<their file> (tests/gtest_main_by_file.cpp).
function(kx2_fold_tests)
  get_property(names DIRECTORY PROPERTY KX2_FOLD_CANDIDATES)
  set(keys)
  foreach(name ${names})
    get_target_property(src ${name} SOURCES)
    set(plain TRUE)
    foreach(p COMPILE_DEFINITIONS COMPILE_OPTIONS INCLUDE_DIRECTORIES SKIP_UNITY_BUILD_INCLUSION COMPILE_FLAGS)
      get_source_file_property(v ${src} ${p})
      if(v)
        set(plain FALSE)
      endif()
    endforeach()
    # A program holds one plug-in: a file that names its own factory keeps
    # its own program.
    get_filename_component(path ${src} ABSOLUTE)
    file(STRINGS ${path} factory REGEX "g_hostweave_plugin_factory")
    if(NOT plain OR factory)
      continue()
    endif()
    set(key)
    foreach(p LINK_LIBRARIES COMPILE_OPTIONS COMPILE_DEFINITIONS INCLUDE_DIRECTORIES LINK_OPTIONS COMPILE_FEATURES
              LINK_DIRECTORIES PRECOMPILE_HEADERS)
      get_target_property(v ${name} ${p})
      string(APPEND key "${p}=${v}|")
    endforeach()
    string(MD5 id "${key}")
    list(FIND keys ${id} at)
    if(at EQUAL -1)
      list(APPEND keys ${id})
    endif()
    list(APPEND members_${id} ${name})
  endforeach()
  foreach(id ${keys})
    list(LENGTH members_${id} n)
    if(n LESS 2)
      continue()
    endif()
    list(GET members_${id} 0 first)
    set(fold ${first}_with_${n})
    set(srcs)
    set(deps)
    foreach(name ${members_${id}})
      get_target_property(src ${name} SOURCES)
      list(APPEND srcs ${src})
      get_target_property(d ${name} MANUALLY_ADDED_DEPENDENCIES)
      if(d)
        list(APPEND deps ${d})
      endif()
    endforeach()
    if(NOT TARGET kx2_gtest_main_by_file)
      add_library(kx2_gtest_main_by_file STATIC ${PROJECT_SOURCE_DIR}/tests/gtest_main_by_file.cpp)
      kx2_target_defaults(kx2_gtest_main_by_file)
      kx2_test_build_options(kx2_gtest_main_by_file)
      target_link_libraries(kx2_gtest_main_by_file PRIVATE GTest::gtest)
    endif()
    add_executable(${fold} ${srcs})
    foreach(p LINK_LIBRARIES COMPILE_OPTIONS COMPILE_DEFINITIONS INCLUDE_DIRECTORIES LINK_OPTIONS COMPILE_FEATURES
              LINK_DIRECTORIES)
      get_target_property(v ${first} ${p})
      if(v)
        set_property(TARGET ${fold} PROPERTY ${p} "${v}")
      endif()
    endforeach()
    # Its own main instead of GoogleTest's.
    get_target_property(libs ${fold} LINK_LIBRARIES)
    list(TRANSFORM libs REPLACE "^GTest::gtest_main$" kx2_gtest_main_by_file)
    set_property(TARGET ${fold} PROPERTY LINK_LIBRARIES "${libs}")
    set_target_properties(${fold} PROPERTIES UNITY_BUILD ${KX2_TEST_UNITY} UNITY_BUILD_BATCH_SIZE 8)
    kx2_test_pch(${fold})
    if(deps)
      list(REMOVE_DUPLICATES deps)
      add_dependencies(${fold} ${deps})
    endif()
    foreach(name ${members_${id}})
      get_target_property(src ${name} SOURCES)
      get_filename_component(src ${src} ABSOLUTE)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
      set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON KX2_RUN_TARGET ${fold}
                            KX2_RUN_ARGS "--kx2_source=${rel}")
      add_dependencies(${name} ${fold})
    endforeach()
  endforeach()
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
    kx2_unity(${name})
    kx2_lib_pch(${name})
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()
