#pragma once
// Front end of kernel compilation: checks a kernel source text the way a
// compiler's first stages would (encoding, comments, literals, bracket
// nesting) and finds the kernel entry points it declares.

#include <cstddef>
#include <string>
#include <vector>

namespace hostweave {
namespace metal {

bool IsValidUtf8(const char* s, size_t len);

struct SourceScan {
  bool ok = false;
  std::string error;                // why the text does not compile, with its line
  std::vector<std::string> kernels;  // names of the declared kernel functions
};

// Declarations are "kernel <type> <name>(" or "[[kernel]] <type> <name>(" at
// file scope (outside any brace).
SourceScan ScanKernelSource(const char* s, size_t len);

}  // namespace metal
}  // namespace hostweave
