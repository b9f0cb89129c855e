// A byte-at-a-time JSON syntax checker whose states and error texts are those of the
// classic decoder state machine, so that diagnostics read the way users of JSON tools
// expect. It runs only after Boost.JSON refused a text, so it favours plainness over speed.
#include <cstdio>
#include <vector>

#include "base/json_detail.h"

namespace travik::base::json::detail {
namespace {

// Exactly the four bytes JSON allows as whitespace. A vertical tab or form feed does not count and
// is refused like any other stray byte.
bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A push-down state machine fed one byte per step. state_ says which bytes may come next, and
// stack_ records the open containers. A number has no closing byte, so it ends only when the byte
// after it arrives, and a caller at the end of its text has to feed a space to finish one. Each
// text needs a fresh Scanner, since nothing resets it.
class Scanner {
 public:
  enum class Op {
    proceed,
    endContainer,  // a '}' or ']' closed a container
    end,           // the top-level value ended before this byte
    error,
  };

  explicit Scanner(size_t maxDepth) : maxDepth_(maxDepth) {}

  Op step(unsigned char c);
  // Tells the closing of the outermost container from that of a nested one after endContainer.
  bool nestingEmpty() const { return stack_.empty(); }
  // Stays true once set, even when a later byte is refused, so error() has to be consulted first.
  bool endTop() const { return endTop_; }
  // Can be non-empty although step returned end: trailing data is recorded here without being
  // reported as Op::error on that byte.
  const std::string& error() const { return error_; }

 private:
  enum class State {
    beginValue,
    beginValueOrEmpty,
    beginStringOrEmpty,
    beginString,
    endValue,
    endTop,
    inString,
    inStringEsc,
    inStringEscU,
    inStringEscU1,
    inStringEscU12,
    inStringEscU123,
    neg,
    one,
    zero,
    dot,
    dot0,
    exp,
    expSign,
    exp0,
    t,
    tr,
    tru,
    f,
    fa,
    fal,
    fals,
    n,
    nu,
    nul,
    failed,
  };
  // What the innermost open container is waiting for. In {"a":1} the entry starts as objectKey,
  // turns into objectValue at the colon and is popped at the brace; a comma would turn it back
  // into objectKey.
  enum class Parse { objectKey, objectValue, arrayValue };

  Op go(State next) {
    state_ = next;
    return Op::proceed;
  }
  // Enters failed, which no byte leaves, so the first error text is the one that survives.
  Op fail(unsigned char c, std::string_view context) {
    state_ = State::failed;
    error_ = "invalid character " + quoteChar(c) + " " + std::string(context);
    return Op::error;
  }
  Op literal(unsigned char c, unsigned char want, State next, std::string_view context) {
    return c == want ? go(next) : fail(c, context);
  }
  // The limit is tested after the push, so exactly maxDepth levels are accepted: with a limit of
  // 2, [[ passes and the third [ fails. On failure, fail replaces the state set here.
  Op push(unsigned char c, Parse p, State next) {
    state_ = next;
    stack_.push_back(p);
    return stack_.size() <= maxDepth_ ? Op::proceed : fail(c, "exceeded max depth");
  }
  // Needs a non-empty stack, which endValue checks before calling. Closing the outermost container
  // ends the top-level value at once, without waiting for another byte.
  Op pop() {
    stack_.pop_back();
    if (stack_.empty()) {
      state_ = State::endTop;
      endTop_ = true;
    } else {
      state_ = State::endValue;
    }
    return Op::endContainer;
  }

  Op beginValue(unsigned char c);
  Op beginString(unsigned char c);
  Op endValue(unsigned char c);
  Op atEndTop(unsigned char c);
  Op zero(unsigned char c);
  Op expSign(unsigned char c);

  size_t maxDepth_;
  State state_ = State::beginValue;
  std::vector<Parse> stack_;
  bool endTop_ = false;
  std::string error_;
};

Scanner::Op Scanner::beginValue(unsigned char c) {
  if (isSpace(c)) return go(State::beginValue);
  switch (c) {
    case '{':
      return push(c, Parse::objectKey, State::beginStringOrEmpty);
    case '[':
      return push(c, Parse::arrayValue, State::beginValueOrEmpty);
    case '"':
      return go(State::inString);
    case '-':
      return go(State::neg);
    case '0':
      return go(State::zero);
    case 't':
      return go(State::t);
    case 'f':
      return go(State::f);
    case 'n':
      return go(State::n);
    default:
      // A leading plus sign or decimal point falls through to the error, so +1 and .5 are refused.
      if (c >= '1' && c <= '9') return go(State::one);
      return fail(c, "looking for beginning of value");
  }
}

Scanner::Op Scanner::beginString(unsigned char c) {
  if (isSpace(c)) return Op::proceed;
  if (c == '"') return go(State::inString);
  return fail(c, "looking for beginning of object key string");
}

// Handles the byte after a value or a key, and the stack top decides which of the two it was.
// Numbers also arrive here with the byte that ended them, so in [1] the ] both finishes the number
// and closes the array.
Scanner::Op Scanner::endValue(unsigned char c) {
  if (stack_.empty()) {
    state_ = State::endTop;
    endTop_ = true;
    return atEndTop(c);
  }
  if (isSpace(c)) return go(State::endValue);
  switch (stack_.back()) {
    case Parse::objectKey:
      if (c == ':') {
        stack_.back() = Parse::objectValue;
        return go(State::beginValue);
      }
      return fail(c, "after object key");
    case Parse::objectValue:
      if (c == ',') {
        // Goes to beginString rather than beginStringOrEmpty, so a brace straight after a comma is
        // refused.
        stack_.back() = Parse::objectKey;
        return go(State::beginString);
      }
      if (c == '}') return pop();
      return fail(c, "after object key:value pair");
    case Parse::arrayValue:
      if (c == ',') return go(State::beginValue);
      if (c == ']') return pop();
      return fail(c, "after array element");
  }
  return Op::error;
}

// The value is over whatever comes next; a non-space byte is remembered as the error a
// strict reader reports, while a streaming reader just stops before it.
Scanner::Op Scanner::atEndTop(unsigned char c) {
  if (!isSpace(c)) fail(c, "after top-level value");
  return Op::end;
}

// Handles what follows a complete integer part; state one shares it for a non-digit. A digit after
// a leading zero is not consumed as part of the number: [01] fails at the 1 with "after array
// element".
Scanner::Op Scanner::zero(unsigned char c) {
  if (c == '.') return go(State::dot);
  if (c == 'e' || c == 'E') return go(State::exp);
  return endValue(c);
}

Scanner::Op Scanner::expSign(unsigned char c) {
  if (isDigit(c)) return go(State::exp0);
  return fail(c, "in exponent of numeric literal");
}

Scanner::Op Scanner::step(unsigned char c) {
  switch (state_) {
    case State::beginValue:
      return beginValue(c);
    case State::beginValueOrEmpty:
      // The state must stay as it is here. Passing the space to beginValue would switch to the
      // state that no longer accepts ], and [ ] would be refused.
      if (isSpace(c)) return Op::proceed;
      if (c == ']') return endValue(c);
      return beginValue(c);
    case State::beginStringOrEmpty:
      if (isSpace(c)) return Op::proceed;
      if (c == '}') {
        // endValue accepts only a colon while the top is objectKey, so the entry is changed first
        // to let the brace of an empty object close it.
        stack_.back() = Parse::objectValue;
        return endValue(c);
      }
      return beginString(c);
    case State::beginString:
      return beginString(c);
    case State::endValue:
      return endValue(c);
    case State::endTop:
      return atEndTop(c);
    case State::inString:
      // Keys and values both end here, and endValue tells them apart by the stack.
      if (c == '"') return go(State::endValue);
      if (c == '\\') return go(State::inStringEsc);
      if (c < 0x20) return fail(c, "in string literal");
      return Op::proceed;
    case State::inStringEsc:
      switch (c) {
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
        case '\\':
        case '/':
        case '"':
          return go(State::inString);
        case 'u':
          return go(State::inStringEscU);
        default:
          return fail(c, "in string escape code");
      }
    case State::inStringEscU:
    case State::inStringEscU1:
    case State::inStringEscU12:
    case State::inStringEscU123: {
      if (!isHex(c)) return fail(c, "in \\u hexadecimal character escape");
      const State next[] = {State::inStringEscU1, State::inStringEscU12, State::inStringEscU123,
                            State::inString};
      // The distance from inStringEscU is the number of hex digits already read: 0 leads to
      // inStringEscU1, and 3 leads back to inString.
      return go(next[static_cast<int>(state_) - static_cast<int>(State::inStringEscU)]);
    }
    case State::neg:
      if (c == '0') return go(State::zero);
      if (c >= '1' && c <= '9') return go(State::one);
      return fail(c, "in numeric literal");
    case State::one:
      if (isDigit(c)) return Op::proceed;
      return zero(c);
    case State::zero:
      return zero(c);
    case State::dot:
      if (isDigit(c)) return go(State::dot0);
      return fail(c, "after decimal point in numeric literal");
    case State::dot0:
      if (isDigit(c)) return Op::proceed;
      // Does not go through zero(), which would accept a second decimal point, as in 1.2.3.
      if (c == 'e' || c == 'E') return go(State::exp);
      return endValue(c);
    case State::exp:
      if (c == '+' || c == '-') return go(State::expSign);
      return expSign(c);
    case State::expSign:
      return expSign(c);
    case State::exp0:
      if (isDigit(c)) return Op::proceed;
      return endValue(c);
    case State::t:
      return literal(c, 'r', State::tr, "in literal true (expecting 'r')");
    case State::tr:
      return literal(c, 'u', State::tru, "in literal true (expecting 'u')");
    case State::tru:
      return literal(c, 'e', State::endValue, "in literal true (expecting 'e')");
    case State::f:
      return literal(c, 'a', State::fa, "in literal false (expecting 'a')");
    case State::fa:
      return literal(c, 'l', State::fal, "in literal false (expecting 'l')");
    case State::fal:
      return literal(c, 's', State::fals, "in literal false (expecting 's')");
    case State::fals:
      return literal(c, 'e', State::endValue, "in literal false (expecting 'e')");
    case State::n:
      return literal(c, 'u', State::nu, "in literal null (expecting 'u')");
    case State::nu:
      return literal(c, 'l', State::nul, "in literal null (expecting 'l')");
    case State::nul:
      return literal(c, 'l', State::endValue, "in literal null (expecting 'l')");
    case State::failed:
      return Op::error;
  }
  return Op::error;
}

}  // namespace

FirstValue scanFirst(std::string_view text, size_t maxDepth) {
  Scanner s(maxDepth);
  for (size_t i = 0; i < text.size(); ++i) {
    switch (s.step(static_cast<unsigned char>(text[i]))) {
      case Scanner::Op::end:
        // The byte at i is not part of the value, so i is already the end offset: 12 x gives 2.
        // Any error recorded for that byte is ignored here.
        return {FirstValue::Kind::complete, i, {}};
      case Scanner::Op::endContainer:
        // The closing bracket belongs to the value, hence i + 1. In [[]] the first ] leaves one
        // level open and the scan goes on.
        if (s.nestingEmpty()) return {FirstValue::Kind::complete, i + 1, {}};
        break;
      case Scanner::Op::error:
        return {FirstValue::Kind::invalid, 0, s.error()};
      case Scanner::Op::proceed:
        break;
    }
  }
  // The end of the text ends a number or literal the way a space would.
  if (s.step(' ') == Scanner::Op::end) return {FirstValue::Kind::complete, text.size(), {}};
  // Separates a text with no value at all, including an empty one, from a value cut short such as
  // [1 or tru.
  for (char c : text) {
    if (!isSpace(static_cast<unsigned char>(c))) return {FirstValue::Kind::truncated, 0, {}};
  }
  return {FirstValue::Kind::empty, 0, {}};
}

std::string checkStrict(std::string_view text, size_t maxDepth) {
  Scanner s(maxDepth);
  for (char c : text) {
    if (s.step(static_cast<unsigned char>(c)) == Scanner::Op::error) return s.error();
  }
  // Has to come before the endTop test: for 1x the last byte both ends the value and records
  // "after top-level value", and the loop does not see that as Op::error.
  if (!s.error().empty()) return s.error();
  if (s.endTop()) return {};
  // Finishes a top-level number, string or literal that reaches the end of the text. The space can
  // itself be refused: tru yields an error about ' ' in literal true.
  s.step(' ');
  if (!s.error().empty()) return s.error();
  if (s.endTop()) return {};
  return "unexpected end of JSON input";
}

// Works on a single byte, not a decoded character, so a stray é in UTF-8 is reported by its first
// byte, 0xC3, as 'Ã'.
std::string quoteChar(unsigned char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '"':
      return "'\"'";
    case '\\':
      return "'\\\\'";
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    default:
      break;
  }
  char buf[16];
  if (c < 0x20 || c == 0x7F) {
    std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
  } else if (c < 0x7F) {
    std::snprintf(buf, sizeof buf, "'%c'", c);
  } else if (c < 0xA1 || c == 0xAD) {
    // Bytes above ASCII are shown as the Latin-1 character of the same number; the C1
    // controls, the no-break space and the soft hyphen are not printable.
    std::snprintf(buf, sizeof buf, "'\\u%04x'", c);
  } else {
    // Encodes the code point as two UTF-8 bytes, which is enough up to 0xFF: 0xE9 becomes 0xC3
    // 0xA9.
    std::snprintf(buf, sizeof buf, "'%c%c'", static_cast<char>(0xC0 | (c >> 6)),
                  static_cast<char>(0x80 | (c & 0x3F)));
  }
  return buf;
}

}  // namespace travik::base::json::detail
