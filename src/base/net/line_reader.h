// LineReader: splits a response body into lines, for line-oriented streams such as
// server-sent events.
//
// A line ends at "\n"; a "\r" right before it is dropped too. A line longer than
// maxLineBytes (terminator excluded) is reported by one error naming the limit; the rest
// of that line is skipped and reading can go on with the next line. A last line without
// a terminator is returned at the end of the body.
//
// Threads: the thread that owns the BodyReader; the reader must outlive the LineReader.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/net/body_reader.h"

namespace travik::base::http {

class LineReader {
 public:
  LineReader(BodyReader& body, std::size_t maxLineBytes);

  // The next line without its terminator, nullopt at the end of the body, or an error
  // (from the body, or for a line over the limit).
  Result<std::optional<std::string>> next();

  // True when a whole line is already buffered, so next() will not wait for the body.
  bool lineBuffered() const;

 private:
  BodyReader& body_;
  std::size_t maxLineBytes_;
  void dropPending();

  std::string pending_;  // bytes read; those from start_ on are not yet returned as lines
  std::size_t start_ = 0;
  mutable std::size_t scanned_ = 0;  // bytes after start_ known to hold no '\n'
  bool skipping_ = false;            // dropping the rest of a line that was too long
  bool eof_ = false;
};

}  // namespace travik::base::http
