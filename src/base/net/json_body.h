// Reading a JSON answer as it arrives: the bytes of a body up to the end of its first
// JSON value, without waiting for the rest.
//
// A lenient JSON decoder reads only the first value of a body (base/json_reader.h). A
// server that sends a complete value and then keeps the connection open (or trails
// more bytes slowly) must not hold the reader until its time-out: readFirstJsonValue
// stops reading as soon as the bytes read hold one complete value, or as soon as they
// cannot start one (the decoder's error is then decided by the bytes already read).
//
// JsonValueEnd finds that point without validating: it follows strings, escapes and
// bracket depth, and a top-level number or literal ends at the first byte that cannot
// continue it. Anything malformed inside the value is left to the decoder, which sees
// the same leading bytes it would have seen in the whole body.
//
// Threads: the thread that reads the BodyReader.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/net/body_reader.h"

namespace travik::base::http {

class JsonValueEnd {
 public:
  // Scans the next bytes of a body; true once the first value is complete (or can be
  // no value at all) within the bytes fed so far.
  bool feed(std::string_view bytes);
  bool done() const { return state_ == State::done; }

 private:
  enum class State { before, container, string, scalar, done };
  State state_ = State::before;
  std::size_t depth_ = 0;  // open brackets, in a container
  bool inString_ = false;  // inside a string within a container
  bool escaped_ = false;   // the previous byte of a string was an unescaped backslash
};

// The body's bytes up to the end of its first JSON value (maybe more, never fewer),
// or all of it when it ends first. Fails with "response body larger than the limit of
// N bytes" when no value ends within maxBytes, or with the body's read error.
Result<std::string> readFirstJsonValue(BodyReader& body, std::size_t maxBytes);

// At most the first `maxBytes` bytes of the body (fewer when it ends first); for error
// answers that are shown cut short anyway.
Result<std::string> readPrefix(BodyReader& body, std::size_t maxBytes);

}  // namespace travik::base::http
