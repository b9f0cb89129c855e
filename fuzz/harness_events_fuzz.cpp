// Harness events as a harness server might send them: the input is a run of event data
// texts separated by blank lines, normalised in order by one opencode and one kilo
// adapter (whose role map, ledgers and turn tracking carry over between events). Every
// normalised event must survive its own JSON form and goes through the final-text
// tracker; the import-output scanner sees the whole input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "harnessruntime/final_text.h"
#include "harnessruntime/opencode/adapter_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace travik::harnessruntime;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)opencode::sessionIDFromOutput(input);

  auto opencodeAdapter = opencode::NewAdapter();
  auto kiloAdapter = opencode::NewKiloAdapter();
  opencodeAdapter->beginTurnTracking("ses_1");
  AssistantTextTracker finalText;
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find("\n\n", start);
    if (end == std::string_view::npos) end = input.size();
    const RawEvent raw{"", std::string(input.substr(start, end - start))};
    (void)opencode::isTerminalEvent(raw.Type, raw.Data);
    for (opencode::Adapter* adapter : {opencodeAdapter.get(), kiloAdapter.get()}) {
      auto events = adapter->Normalize(raw);
      if (!events.ok()) continue;
      for (const NormalizedEvent& e : *events) {
        const std::string text = encodeJSON(e);
        auto back = decodeNormalizedEvent(text);
        if (!back.ok() || encodeJSON(*back) != text) std::abort();
        finalText.observe(e);
      }
    }
    start = end + 2;
  }
  (void)finalText.text();
  return 0;
}
