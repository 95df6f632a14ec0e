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

# kx2_gtest(name LABEL label SOURCES ... LIBS ... [SLOW] [TIMEOUT s])
# One GoogleTest executable run as one ctest case. (Per-TEST discovery would
# flatten the label and environment lists that ctest needs here.)
function(kx2_gtest name)
  cmake_parse_arguments(A "SLOW" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  kx2_target_defaults(${name})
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
