/*
 * Appends each event's text to the last chunk and notes its chunk, offset and length in the index,
 * through which reading back finds it.
 */
#include "runproxy/server/event_log.h"

namespace travik::runproxy::server {

void EventLog::append(const harnessruntime::NormalizedEvent& event) {
  appendText(harnessruntime::encodeJSON(event));
}

void EventLog::appendText(std::string_view json) {
  // A text larger than a chunk gets a chunk of its own, sized to fit.
  if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < json.size()) {
    chunks_.emplace_back();
    chunks_.back().reserve(std::max(chunkBytes_, json.size()));
  }
  std::string& chunk = chunks_.back();
  // The entry must be made before the append, while the chunk's size is still the offset at which
  // this text will start.
  index_.push_back(Entry{static_cast<uint32_t>(chunks_.size() - 1), static_cast<uint32_t>(chunk.size()),
                         static_cast<uint32_t>(json.size())});
  chunk.append(json);
}

std::string_view EventLog::text(std::size_t i) const {
  const Entry& e = index_[i];
  return std::string_view(chunks_[e.chunk]).substr(e.offset, e.length);
}

std::vector<harnessruntime::NormalizedEvent> EventLog::decodeAll() const {
  std::vector<harnessruntime::NormalizedEvent> out;
  out.reserve(index_.size());
  for (std::size_t i = 0; i < index_.size(); ++i) {
    auto decoded = harnessruntime::decodeNormalizedEvent(text(i));
    // Every text was written by encodeJSON, so it reads back.
    if (decoded.ok()) out.push_back(std::move(*decoded));
  }
  return out;
}

std::size_t EventLog::bytesHeld() const {
  std::size_t n = index_.capacity() * sizeof(Entry) + chunks_.capacity() * sizeof(std::string);
  for (const auto& c : chunks_) n += c.capacity();
  return n;
}

}  // namespace travik::runproxy::server
