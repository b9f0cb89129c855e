// devcontainer.json as a hostile project could write it: the whole-document parser, and
// the order-keeping object reader and the port reader on text that has not been checked
// first. Beyond not crashing, a parsed configuration must hold what LoadConfig promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "devcontainer/parse.h"
#include "devcontainer/token_reader.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace travik::devcontainer;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto config = parse(text); config.ok()) {
    for (const int port : config->ForwardPorts) check(port >= 1 && port <= 65535);
    for (const auto* tasks : {&config->UpdateContentCommand, &config->PostCreateCommand}) {
      for (const Task& task : *tasks) check(!task.WaitForPostCreate);
    }
  } else {
    check(!config.error().text().empty());
  }

  (void)parseOrderedObject(text);
  (void)parseLifecycle(text, "post-start");
  if (auto port = parseForwardPort(text); port.ok()) check(*port >= 1 && *port <= 65535);

  // Every token or value the reader hands out moves it forward.
  TokenReader reader(text);
  for (size_t step = 0; step <= size; ++step) {
    const size_t before = reader.offset();
    const bool ok = step % 3 == 2 && reader.more() ? reader.rawValue().ok() : reader.next().ok();
    if (!ok) break;
    check(reader.offset() > before);
  }
  return 0;
}
