#include "base/json_reader.h"

#include <boost/json/parser.hpp>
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

bool allFinite(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::double_:
      return std::isfinite(v.get_double());
    case boost::json::kind::array:
      for (const boost::json::value& e : v.get_array()) {
        if (!allFinite(e)) return false;
      }
      return true;
    case boost::json::kind::object:
      for (const boost::json::key_value_pair& m : v.get_object()) {
        if (!allFinite(m.value())) return false;
      }
      return true;
    default:
      return true;
  }
}

// Boost.JSON reads a number beyond the double range as infinity; a decoder refuses it
// and names the literal, which is found again in the text.
Error outOfRange(std::string_view text) {
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t j = i;
      while (j < text.size() && std::string_view("+-.eE0123456789").find(text[j]) != std::string_view::npos)
        ++j;
      const std::string literal(text.substr(i, j - i));
      if (std::isinf(std::strtod(literal.c_str(), nullptr))) {
        return Error("json: cannot unmarshal number " + literal + " into value of type float64");
      }
      i = j - 1;
    }
  }
  return Error("json: cannot unmarshal number into value of type float64");
}

// Parses `text` with Boost.JSON: its first value, or (strict) all of it.
Result<boost::json::value> parseText(std::string_view text, size_t maxDepth, bool strict, size_t& consumed) {
  boost::json::parse_options options;
  options.max_depth = maxDepth;
  unsigned char temp[4096];
  boost::json::parser parser(boost::json::storage_ptr(), options, temp);
  boost::system::error_code ec;
  consumed =
      strict ? parser.write(text.data(), text.size(), ec) : parser.write_some(text.data(), text.size(), ec);
  if (ec) return Error("json: " + ec.message());
  return parser.release();
}

Result<boost::json::value> parse(std::string_view text, size_t maxDepth, bool strict) {
  size_t consumed = 0;
  Result<boost::json::value> parsed = parseText(text, maxDepth, strict, consumed);
  std::string repaired;
  if (!parsed.ok()) {
    // Name the fault as a decoder would; a text the checker finds valid holds strings
    // that Boost refuses, and is parsed again once they are repaired.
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
    repaired = repairStrings(valid);
    text = repaired;
    parsed = parseText(text, maxDepth, true, consumed);
    if (!parsed.ok()) return parsed;
  }
  if (!allFinite(*parsed)) return outOfRange(text.substr(0, consumed));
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

Result<boost::json::value> parseStrict(std::string_view text, size_t maxDepth) {
  return parse(text, maxDepth, true);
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
