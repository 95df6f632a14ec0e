# Instruction-set baseline of everything built here.
#
# By default the code is compiled for x86-64-v3 (Haswell and later, Zen and
# later: AVX2, FMA, F16C, BMI2), where Eigen's products and our filters run two
# to three times faster than at the plain x86-64 (SSE2) level. KX2_ARCH lowers
# (or raises) it for one build:
#   -DKX2_ARCH=x86-64-v2   SSE4.2 machines (Nehalem and later)
#   -DKX2_ARCH=x86-64      any 64-bit x86 (SSE2 only)
#   -DKX2_ARCH=native      the build machine itself (not for shipping)
#   -DKX2_ARCH=            the compiler's default
# Other processors ignore it.
set(KX2_ARCH "x86-64-v3" CACHE STRING
    "x86-64 instruction-set level: x86-64-v3 (default), x86-64-v2, x86-64, native, or empty for the compiler's default")

if(KX2_ARCH AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  include(CheckCXXCompilerFlag)
  string(MAKE_C_IDENTIFIER "KX2_HAVE_MARCH_${KX2_ARCH}" kx2_arch_check)
  check_cxx_compiler_flag("-march=${KX2_ARCH}" ${kx2_arch_check})
  if(NOT ${kx2_arch_check})
    message(FATAL_ERROR "The compiler does not accept -march=${KX2_ARCH}; choose another KX2_ARCH")
  endif()
  add_compile_options(-march=${KX2_ARCH})
  message(STATUS "Kadrix 2: instruction-set baseline ${KX2_ARCH}")
endif()
