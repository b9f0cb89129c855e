// Terminal messages from the browser: a resize request or keyboard input. A message that
// reads as a resize is a JSON object whose "type" is "resize"; writing that request back
// as JSON reads as the same request. A message that does not start with '{' is input.
#include <string>

#include "base/json_writer.h"
#include "commands/tty.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace travik;
  using fuzz::check;
  const std::string_view message = fuzz::text(data, size);
  const auto resize = commands::decodeTTYResize(message);
  if (message.empty() || message.front() != '{') check(!resize);
  if (!resize) return 0;
  check(resize->type == "resize");

  base::json::Writer w;
  w.beginObject();
  w.key("type");
  w.string(resize->type);
  w.key("cols");
  w.integer(resize->cols);
  w.key("rows");
  w.integer(resize->rows);
  w.endObject();
  const auto again = commands::decodeTTYResize(w.take());
  check(again && again->type == resize->type && again->cols == resize->cols && again->rows == resize->rows);
  return 0;
}
