// What the fuzz targets share: a check that names its line and aborts (libFuzzer keeps
// the input), and the cuts that feed one input to an incremental reader in pieces of
// changing sizes, so that a target can compare a piecewise read with a whole one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace travik::fuzz {

inline void check(bool condition, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  if (condition) return;
  std::fprintf(stderr, "check failed at %s:%d\n", file, line);
  std::abort();
}

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// `input` cut into pieces of 1 to 8 bytes, the sizes taken from the input's own bytes so
// that every input is cut its own way (and the same way on every run).
inline std::vector<std::string_view> pieces(std::string_view input) {
  std::vector<std::string_view> out;
  size_t at = 0;
  for (size_t i = 0; at < input.size(); ++i) {
    const size_t n = 1 + static_cast<unsigned char>(input[i % input.size()]) % 8;
    out.push_back(input.substr(at, n));
    at += out.back().size();
  }
  return out;
}

}  // namespace travik::fuzz
