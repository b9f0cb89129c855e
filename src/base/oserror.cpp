#include "base/oserror.h"

#include <string.h>

namespace travik::base {

std::string errnoText(int errnum) {
  // strerrordesc_np, unlike strerror, neither depends on the locale nor shares a buffer
  // between threads.
  const char* desc = ::strerrordesc_np(errnum);
  if (desc == nullptr || desc[0] == '\0') return "errno " + std::to_string(errnum);
  std::string text(desc);
  // Go lowers the first letter unless it starts an acronym ("RFS specific error").
  if (text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string OsError::text() const {
  std::string out = op_;
  if (!path_.empty()) out += " " + path_;
  return out + ": " + errnoText(errnum_);
}

Error osError(std::string_view op, std::string_view path, int errnum) {
  return Error::make<OsError>(std::string(op), std::string(path), errnum);
}

}  // namespace travik::base
