/*
 * Checks the two steps that examine kernel source: UTF-8 validation, and a scan that lists
 * top-level kernel entry points or reports the first bracket, comment or string error with its
 * line. The scan is expected to ignore comments and string contents, which would otherwise upset
 * the bracket count.
 */
#include <gtest/gtest.h>

#include <string>

#include "src/gpu/kernel_source.h"

namespace {

using hostweave::metal::IsValidUtf8;
using hostweave::metal::ScanKernelSource;

hostweave::metal::SourceScan Scan(const std::string& s) { return ScanKernelSource(s.data(), s.size()); }

TEST(KernelSource, Utf8Validation) {
  const std::string good = "kernel void A() {} // caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80";
  EXPECT_TRUE(IsValidUtf8(good.data(), good.size()));
  // In order: a lead byte with nothing after it, an overlong form, a surrogate, a code point above
  // U+10FFFF, a byte that is never valid, and a continuation byte without a lead.
  for (const std::string& bad : {std::string("\xC3"), std::string("\xC0\xAF"), std::string("\xED\xA0\x80"),
                                std::string("\xF4\x90\x80\x80"), std::string("\xFF"), std::string("a\x80")}) {
    EXPECT_FALSE(IsValidUtf8(bad.data(), bad.size()));
  }
}

TEST(KernelSource, FindsKernelDeclarations) {
  const auto s = Scan(
      "#include <metal_stdlib>\n"
      "using namespace metal;\n"
      "struct P { uint n; float v; };\n"
      "static float helper(float x) { return x * 2.0f; }\n"
      "// kernel void Commented(device float* d) {}\n"
      "kernel void Fill(constant P& p [[buffer(0)]], device float* d [[buffer(1)]],\n"
      "                 uint i [[thread_position_in_grid]]) {\n"
      "  if (i < p.n) d[i] = p.v; /* { unbalanced in a comment */\n"
      "}\n"
      "[[kernel]] void Copy(device const float* s [[buffer(1)]]) { const char* t = \"}\"; }\n");
  ASSERT_TRUE(s.ok) << s.error;
  // Both spellings, kernel and [[kernel]], count, in source order; the commented declaration does
  // not.
  EXPECT_EQ(s.kernels, (std::vector<std::string>{"Fill", "Copy"}));
}

TEST(KernelSource, ReportsBracketErrorsWithTheirLine) {
  struct Case {
    const char* src;
    const char* error;
  };
  const Case cases[] = {
      {"kernel void A() {\n  if (x) {\n}\n", "line 1: '{' is never closed"},
      {"kernel void A() {\n  x = (1 + 2];\n}\n", "line 2: expected expression before ']'"},
      {"kernel void A() { }\n}\n", "line 2: expected expression before '}'"},
      {"kernel void A() { /* never ends\n }", "line 1: unterminated comment"},
      {"kernel void A() {\n const char* s = \"abc;\n}", "line 2: missing terminating \" character"},
  };
  for (const Case& c : cases) {
    const auto s = Scan(c.src);
    EXPECT_FALSE(s.ok) << c.src;
    EXPECT_EQ(s.error, c.error);
  }
}

TEST(KernelSource, KernelsInsideBracesOrWithoutCallAreNotEntryPoints) {
  // Inner sits at brace depth one, and kernel_count merely begins with the keyword.
  const auto s = Scan("namespace n { kernel void Inner() {} }\nint kernel_count = 3;\n");
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_TRUE(s.kernels.empty());
}

}  // namespace
