// Internals shared by the JSON writer and reader; not for use outside src/base/json*.
//
// The syntax checker below exists only to explain a failed parse: Boost.JSON parses, and
// when it refuses a text the checker walks the same text byte by byte, the way a
// streaming decoder's state machine does, to name the offending character in the
// decoder's words. It also finds where the first value ends, which the repair path needs
// for texts that Boost refuses but a lenient decoder accepts (invalid UTF-8, unpaired
// surrogate escapes). All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace travik::base::json::detail {

// Length of the well-formed UTF-8 sequence at p, or 0 when the byte at p does not start
// one. No overlong forms, no surrogates, nothing above U+10FFFF; a sequence cut short
// by `end` is invalid as a whole, so each of its bytes is reported on its own.
inline size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned c = p[0];
  const auto avail = static_cast<size_t>(end - p);
  auto continuation = [](unsigned b) { return (b & 0xC0) == 0x80; };
  if (c < 0xC2) return 0;
  if (c < 0xE0) return avail >= 2 && continuation(p[1]) ? 2 : 0;
  if (c < 0xF0) {
    if (avail < 3) return 0;
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && continuation(p[2]) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (avail < 4) return 0;
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && continuation(p[2]) && continuation(p[3]) ? 4 : 0;
  }
  return 0;
}

// How the first value of a text looks to a streaming decoder.
struct FirstValue {
  enum class Kind { complete, empty, truncated, invalid };
  Kind kind;
  size_t end = 0;       // complete: offset just past the value
  std::string message;  // invalid: the syntax error
};
FirstValue scanFirst(std::string_view text, size_t maxDepth);

// The syntax error of a text that must hold exactly one value, or "" when it is valid.
std::string checkStrict(std::string_view text, size_t maxDepth);

// A byte as error texts show it: 'x', '"', '\'', '\x01', '\n', 'é' for 0xE9.
std::string quoteChar(unsigned char c);

}  // namespace travik::base::json::detail
