/*
 * Checks kernel source text without compiling it and finds the names of the kernel functions it
 * declares. ScanKernelSource() works in two passes: the first turns the text into tokens, dropping
 * comments, literals, numbers and preprocessor lines while matching brackets, and the second
 * searches those tokens for the kernel keyword. The first error ends the scan with its line
 * number, before any name is collected. Macros are not expanded, so names are taken as written.
 * IsValidUtf8() is a separate check that the scan does not call.
 */
#include "src/gpu/kernel_source.h"

#include <cctype>
#include <cstdint>

namespace hostweave {
namespace metal {

// Decodes each sequence to its code point and then checks the range. For the bytes C3 A9, the lead
// gives extra = 1 and cp = 3, and the next byte makes it (3 << 6) | 0x29 = 0xE9. Empty text is
// valid, and a NUL byte counts as a plain character.
bool IsValidUtf8(const char* s, size_t len) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  size_t i = 0;
  while (i < len) {
    const unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int extra;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte and all its continuation bytes must lie within len; a two-byte lead in the
    // last position has len - i = 1 and is refused before p[i + 1] is read.
    if (len - i <= static_cast<size_t>(extra)) return false;
    for (int k = 1; k <= extra; ++k) {
      const unsigned cc = p[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
      return false;
    i += static_cast<size_t>(extra) + 1;
  }
  return true;
}

namespace {

struct Token {
  enum Kind { kIdent, kPunct } kind;
  std::string text;
  // An opening brace is stored before the count rises and its closing brace after it falls, so
  // both carry the depth outside the block and file scope is 0.
  int brace_depth;  // depth of '{' nesting where the token starts
};

// The cast matters because bytes from 0x80 up can be negative as char, which isalpha does not
// accept.
inline bool IdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
inline bool IdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

}  // namespace

SourceScan ScanKernelSource(const char* s, size_t len) {
  SourceScan out;
  std::vector<Token> tokens;
  struct Open {
    char c;
    int line;
  };
  std::vector<Open> stack;
  int line = 1;
  int braces = 0;
  auto fail = [&](int at, const std::string& why) {
    out.ok = false;
    out.error = "line " + std::to_string(at) + ": " + why;
    return out;
  };

  size_t i = 0;
  while (i < len) {
    const char c = s[i];
    if (c == '\n') {
      ++line;
      ++i;
    } else if (c == '\0') {
      return fail(line, "stray NUL byte in the source");
    } else if (c == '/' && i + 1 < len && s[i + 1] == '/') {
      while (i < len && s[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < len && s[i + 1] == '*') {
      const int start = line;
      i += 2;
      while (i + 1 < len && !(s[i] == '*' && s[i + 1] == '/')) {
        if (s[i] == '\n') ++line;
        ++i;
      }
      if (i + 1 >= len) return fail(start, "unterminated comment");
      i += 2;
    } else if (c == '"' || c == '\'') {
      const int start = line;
      ++i;
      while (i < len && s[i] != c && s[i] != '\n') {
        if (s[i] == '\\' && i + 1 < len) ++i;
        ++i;
      }
      if (i >= len || s[i] != c) return fail(start, "missing terminating " + std::string(1, c) + " character");
      ++i;
    } else if (c == '#') {
      // Preprocessor line (include, define, pragma): skipped with continuations.
      while (i < len && s[i] != '\n') {
        // Brackets in a directive never reach the stack, so a macro may hold an unmatched one. The
        // newline that ends the directive is left for the main loop to count.
        if (s[i] == '\\' && i + 1 < len && s[i + 1] == '\n') {
          ++line;
          ++i;
        }
        ++i;
      }
    } else if (IdentStart(c)) {
      const size_t b = i;
      while (i < len && IdentChar(s[i])) ++i;
      tokens.push_back({Token::kIdent, std::string(s + b, i - b), braces});
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      while (i < len && (IdentChar(s[i]) || s[i] == '.')) ++i;
    } else if (c == '(' || c == '[' || c == '{') {
      stack.push_back({c, line});
      tokens.push_back({Token::kPunct, std::string(1, c), braces});
      if (c == '{') ++braces;
      ++i;
    } else if (c == ')' || c == ']' || c == '}') {
      const char want = c == ')' ? '(' : c == ']' ? '[' : '{';
      // A closer must match the innermost open bracket, so "(]" fails at the "]".
      if (stack.empty() || stack.back().c != want)
        return fail(line, "expected expression before '" + std::string(1, c) + "'");
      stack.pop_back();
      if (c == '}') --braces;
      tokens.push_back({Token::kPunct, std::string(1, c), braces});
      ++i;
    } else {
      if (!std::isspace(static_cast<unsigned char>(c)))
        tokens.push_back({Token::kPunct, std::string(1, c), braces});
      ++i;
    }
  }
  if (!stack.empty())
    return fail(stack.back().line, "'" + std::string(1, stack.back().c) + "' is never closed");

  for (size_t t = 0; t < tokens.size(); ++t) {
    // Only the keyword outside all braces counts. In "kernel void f(" the token before the
    // parenthesis is f, and "[[kernel]] void f(" gives the same name.
    if (tokens[t].kind != Token::kIdent || tokens[t].text != "kernel" || tokens[t].brace_depth != 0)
      continue;
    // The function name is the identifier right before the first '(' that
    // follows the keyword (skipping "]]" of the attribute form and the type).
    for (size_t u = t + 1; u < tokens.size(); ++u) {
      // Stops a keyword with no parameter list from picking up the name of a later function.
      if (tokens[u].kind == Token::kPunct && (tokens[u].text == "{" || tokens[u].text == ";")) break;
      if (tokens[u].kind == Token::kPunct && tokens[u].text == "(") {
        // The second test keeps "kernel(" from listing the keyword itself as a name.
        if (tokens[u - 1].kind == Token::kIdent && u - 1 > t) out.kernels.push_back(tokens[u - 1].text);
        break;
      }
    }
  }
  out.ok = true;
  return out;
}

}  // namespace metal
}  // namespace hostweave
