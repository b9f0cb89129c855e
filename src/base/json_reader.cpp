#include "base/json_reader.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/json_detail.h"
#include "base/json_writer.h"

namespace travik::base::json {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the `\uXXXX` escape at text[i], or -1.
int escapedUnit(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int h = hexValue(text[k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

// Rewrites a syntactically valid text that Boost.JSON refuses into one it accepts, with
// the meaning a lenient decoder gives it: inside strings, each byte of invalid UTF-8
// becomes U+FFFD, and so does each surrogate escape that is not part of a pair.
std::string repairStrings(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = bytes[i];
    if (!inString || c == '"') {
      inString = inString != (c == '"');
      out.push_back(static_cast<char>(c));
    } else if (c == '\\') {
      const int unit = escapedUnit(text, i);
      size_t length = 2;
      if (unit >= 0xD800 && unit < 0xDC00 && escapedUnit(text, i + 6) >= 0xDC00 &&
          escapedUnit(text, i + 6) < 0xE000) {
        length = 12;
      } else if (unit >= 0xD800 && unit < 0xE000) {
        out.append("\\ufffd");
        i += 5;
        continue;
      } else if (unit >= 0) {
        length = 6;
      }
      out.append(text.substr(i, length));
      i += length - 1;
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (const size_t n = detail::utf8SequenceLength(bytes + i, bytes + text.size()); n != 0) {
      out.append(text.substr(i, n));
      i += n - 1;
    } else {
      out.append("\xEF\xBF\xBD");
    }
  }
  return out;
}

// Builds the value as Boost's own parser does, except for doubles: Boost 1.81 computes
// them with an approximation that is off by an ulp for about a fifth of all doubles (and
// reads 0e999 as infinity), so each literal is converted again, correctly rounded.
struct Builder {
  static constexpr size_t max_object_size = boost::json::object::max_size();
  static constexpr size_t max_array_size = boost::json::array::max_size();
  static constexpr size_t max_key_size = boost::json::string::max_size();
  static constexpr size_t max_string_size = boost::json::string::max_size();

  Builder(unsigned char* temp, size_t size) : st(boost::json::storage_ptr(), temp, size) {}

  using Code = boost::json::error_code;
  using View = boost::json::string_view;
  static std::string_view sv(View s) { return {s.data(), s.size()}; }

  bool on_document_begin(Code&) { return true; }
  bool on_document_end(Code&) { return true; }
  bool on_object_begin(Code&) { return true; }
  bool on_object_end(size_t n, Code&) { return st.push_object(n), true; }
  bool on_array_begin(Code&) { return true; }
  bool on_array_end(size_t n, Code&) { return st.push_array(n), true; }
  bool on_key_part(View s, size_t, Code&) { return st.push_chars(s), true; }
  bool on_key(View s, size_t, Code&) { return st.push_key(s), true; }
  bool on_string_part(View s, size_t, Code&) { return st.push_chars(s), true; }
  bool on_string(View s, size_t, Code&) { return st.push_string(s), true; }
  bool on_number_part(View s, Code&) { return number.append(s.data(), s.size()), true; }
  bool on_int64(int64_t i, View s, Code&) {
    // "-0" is how the writer prints the double -0, which an integer cannot hold.
    const bool negativeZero = i == 0 && (number.empty() ? !s.empty() && s.front() == '-' : number[0] == '-');
    number.clear();
    negativeZero ? st.push_double(-0.0) : st.push_int64(i);
    return true;
  }
  bool on_uint64(uint64_t u, View, Code&) { return number.clear(), st.push_uint64(u), true; }
  bool on_double(double, View s, Code&) {
    std::string_view literal = sv(s);
    if (!number.empty()) literal = number.append(s.data(), s.size());
    double d = 0;
    if (std::from_chars(literal.data(), literal.data() + literal.size(), d).ec != std::errc()) {
      // Out of range: strtod tells overflow (infinity) from underflow (zero).
      d = std::strtod(std::string(literal).c_str(), nullptr);
      if (std::isinf(d) && overflow.empty()) overflow = literal;
    }
    number.clear();
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, Code&) { return st.push_bool(b), true; }
  bool on_null(Code&) { return st.push_null(), true; }
  bool on_comment_part(View, Code&) { return true; }
  bool on_comment(View, Code&) { return true; }

  boost::json::value_stack st;
  std::string number;    // the start of a number literal split across buffers
  std::string overflow;  // the first literal beyond the double range
};

// Parses `text` with Boost.JSON: its first value, or (strict) all of it.
Result<boost::json::value> parseText(std::string_view text, size_t maxDepth, bool strict,
                                     const boost::json::storage_ptr& storage) {
  boost::json::parse_options options;
  options.max_depth = maxDepth;
  unsigned char temp[4096];
  boost::json::basic_parser<Builder> parser(options, temp, sizeof temp);
  parser.handler().st.reset(storage);
  boost::json::error_code ec;
  const size_t consumed = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && strict && consumed < text.size()) ec = boost::json::error::extra_data;
  if (ec) return Error("json: " + ec.message());
  // A decoder refuses a number it cannot hold, once the text has proved well-formed.
  if (!parser.handler().overflow.empty()) {
    return Error("json: cannot unmarshal number " + parser.handler().overflow +
                 " into value of type float64");
  }
  return parser.handler().st.release();
}

Result<boost::json::value> parse(std::string_view text, size_t maxDepth, bool strict,
                                 const boost::json::storage_ptr& storage = {}) {
  Result<boost::json::value> parsed = parseText(text, maxDepth, strict, storage);
  if (!parsed.ok()) {
    // Name the fault as a decoder would. A text the checker finds valid holds strings
    // that Boost refuses, and is parsed again once they are repaired (or a number out
    // of range, which the second parse reports again).
    std::string_view valid = text;
    if (strict) {
      if (std::string message = detail::checkStrict(text, maxDepth); !message.empty()) return Error(message);
    } else {
      const detail::FirstValue first = detail::scanFirst(text, maxDepth);
      switch (first.kind) {
        case detail::FirstValue::Kind::empty:
          return Error("EOF");
        case detail::FirstValue::Kind::truncated:
          return Error("unexpected EOF");
        case detail::FirstValue::Kind::invalid:
          return Error(first.message);
        case detail::FirstValue::Kind::complete:
          valid = text.substr(0, first.end);
          break;
      }
    }
    return parseText(repairStrings(valid), maxDepth, true, storage);
  }
  return parsed;
}

// One fold unit of a member name: an ASCII letter in lower case, the Kelvin sign as 'k'
// and the long s as 's'; any other byte as itself. Sets `length` to the bytes used.
unsigned foldUnit(std::string_view s, size_t i, size_t& length) {
  const auto c = static_cast<unsigned char>(s[i]);
  length = 1;
  if (c >= 'A' && c <= 'Z') return c + ('a' - 'A');
  if (c == 0xE2 && s.substr(i, 3) == "\xE2\x84\xAA") {
    length = 3;
    return 'k';
  }
  if (c == 0xC5 && s.substr(i, 2) == "\xC5\xBF") {
    length = 2;
    return 's';
  }
  return c;
}

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    size_t la = 0;
    size_t lb = 0;
    if (foldUnit(a, i, la) != foldUnit(b, j, lb)) return false;
    i += la;
    j += lb;
  }
  return i == a.size() && j == b.size();
}

}  // namespace

Result<boost::json::value> parseFirst(std::string_view text, size_t maxDepth) {
  return parse(text, maxDepth, false);
}

size_t firstValueLength(std::string_view text, size_t maxDepth) {
  const detail::FirstValue first = detail::scanFirst(text, maxDepth);
  switch (first.kind) {
    case detail::FirstValue::Kind::complete: {
      // The scanner ends a number at the end of the text; on a stream more digits may follow.
      const auto last = static_cast<unsigned char>(text[first.end - 1]);
      if (first.end == text.size() && last >= '0' && last <= '9') return 0;
      size_t end = first.end;
      while (end < text.size() &&
             (text[end] == ' ' || text[end] == '\t' || text[end] == '\r' || text[end] == '\n'))
        ++end;
      return end;
    }
    case detail::FirstValue::Kind::invalid:
      return text.size();
    case detail::FirstValue::Kind::empty:
    case detail::FirstValue::Kind::truncated:
      return 0;
  }
  return 0;
}

Result<boost::json::value> parseStrict(std::string_view text, size_t maxDepth) {
  return parse(text, maxDepth, true);
}

Result<boost::json::value> parseStrict(std::string_view text, const boost::json::storage_ptr& storage,
                                       size_t maxDepth) {
  return parse(text, maxDepth, true, storage);
}

const boost::json::value* member(const boost::json::object& object, std::string_view name) {
  if (const boost::json::value* exact = object.if_contains(name)) return exact;
  for (const boost::json::key_value_pair& m : object) {
    if (equalFold(m.key(), name)) return &m.value();
  }
  return nullptr;
}

std::string_view typeWord(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::object:
      return "object";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::null:
      return "null";
    default:
      return "number";
  }
}

Result<ObjectReader> ObjectReader::from(const boost::json::value& v, std::string_view typeName) {
  if (v.is_null()) return ObjectReader(nullptr, typeName);
  if (!v.is_object()) {
    return Error("json: cannot unmarshal " + std::string(typeWord(v)) + " into value of type " +
                 std::string(typeName));
  }
  return ObjectReader(&v.get_object(), typeName);
}

const boost::json::value* ObjectReader::find(std::string_view name) const {
  return object_ != nullptr ? member(*object_, name) : nullptr;
}

Error ObjectReader::mismatch(std::string_view what, std::string_view name, std::string_view type) const {
  return Error("json: cannot unmarshal " + std::string(what) + " into field " + typeName_ + "." +
               std::string(name) + " of type " + std::string(type));
}

Status ObjectReader::string(std::string_view name, std::string& out) const {
  const boost::json::value* v = find(name);
  if (v == nullptr || v->is_null()) return okStatus();
  if (!v->is_string()) return mismatch(typeWord(*v), name, "string");
  out.assign(v->get_string().data(), v->get_string().size());
  return okStatus();
}

Status ObjectReader::number(std::string_view name, double& out) const {
  const boost::json::value* v = find(name);
  if (v == nullptr || v->is_null()) return okStatus();
  if (!v->is_number()) return mismatch(typeWord(*v), name, "float64");
  out = v->to_number<double>();
  return okStatus();
}

Status ObjectReader::boolean(std::string_view name, bool& out) const {
  const boost::json::value* v = find(name);
  if (v == nullptr || v->is_null()) return okStatus();
  if (!v->is_bool()) return mismatch(typeWord(*v), name, "bool");
  out = v->get_bool();
  return okStatus();
}

Result<const boost::json::value*> ObjectReader::checkedInteger(std::string_view name, int64_t min,
                                                               uint64_t max,
                                                               std::string_view typeName) const {
  const boost::json::value* v = find(name);
  if (v == nullptr || v->is_null()) return static_cast<const boost::json::value*>(nullptr);
  switch (v->kind()) {
    case boost::json::kind::int64: {
      const int64_t i = v->get_int64();
      if (i < min || (i > 0 && static_cast<uint64_t>(i) > max)) {
        return mismatch("number " + std::to_string(i), name, typeName);
      }
      return v;
    }
    case boost::json::kind::uint64:
      if (v->get_uint64() > max) return mismatch("number " + std::to_string(v->get_uint64()), name, typeName);
      return v;
    case boost::json::kind::double_: {
      // Boost reads a literal with a fraction or an exponent as a double; such a literal
      // is not an integer even when its value is whole.
      const double d = v->get_double();
      if (d == 0 && std::signbit(d)) {
        // "-0" reads as the double -0 (so do "-0.0" and "-0e0"); as an integer it is 0.
        static const boost::json::value kZero(std::int64_t{0});
        return &kZero;
      }
      return mismatch(std::isfinite(d) ? "number " + formatNumber(d) : "number", name, typeName);
    }
    default:
      return mismatch(typeWord(*v), name, typeName);
  }
}

Result<ObjectReader> ObjectReader::object(std::string_view name, std::string_view typeName) const {
  const boost::json::value* v = find(name);
  if (v == nullptr || v->is_null()) return ObjectReader(nullptr, typeName);
  if (!v->is_object()) return mismatch(typeWord(*v), name, typeName);
  return ObjectReader(&v->get_object(), typeName);
}

}  // namespace travik::base::json
