// Errors of system calls, worded the way Go prints them.
//
// errnoText(ENOENT) is "no such file or directory": the C library's description with
// its first letter lowered, and "errno N" for a number it does not know. osError()
// builds "open /x/y: no such file or directory" and keeps the numbers reachable
// through an OsError node, so a caller can decide on e.g. ENOENT:
//   if (auto* os = err.as<OsError>(); os && os->errnum() == ENOENT) ...
//
// Everything here is pure and may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace travik::base {

std::string errnoText(int errnum);

class OsError final : public ErrorNode {
 public:
  OsError(std::string op, std::string path, int errnum)
      : op_(std::move(op)), path_(std::move(path)), errnum_(errnum) {}
  // "op path: text", or "op: text" without a path.
  std::string text() const override;

  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  int errnum() const { return errnum_; }

 private:
  std::string op_;
  std::string path_;
  int errnum_;
};

Error osError(std::string_view op, std::string_view path, int errnum);

}  // namespace travik::base
