// Finding programs to run.
//
// lookPath resolves a command name the way a shell would, against the PATH of this
// process, with Go's rules: a name containing '/' is used as it is; an empty PATH
// entry means the current directory, but a program found through a relative entry is
// refused rather than run by surprise. Pure apart from reading the environment and the
// file system; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace travik::base {

// exec: "name": <cause>, for a program that cannot be found or run. notFound() when no
// directory of $PATH had it.
class ExecError final : public ErrorNode {
 public:
  ExecError(std::string name, Error cause, bool notFound);
  std::string text() const override;
  const Error* cause() const override { return &cause_; }
  const std::string& name() const { return name_; }
  bool notFound() const { return notFound_; }

 private:
  std::string name_;
  Error cause_;
  bool notFound_;
};

// The running executable, from /proc/self/exe; empty when it cannot be read.
std::string executablePath();

// Where `name` would be run from: itself when it contains '/', else the first
// executable regular file of that name in a directory of $PATH. Errors read like
// exec: "name": executable file not found in $PATH
Result<std::string> lookPath(std::string_view name);

}  // namespace travik::base
