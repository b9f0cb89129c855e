// The final text of a turn: the last assistant text that is the agent's answer.
//
// Harnesses stream text parts as message_delta events whose payload holds the part (its
// id, type and whole text so far) and the message's role. Not every text part is an
// answer: a harness may stream a synthetic part (`part.synthetic` true, a spinner such
// as "Initializing snapshot...") and remove a part later, which the adapter records as a
// message_delta with `removed` true and the part's id in `partID`. Neither is ever the
// final text, and the real harnesses' turn-close events carry no text, so the final text
// is the most recently updated assistant text part that is neither synthetic nor
// removed, trimmed of white space. A part whose events carry no text so far (ACP agents
// stream deltas only) is the sum of its deltas.
//
// Threads: an AssistantTextTracker belongs to one thread; latestAssistantText is pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "harnessruntime/harnessruntime.h"

namespace travik::harnessruntime {

// The final-text members of a turn-close payload, in the order they are read.
inline constexpr std::string_view kFinalTextKeys[] = {"text",    "content", "message", "result",
                                                      "summary", "final",   "output"};

class AssistantTextTracker {
 public:
  // Takes one normalised event in stream order; anything but a message_delta of an
  // assistant text part, or a removal, is ignored.
  void observe(const NormalizedEvent& event);
  // The final text so far (trimmed), or empty.
  std::string text() const;
  void reset();

 private:
  struct Entry {
    uint64_t order = 0;  // of the part's latest update
    std::string text;
  };
  std::unordered_map<std::string, Entry> parts_;
  uint64_t next_ = 0;
};

// The final text of a list of events in recorded order (AssistantTextTracker over all).
std::string latestAssistantText(const std::vector<NormalizedEvent>& events);

// True when `payload` holds a non-empty string under one of kFinalTextKeys.
bool hasFinalText(const boost::json::object& payload);

}  // namespace travik::harnessruntime
