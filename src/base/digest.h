// Content digests and encodings (OpenSSL EVP). Any thread.
#pragma once

#include <string>
#include <string_view>

namespace travik::base {

// The SHA-256 of `data` as 64 lowercase hexadecimal digits.
std::string sha256Hex(std::string_view data);

// Standard Base64 (RFC 4648 alphabet) with padding.
std::string base64(std::string_view data);

}  // namespace travik::base
