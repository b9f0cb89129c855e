// EventLog: every recorded event of a run, kept for the completion as its compact JSON
// text in large shared chunks (about 12 bytes of index per event on top of the text), so
// a long run costs little more memory than its transcript's bytes.
//
// Not synchronised: its owner holds the lock (Server::mu_).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "harnessruntime/harnessruntime.h"

namespace travik::runproxy::server {

class EventLog {
 public:
  explicit EventLog(std::size_t chunkBytes = std::size_t{1} << 20) : chunkBytes_(chunkBytes) {}

  void append(const harnessruntime::NormalizedEvent& event);
  // An event already in its compact JSON form (encodeJSON's text).
  void appendText(std::string_view json);
  std::size_t size() const { return index_.size(); }
  // The compact JSON of event i (0-based).
  std::string_view text(std::size_t i) const;
  // Every event decoded back, in order.
  std::vector<harnessruntime::NormalizedEvent> decodeAll() const;
  // Bytes held (chunk capacities and the index), for the memory benchmark.
  std::size_t bytesHeld() const;

 private:
  struct Entry {
    uint32_t chunk;
    uint32_t offset;
    uint32_t length;
  };
  std::size_t chunkBytes_;
  std::vector<std::string> chunks_;
  std::vector<Entry> index_;
};

}  // namespace travik::runproxy::server
