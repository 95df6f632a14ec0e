# cmake -DIN=<file.spv> -DOUT=<file.cpp> -DNAME=<symbol> -P embed_spirv.cmake
# Writes a C++ source holding the SPIR-V module as 32-bit words.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" n)
math(EXPR rem "${n} % 8")
if(n EQUAL 0 OR NOT rem EQUAL 0)
  message(FATAL_ERROR "${IN} is not a SPIR-V module")
endif()
string(REGEX REPLACE "(..)(..)(..)(..)" "0x\\4\\3\\2\\1u," words "${hex}")
string(REGEX REPLACE "((0x[0-9a-f]+u,){8})" "\\1\n" words "${words}")
math(EXPR bytes "${n} / 2")
file(WRITE "${OUT}.tmp"
"// Generated from ${IN}; do not edit.\n#include <cstddef>\n#include <cstdint>\n\nnamespace kx2 {\nnamespace shaders {\n"
"extern const uint32_t ${NAME}[];\nextern const size_t ${NAME}_size;\n"
"alignas(4) const uint32_t ${NAME}[] = {\n${words}\n};\nconst size_t ${NAME}_size = ${bytes};\n}  // namespace shaders\n}  // namespace kx2\n")
file(RENAME "${OUT}.tmp" "${OUT}")
