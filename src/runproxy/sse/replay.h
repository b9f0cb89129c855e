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

struct ReplayPiece {
  int64_t last = 0;       // the seq of the last frame added (`after` when none was)
  int64_t resumesAt = 0;  // after a hole in the record: the seq it goes on with (0: none)
};

class ReplayReader {
 public:
  virtual ~ReplayReader() = default;
  // Appends to `out` the event frames of the recorded events after seq `after`, in seq
  // order, until about `maxBytes` were added, the record ends, or it has a hole.
  virtual base::Result<ReplayPiece> appendFrames(int64_t after, std::size_t maxBytes, std::string& out) = 0;
};

using ReplayOpener = std::function<std::unique_ptr<ReplayReader>()>;

}  // namespace travik::runproxy::sse
