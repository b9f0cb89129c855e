/*
 * Reads a response body only as far as its caller needs. readFirstJsonValue appends each chunk to
 * its result and feeds the same chunk to JsonValueEnd, a byte-wise state machine that keeps its
 * state between calls, so a chunk may end inside a string or an escape. readPrefix needs no
 * scanner and stops on size alone.
 */
#include "base/net/json_body.h"

namespace travik::base::http {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes that may continue a top-level number or literal (or a misspelt one, which the
// decoder then reports).
bool continuesScalar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
         c == '.';
}

}  // namespace

bool JsonValueEnd::feed(std::string_view bytes) {
  for (char c : bytes) {
    switch (state_) {
      case State::before:
        if (isSpace(c)) break;
        if (c == '{' || c == '[') {
          state_ = State::container;
          depth_ = 1;
        } else if (c == '"') {
          state_ = State::string;
        } else if (c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n') {
          state_ = State::scalar;
        } else {
          state_ = State::done;  // no value starts here; the decoder says why
        }
        break;
      case State::container:
        if (inString_) {
          if (escaped_) {
            escaped_ = false;
          } else if (c == '\\') {
            escaped_ = true;
          } else if (c == '"') {
            inString_ = false;
          }
        } else if (c == '"') {
          inString_ = true;
        } else if (c == '{' || c == '[') {
          ++depth_;
        } else if ((c == '}' || c == ']') && --depth_ == 0) {
          // Bracket kinds are not compared: "[1}" also takes the depth from 1 to 0 and ends the
          // value.
          state_ = State::done;
        }
        break;
      case State::string:
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          state_ = State::done;
        }
        break;
      case State::scalar:
        // A number has no closing byte, so "12" stays open until another byte, such as a newline,
        // or the end of the body.
        if (!continuesScalar(c)) state_ = State::done;
        break;
      case State::done:
        break;
    }
    if (state_ == State::done) return true;
  }
  return state_ == State::done;
}

Result<std::string> readFirstJsonValue(BodyReader& body, std::size_t maxBytes) {
  JsonValueEnd end;
  std::string out;
  while (!end.done()) {
    TRAVIK_TRY_ASSIGN(std::string_view chunk, body.read());
    if (chunk.empty()) break;
    out.append(chunk);
    // The limit applies only while the value is open: a chunk that completes it is accepted even
    // when it takes the total past maxBytes.
    if (!end.feed(chunk) && out.size() > maxBytes) {
      return errorf("response body larger than the limit of %zu bytes", maxBytes);
    }
  }
  return out;
}

Result<std::string> readPrefix(BodyReader& body, std::size_t maxBytes) {
  std::string out;
  while (out.size() < maxBytes) {
    // With maxBytes 10 and 4 bytes held, this asks for 6.
    TRAVIK_TRY_ASSIGN(std::string_view chunk, body.read(maxBytes - out.size()));
    if (chunk.empty()) break;
    out.append(chunk);
  }
  return out;
}

}  // namespace travik::base::http
