// Questions and their replies: the input is read both as a browser's /command body (a
// question reply or a prompt) and as the properties of a harness's question.asked event.
//
// A command body that decodes must pass or fail the payload checks without fault, and
// its JSON form must be stable: encoding what the encoded form decodes to gives the
// same text (the first encoding may differ from the input, e.g. invalid UTF-8 becomes
// U+FFFD). A valid reply's answers make the reply summary. The question event goes
// through the opencode and kilo adapters, and every normalised event must survive its
// own JSON form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_writer.h"
#include "harnessruntime/opencode/adapter_internal.h"
#include "runproxy/replies/queue.h"
#include "runproxy/server/server.h"

namespace {

using namespace travik;

std::string encodeItem(const runproxy::replies::QueueItem& item) {
  base::json::Writer w;
  runproxy::replies::writeJSON(w, item);
  if (!w.ok()) std::abort();  // strings only: always encodable
  return w.take();
}

void commandBody(std::string_view input) {
  auto item = runproxy::replies::decodeQueueItem(input);
  if (!item.ok()) return;
  const auto problem = runproxy::replies::validateCommandPayload(*item);
  if (!problem && item->Type == "question_reply") {
    if (item->Answers.empty() || item->Answers.size() > runproxy::replies::kMaxAnswerRows) std::abort();
    (void)runproxy::server::humanReplySummary(item->Answers);
  }
  const std::string once = encodeItem(*item);
  auto back = runproxy::replies::decodeQueueItem(once);
  if (!back.ok()) std::abort();
  const std::string twice = encodeItem(*back);
  auto third = runproxy::replies::decodeQueueItem(twice);
  if (!third.ok() || encodeItem(*third) != twice) std::abort();
}

void questionEvent(std::string_view input) {
  auto properties = base::json::parseFirst(input);
  if (!properties.ok()) return;
  base::json::Writer w;
  w.beginObject();
  w.key("type");
  w.string("question.asked");
  w.key("properties");
  w.value(*properties);
  w.endObject();
  if (!w.ok()) return;
  const harnessruntime::RawEvent raw{"", w.take()};
  auto opencodeAdapter = harnessruntime::opencode::NewAdapter();
  auto kiloAdapter = harnessruntime::opencode::NewKiloAdapter();
  opencodeAdapter->beginTurnTracking("ses_1");
  for (harnessruntime::opencode::Adapter* adapter : {opencodeAdapter.get(), kiloAdapter.get()}) {
    auto events = adapter->Normalize(raw);
    if (!events.ok()) continue;
    for (const harnessruntime::NormalizedEvent& e : *events) {
      const std::string text = harnessruntime::encodeJSON(e);
      auto back = harnessruntime::decodeNormalizedEvent(text);
      if (!back.ok() || harnessruntime::encodeJSON(*back) != text) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  commandBody(input);
  questionEvent(input);
  return 0;
}
