/*
 * Finds the answer text of a turn by keeping the current text of each assistant part under its id.
 * observe() filters the events and updates or erases parts, stamping each update with a rising
 * number; text() then picks the non-blank part with the highest stamp. The lookup helpers treat a
 * missing or mistyped member as empty, so odd payloads need no separate checks.
 */
#include "harnessruntime/final_text.h"

#include "base/strings.h"

namespace travik::harnessruntime {
namespace {

// A null object is accepted so that lookups can be chained through a missing part. The view points
// into the object and must not outlive it.
std::string_view stringAt(const boost::json::object* o, std::string_view key) {
  if (o == nullptr) return {};
  const boost::json::value* v = o->if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return v->get_string();
}

const boost::json::object* objectAt(const boost::json::object* o, std::string_view key) {
  if (o == nullptr) return nullptr;
  const boost::json::value* v = o->if_contains(key);
  return v != nullptr ? v->if_object() : nullptr;
}

bool flagAt(const boost::json::object* o, std::string_view key) {
  if (o == nullptr) return false;
  const boost::json::value* v = o->if_contains(key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

}  // namespace

void AssistantTextTracker::observe(const NormalizedEvent& event) {
  if (event.Kind != "message_delta" || !event.Payload) return;
  const boost::json::object& payload = *event.Payload;
  const boost::json::object* part = objectAt(&payload, "part");
  // Handled before the role check, so a removal takes effect even when its event names no role.
  if (flagAt(&payload, "removed")) {
    std::string_view id = stringAt(&payload, "partID");
    if (id.empty()) id = stringAt(part, "id");
    if (!id.empty()) parts_.erase(std::string(id));
    return;
  }
  std::string_view role = stringAt(&payload, "role");
  if (role.empty()) role = stringAt(part, "role");
  if (role != "assistant") return;
  // Reasoning is not the answer; a part without a type is taken as text.
  if (const std::string_view type = stringAt(part, "type"); !type.empty() && type != "text") return;
  std::string_view text = stringAt(&payload, "text");
  // A part streamed as deltas alone (no text so far in the event) grows by each delta.
  bool appendDelta = false;
  // Deltas "Hel" and "lo" for one part add up to "Hello"; an event that carries the whole text
  // replaces what was stored.
  if (text.empty()) {
    if (part == nullptr || part->contains("text")) {
      text = stringAt(part, "text");
    } else {
      text = stringAt(&payload, "delta");
      appendDelta = true;
    }
  }
  // A part without an id cannot be updated or removed later: each is a part of its own.
  std::string id(stringAt(part, "id"));
  // The counter rises with each stored part, so these made-up keys differ from one another.
  if (id.empty()) id = "\x01" + std::to_string(next_);
  // Erasing also drops text stored before the part was marked synthetic.
  if (flagAt(part, "synthetic")) {
    parts_.erase(id);
    return;
  }
  Entry& entry = parts_[id];
  // After updates to a, b and a again, a has order 3 and b has 2, so a is the latest.
  entry.order = ++next_;
  if (appendDelta) {
    entry.text.append(text);
  } else {
    entry.text.assign(text);
  }
}

std::string AssistantTextTracker::text() const {
  const Entry* best = nullptr;
  for (const auto& [id, entry] : parts_) {
    // The map has no useful order, so the stamps decide. A blank newest part is passed over for an
    // older one with text.
    if (best != nullptr && entry.order < best->order) continue;
    if (base::trimSpace(entry.text).empty()) continue;
    best = &entry;
  }
  return best != nullptr ? std::string(base::trimSpace(best->text)) : std::string();
}

void AssistantTextTracker::reset() {
  parts_.clear();
  next_ = 0;
}

std::string latestAssistantText(const std::vector<NormalizedEvent>& events) {
  AssistantTextTracker tracker;
  for (const NormalizedEvent& event : events) tracker.observe(event);
  return tracker.text();
}

bool hasFinalText(const boost::json::object& payload) {
  for (std::string_view key : kFinalTextKeys) {
    // The value is not trimmed, so a string of spaces counts as text here.
    if (!stringAt(&payload, key).empty()) return true;
  }
  return false;
}

}  // namespace travik::harnessruntime
