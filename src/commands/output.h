// Writing command results to standard output.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace travik::commands {

// Writes all of `text` to standard output (fd 1) and flushes it.
base::Status writeStdout(std::string_view text);

// Writes a value built by `fill` as JSON indented by two spaces, then a line feed.
template <class Fill>
base::Status writeIndentedJSON(Fill&& fill) {
  base::json::Writer w(2);
  fill(w);
  if (!w.ok()) return base::Error("json: unsupported value");
  std::string text = w.take();
  text += '\n';
  return writeStdout(text);
}

}  // namespace travik::commands
