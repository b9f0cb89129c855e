// An order-keeping JSON token reader.
//
// Decoding an object into a map loses the order of its members and folds duplicate keys
// into one. The lifecycle commands of devcontainer.json are ordered task lists in which
// both matter, so they are read with this reader, which hands out one JSON text the way
// a streaming decoder does: delimiters, object keys and scalar values one token at a
// time (next), or the raw text of a whole value (rawValue), with more() telling whether
// the current array or object has another element.
//
// The reader keeps a small state machine of where it is (before a key, after a key,
// after a value...), so misplaced separators and delimiters are refused with the
// decoder's wording: "invalid character ']' after object key", "expected colon after
// object key", "unexpected EOF" inside an unfinished value, "EOF" at the end of the text.
// A value handed out by rawValue() has been checked to be one well-formed JSON value;
// strings are decoded by base::json (invalid UTF-8 becomes U+FFFD).
//
// Nesting is tracked without recursion, so hostile input costs memory in proportion to
// its size and never the stack. A TokenReader is a view over text the caller keeps alive
// and is used by one thread at a time.
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace travik::devcontainer {

struct Token {
  enum class Kind { delim, string, number, boolean, null };
  Kind kind = Kind::null;
  // delim: the bracket; string: the decoded text; number: the literal; boolean: "true" or
  // "false"; null: "null". Error messages print a token as this text.
  std::string text;

  bool isDelim(char c) const { return kind == Kind::delim && text.size() == 1 && text[0] == c; }
};

class TokenReader {
 public:
  // How much of the text is known to be well-formed already.
  enum class Text {
    unchecked,  // anything: every value is checked as it is read
    checked,    // the caller has parsed the whole text: raw values are handed out as found
  };

  explicit TokenReader(std::string_view text, Text kind = Text::unchecked) : text_(text), kind_(kind) {}

  // The next token. Separators (',' and ':') are consumed on the way and never returned.
  base::Result<Token> next();

  // True when the current array or object has another element, i.e. the next
  // significant byte exists and is not a closing bracket.
  bool more();

  // The raw text of the next whole value (an element, or a member's value after its
  // key), without surrounding white space.
  base::Result<std::string_view> rawValue();

  // Bytes of the text consumed so far.
  size_t offset() const { return pos_; }

 private:
  enum class State {
    topValue,
    arrayStart,
    arrayValue,
    arrayComma,
    objectStart,
    objectKey,
    objectColon,
    objectValue,
    objectComma,
  };

  // Skips white space; false at the end of the text.
  bool peek();
  bool valueAllowed() const;
  void valueEnd();
  base::Error tokenError(unsigned char c) const;
  base::Error endOfText() const;
  // The text of the value starting at pos_, found by matching quotes and brackets only,
  // and moves past it. Callers parse the text, which checks it.
  base::Result<std::string_view> scanExtent();
  // Parses the text scanExtent just returned, which checks it.
  base::Result<boost::json::value> parseValue(std::string_view raw) const;

  std::string_view text_;
  Text kind_;
  size_t pos_ = 0;
  State state_ = State::topValue;
  std::vector<State> stack_;  // the states to return to when the open containers close
};

// A byte as syntax errors show it: 'x', '"', '\'', '\n', '\x01'.
std::string quoteChar(unsigned char c);

}  // namespace travik::devcontainer
