// ReplayReader: the run's record read back as stream frames, for subscribers that come
// back from a position older than the broadcaster's buffered frames. The broadcaster
// reads it piece by piece, so a long replay never sits in memory whole.
//
// A reader belongs to one replay and is used by one thread at a time; an opener may be
// called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace travik::runproxy::sse {

class ReplayReader {
 public:
  virtual ~ReplayReader() = default;
  // Appends to `out` the event frames of the recorded events after seq `after`, in seq
  // order, until about `maxBytes` were added or the record ends. Returns the seq of the
  // last frame added: `after` itself when the record holds nothing right after it.
  virtual base::Result<int64_t> appendFrames(int64_t after, std::size_t maxBytes, std::string& out) = 0;
};

using ReplayOpener = std::function<std::unique_ptr<ReplayReader>()>;

}  // namespace travik::runproxy::sse
