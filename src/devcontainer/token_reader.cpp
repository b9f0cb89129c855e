/*
 * Walks a JSON text from left to right, with pos_ marking the next unread byte and state_ saying
 * what may legally stand there. Opening a container through next() pushes the surrounding state,
 * and closing it pops that state and marks the container as a finished value. Scalars and raw
 * values take two steps: scanExtent finds where the value ends and moves past it, then parseValue
 * checks exactly that slice. Calls to next(), more() and rawValue() can be mixed, since they share
 * the same position and state. Raw texts are views into the input, while tokens own their text.
 */
#include "devcontainer/token_reader.h"

#include "base/json.h"
#include "base/quote.h"

namespace travik::devcontainer {
namespace {

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Bytes that end a number or literal: white space, separators, and the start or end of
// another value.
bool endsScalar(unsigned char c) {
  return isSpace(c) || c == ',' || c == ':' || c == ']' || c == '}' || c == '[' || c == '{' || c == '"';
}

// Offset just past the closing quote of the string that opens at `start`, or npos when
// the text ends first.
size_t endOfString(std::string_view text, size_t start) {
  for (size_t i = start + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Offset just past the bracket that closes the container opening at `start`, or npos.
// Brackets are only counted here; the caller's full parse catches mismatched kinds.
size_t endOfContainer(std::string_view text, size_t start) {
  size_t depth = 0;
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    // Strings are skipped whole so that brackets inside them are not counted: in {"a":"}"} only
    // the last byte closes the object.
    if (c == '"') {
      i = endOfString(text, i);
      if (i == std::string_view::npos) return i;
      // endOfString returns the offset after the quote and the loop adds one more, so without this
      // step the byte after the string would be missed.
      --i;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      // The byte at start is an opening bracket, so depth is at least 1 here and the decrement
      // cannot wrap.
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

// The two quote characters come first because their escaping is the reverse of that in a
// double-quoted string: inside single quotes only the single quote needs a backslash.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  const char byte = static_cast<char>(c);
  // Borrows the escape from base::quote and swaps the surrounding double quotes for single ones.
  const std::string quoted = base::quote(std::string_view(&byte, 1));
  return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

// Moves pos_ but leaves state_ alone, so more() can advance offset() without consuming a token.
bool TokenReader::peek() {
  while (pos_ < text_.size() && isSpace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  return pos_ < text_.size();
}

bool TokenReader::valueAllowed() const {
  switch (state_) {
    case State::topValue:
    case State::arrayStart:
    case State::arrayValue:
    case State::objectValue:
      return true;
    default:
      return false;
  }
}

// Moves from expecting a value to expecting a separator or closing bracket. At the top level the
// state stays topValue, so a further value may follow there.
void TokenReader::valueEnd() {
  switch (state_) {
    case State::arrayStart:
    case State::arrayValue:
      state_ = State::arrayComma;
      break;
    case State::objectValue:
      state_ = State::objectComma;
      break;
    default:
      break;
  }
}

base::Error TokenReader::tokenError(unsigned char c) const {
  std::string context;
  switch (state_) {
    case State::arrayComma:
      context = " after array element";
      break;
    case State::objectStart:
    case State::objectKey:
      context = " looking for beginning of object key string";
      break;
    case State::objectColon:
      context = " after object key";
      break;
    case State::objectComma:
      context = " after object key:value pair";
      break;
    default:
      context = " looking for beginning of value";
      break;
  }
  return base::Error("invalid character " + quoteChar(c) + context);
}

// The text may end cleanly only between top-level values.
base::Error TokenReader::endOfText() const {
  return base::Error(stack_.empty() && state_ == State::topValue ? "EOF" : "unexpected EOF");
}

// Expects pos_ on a byte that is not white space, so callers run peek() first. When the value is
// unfinished, pos_ stays at its start.
base::Result<std::string_view> TokenReader::scanExtent() {
  const size_t start = pos_;
  const char c = text_[start];
  size_t end;
  if (c == '"') {
    end = endOfString(text_, start);
  } else if (c == '[' || c == '{') {
    end = endOfContainer(text_, start);
  } else {
    end = start;
    while (end < text_.size() && !endsScalar(static_cast<unsigned char>(text_[end]))) ++end;
    // A byte that cannot start a value is handed to the parser alone, which names it.
    if (end == start) end = start + 1;
  }
  if (end == std::string_view::npos) return base::Error("unexpected EOF");
  pos_ = end;
  return text_.substr(start, end - start);
}

base::Result<boost::json::value> TokenReader::parseValue(std::string_view raw) const {
  auto value = base::json::parseStrict(raw);
  // A number or literal cut short by the byte after it ("tru}") is reported with that
  // byte, as a decoder reading on would see it.
  const char first = raw.front();
  // Relies on pos_ standing just past raw, as scanExtent leaves it. For "tru}" raw is "tru", and
  // the second parse covers "tru}" so that the error names the bracket.
  if (!value.ok() && first != '"' && first != '[' && first != '{' && pos_ < text_.size()) {
    return base::json::parseStrict(text_.substr(pos_ - raw.size(), raw.size() + 1)).error();
  }
  return value;
}

// Each pass consumes either a separator, which only changes the state and loops, or one token,
// which is returned.
base::Result<Token> TokenReader::next() {
  for (;;) {
    if (!peek()) return endOfText();
    const auto c = static_cast<unsigned char>(text_[pos_]);
    switch (c) {
      case '[':
      case '{':
        if (!valueAllowed()) return tokenError(c);
        ++pos_;
        // The state saved is the one before the bracket. For [{}] the outer bracket saves topValue
        // and the inner one arrayStart; '}' restores arrayStart, which valueEnd turns into
        // arrayComma, and ']' then restores topValue.
        stack_.push_back(state_);
        state_ = c == '[' ? State::arrayStart : State::objectStart;
        return Token{Token::Kind::delim, std::string(1, static_cast<char>(c))};
      case ']':
      case '}': {
        // A bracket closes only its own kind, and only straight after the opening or after a
        // finished element, so "[1,]" is refused in state arrayValue. These states exist only
        // inside an open container, so stack_ is not empty below.
        const bool closes = c == ']' ? state_ == State::arrayStart || state_ == State::arrayComma
                                     : state_ == State::objectStart || state_ == State::objectComma;
        if (!closes) return tokenError(c);
        ++pos_;
        state_ = stack_.back();
        stack_.pop_back();
        valueEnd();
        return Token{Token::Kind::delim, std::string(1, static_cast<char>(c))};
      }
      case ':':
        if (state_ != State::objectColon) return tokenError(c);
        ++pos_;
        state_ = State::objectValue;
        continue;
      case ',':
        if (state_ == State::arrayComma) {
          state_ = State::arrayValue;
        } else if (state_ == State::objectComma) {
          state_ = State::objectKey;
        } else {
          return tokenError(c);
        }
        ++pos_;
        continue;
      default:
        break;
    }
    const bool isKey = state_ == State::objectStart || state_ == State::objectKey;
    // valueAllowed() is false in both key states, so nothing but a quote can start a key.
    if (!(isKey && c == '"') && !valueAllowed()) return tokenError(c);
    TRAVIK_TRY_ASSIGN(const std::string_view raw, scanExtent());
    TRAVIK_TRY_ASSIGN(const boost::json::value value, parseValue(raw));
    Token token;
    switch (value.kind()) {
      case boost::json::kind::string:
        token = {Token::Kind::string, std::string(value.get_string())};
        break;
      case boost::json::kind::bool_:
        token = {Token::Kind::boolean, value.get_bool() ? "true" : "false"};
        break;
      case boost::json::kind::null:
        token = {Token::Kind::null, "null"};
        break;
      default:
        // Keeps the number as written, so 1e3 stays 1e3 and is not reformatted.
        token = {Token::Kind::number, std::string(raw)};
        break;
    }
    if (isKey) {
      state_ = State::objectColon;
    } else {
      valueEnd();
    }
    return token;
  }
}

// Looks at one byte and judges nothing else: a comma or a stray colon also gives true, and the
// following next() or rawValue() accepts or refuses it.
bool TokenReader::more() {
  if (!peek()) return false;
  const char c = text_[pos_];
  return c != ']' && c != '}';
}

base::Result<std::string_view> TokenReader::rawValue() {
  // Consumes the separator still pending from the previous element or key, so callers can go
  // straight from a key to its value.
  if (state_ == State::arrayComma || state_ == State::objectColon) {
    const bool array = state_ == State::arrayComma;
    if (!peek()) return endOfText();
    if (text_[pos_] != (array ? ',' : ':')) {
      return base::Error(array ? "expected comma after array element" : "expected colon after object key");
    }
    ++pos_;
    state_ = array ? State::arrayValue : State::objectValue;
  }
  // Refuses a call where a key is due, for instance straight after an opening brace.
  if (!valueAllowed()) return base::Error("not at beginning of value");
  if (!peek()) return endOfText();
  TRAVIK_TRY_ASSIGN(const std::string_view raw, scanExtent());
  // Parsed only for the check; the value is dropped because the caller wants the text. A container
  // is consumed whole here, so stack_ is not touched.
  if (kind_ == Text::unchecked) TRAVIK_TRY(parseValue(raw));
  valueEnd();
  return raw;
}

}  // namespace travik::devcontainer
