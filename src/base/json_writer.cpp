/*
 * Turns calls and boost::json trees into JSON text. Writer appends to one growing buffer: each
 * value or opening bracket goes through beforeValue(), which uses a stack of open containers to
 * place commas and line breaks, while value() walks a whole tree with an explicit depth and leaves
 * that stack alone. Both paths and quote() share escapeBody() for strings, and doubles share
 * formatNumberTo(). A non-finite number does not stop the writing but leaves an error behind, so
 * ok() has to be checked before take() clears it.
 */
#include "base/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <new>

#include "base/json_detail.h"

namespace travik::base::json {
namespace {

// Bytes copied into a string literal unchanged: printable ASCII and DEL, less the quote,
// the backslash and the three HTML-significant characters.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

// Writes the escaped body of a string literal (without the quotes) to `sink`, which has
// append(const char*, size_t). Runs of bytes that need no escape go out in one piece.
template <class Sink>
void escapeBody(Sink& sink, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const auto* run = p;
  auto flush = [&] {
    if (p != run) sink.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
  };
  while (p < end) {
    if (kPlain[*p]) {
      ++p;
      continue;
    }
    const unsigned c = *p;
    if (c >= 0x80) {
      const size_t n = detail::utf8SequenceLength(p, end);
      const bool separator = n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
      if (n != 0 && !separator) {
        p += n;
        continue;
      }
      flush();
      if (separator) {
        sink.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        p += 3;
      } else {
        sink.append("\\ufffd", 6);
        ++p;
      }
      run = p;
      continue;
    }
    flush();
    char esc[6] = {'\\', 0, 0, 0, 0, 0};
    size_t len = 2;
    switch (c) {
      case '"':
        esc[1] = '"';
        break;
      case '\\':
        esc[1] = '\\';
        break;
      case '\n':
        esc[1] = 'n';
        break;
      case '\r':
        esc[1] = 'r';
        break;
      case '\t':
        esc[1] = 't';
        break;
      default:
        esc[1] = 'u', esc[2] = '0', esc[3] = '0', esc[4] = kHex[c >> 4], esc[5] = kHex[c & 0xF];
        len = 6;
    }
    sink.append(esc, len);
    ++p;
    run = p;
  }
  flush();
}

struct StringSink {
  std::string& out;
  void append(const char* p, size_t n) { out.append(p, n); }
};

// Room for the longest text formatNumberTo() lays out: a sign, "0.", five zeros and 17 digits make
// 25 bytes, and exponent form needs at most 24.
constexpr size_t kNumberBufferSize = 40;
constexpr double kExactIntegerLimit = 9007199254740992.0;  // 2^53

// Writes the number text of finite `d` to `out` (kNumberBufferSize bytes) and returns
// its length.
size_t formatNumberTo(char* out, double d) {
  char* const first = out;
  // Whole numbers below 2^53 are their own shortest round-trip digits.
  if (std::fabs(d) < kExactIntegerLimit) {
    const auto i = static_cast<int64_t>(d);
    if (static_cast<double>(i) == d) {
      // The integer 0 has no sign, so negative zero gets its minus by hand and reads back as the
      // same double.
      if (i == 0 && std::signbit(d)) *out++ = '-';
      return static_cast<size_t>(std::to_chars(out, first + kNumberBufferSize, i).ptr - first);
    }
  }
  // The shortest digits come from to_chars in scientific form ("-d.ddde-XX"); they are
  // laid out in plain decimal by hand because to_chars' fixed form may print the exact
  // binary value of large numbers instead of the shortest digits.
  char sci[kNumberBufferSize];
  const char* sciEnd = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr;
  const double magnitude = std::fabs(d);
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    std::memcpy(out, sci, static_cast<size_t>(sciEnd - sci));
    return static_cast<size_t>(sciEnd - sci);
  }
  const char* p = sci;
  if (*p == '-') *out++ = *p++;
  char digits[20];
  size_t count = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  int exponent = 0;
  // from_chars accepts a leading minus but not a plus, so a plus is stepped over.
  std::from_chars(p[1] == '+' ? p + 2 : p + 1, sciEnd, exponent);
  if (exponent < 0) {
    *out++ = '0';
    *out++ = '.';
    // An exponent of -4 needs three zeros after the point: 0.00015 arrives as 1.5e-04, leaves the
    // digits 15 and becomes 0.00015 again.
    for (int z = -1; z > exponent; --z) *out++ = '0';
    std::memcpy(out, digits, count);
    out += count;
  } else {
    const auto intDigits = static_cast<size_t>(exponent) + 1;
    // The integer part has exponent + 1 digits, zero-padded when the digits run out: 1.5e+20 gives
    // 15 and 19 zeros, while 1.2345e+03 gives 1234 and leaves 5 for the fraction.
    for (size_t k = 0; k < intDigits; ++k) *out++ = k < count ? digits[k] : '0';
    if (count > intDigits) {
      *out++ = '.';
      std::memcpy(out, digits + intDigits, count - intDigits);
      out += count - intDigits;
    }
  }
  return static_cast<size_t>(out - first);
}

// Insertion sort wins for the handful of members a typical object has, and costs only a
// pass when they are already in order.
void sortMembers(const boost::json::key_value_pair** first, const boost::json::key_value_pair** last) {
  auto less = [](const boost::json::key_value_pair* a, const boost::json::key_value_pair* b) {
    return a->key() < b->key();
  };
  if (last - first > 16) {
    if (!std::is_sorted(first, last, less)) std::sort(first, last, less);
    return;
  }
  for (auto** i = first + 1; i < last; ++i) {
    const auto* item = *i;
    auto** j = i;
    for (; j > first && less(item, *(j - 1)); --j) *j = *(j - 1);
    *j = item;
  }
}

}  // namespace

Writer::Writer(int indent) : indent_(indent > 0 ? indent : 0) {}

Writer::~Writer() { std::free(buf_); }

// Doubling keeps repeated appends cheap, and len_ + n wins when one piece is larger: with 250 of
// 256 bytes used, a 300-byte piece gives 550, not 512. The block may move, so earlier results of
// reserve() and view() must not be used afterwards.
void Writer::grow(size_t n) {
  const size_t capacity = std::max({len_ + n, 2 * capacity_, size_t{256}});
  // On failure realloc leaves the old block intact and buf_ still owns it, so the destructor can
  // free it after the throw.
  auto* grown = static_cast<char*>(std::realloc(buf_, capacity));
  if (grown == nullptr) throw std::bad_alloc();
  buf_ = grown;
  capacity_ = capacity;
}

void Writer::newline(size_t depth) {
  const size_t spaces = depth * static_cast<size_t>(indent_);
  char* p = reserve(spaces + 1);
  *p = '\n';
  std::memset(p + 1, ' ', spaces);
  len_ += spaces + 1;
}

// Puts whatever is due before a value or opening bracket. After key() that is nothing, since key()
// has already written the comma, line break and colon. With no container open, nothing is added
// either.
void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (frames_.empty()) return;
  Frame& frame = frames_.back();
  if (!frame.empty) put(',');
  frame.empty = false;
  if (indent_ != 0) newline(frames_.size());
}

// Needs an open container, because it reads frames_.back(). Setting afterKey_ makes the next
// beforeValue() skip its comma, which would otherwise land between colon and value.
void Writer::key(std::string_view k) {
  Frame& frame = frames_.back();
  if (!frame.empty) put(',');
  frame.empty = false;
  if (indent_ != 0) newline(frames_.size());
  writeQuoted(k);
  if (indent_ != 0) {
    put(": ");
  } else {
    put(':');
  }
  afterKey_ = true;
}

void Writer::open(char bracket, bool array) {
  // Must run before the push: the comma and line break belong to the enclosing container, not to
  // the new one.
  beforeValue();
  put(bracket);
  frames_.push_back(Frame{array, true});
}

void Writer::close(char bracket) {
  // The flag is read before the pop but the depth after it, so the closing bracket lines up with
  // the line that opened the container.
  const bool empty = frames_.back().empty;
  frames_.pop_back();
  if (!empty && indent_ != 0) newline(frames_.size());
  put(bracket);
}

void Writer::beginObject() { open('{', false); }
void Writer::endObject() { close('}'); }
void Writer::beginArray() { open('[', true); }
void Writer::endArray() { close(']'); }

void Writer::string(std::string_view s) {
  beforeValue();
  writeQuoted(s);
}

void Writer::integer(int64_t v) {
  beforeValue();
  char* p = reserve(24);
  len_ = static_cast<size_t>(std::to_chars(p, p + 24, v).ptr - buf_);
}

void Writer::uinteger(uint64_t v) {
  beforeValue();
  char* p = reserve(24);
  len_ = static_cast<size_t>(std::to_chars(p, p + 24, v).ptr - buf_);
}

void Writer::number(double d) {
  beforeValue();
  writeDouble(d);
}

void Writer::boolean(bool b) {
  beforeValue();
  put(b ? std::string_view("true") : std::string_view("false"));
}

void Writer::null() {
  beforeValue();
  put("null");
}

// Nesting inside the tree travels as the depth argument, which starts from the containers already
// open, so the result is indented correctly within a record.
void Writer::value(const boost::json::value& v) {
  beforeValue();
  writeFree(v, frames_.size());
}

void Writer::value(const boost::json::object& o) {
  beforeValue();
  writeFreeObject(o, frames_.size());
}

void Writer::raw(std::string_view compactJson) {
  beforeValue();
  if (indent_ == 0) {
    put(compactJson);
  } else {
    reindent(compactJson);
  }
}

Status Writer::status() const {
  if (error_.empty()) return okStatus();
  return Error(error_);
}

std::string Writer::take() {
  std::string out(buf_, len_);
  len_ = 0;
  afterKey_ = false;
  frames_.clear();
  error_.clear();
  return out;
}

void Writer::writeQuoted(std::string_view s) {
  struct Sink {
    Writer& w;
    void append(const char* p, size_t n) { w.put(std::string_view(p, n)); }
  } sink{*this};
  // One reservation covers the common escape-free string.
  reserve(s.size() + 2);
  put('"');
  escapeBody(sink, s);
  put('"');
}

void Writer::writeDouble(double d) {
  if (!std::isfinite(d)) {
    // Only the first bad number is recorded. Writing null keeps the text well formed while the
    // caller carries on.
    if (error_.empty()) error_ = "json: unsupported value: " + formatNumber(d);
    put("null");
    return;
  }
  char* p = reserve(kNumberBufferSize);
  len_ += formatNumberTo(p, d);
}

void Writer::writeFree(const boost::json::value& v, size_t depth) {
  switch (v.kind()) {
    case boost::json::kind::null:
      put("null");
      return;
    case boost::json::kind::bool_:
      put(v.get_bool() ? std::string_view("true") : std::string_view("false"));
      return;
    case boost::json::kind::int64:
      // Integers beyond 2^53 can lose digits here: 9007199254740993 is written as
      // 9007199254740992. integer() keeps them exact.
      writeDouble(static_cast<double>(v.get_int64()));
      return;
    case boost::json::kind::uint64:
      writeDouble(static_cast<double>(v.get_uint64()));
      return;
    case boost::json::kind::double_:
      writeDouble(v.get_double());
      return;
    case boost::json::kind::string: {
      const boost::json::string& s = v.get_string();
      writeQuoted(std::string_view(s.data(), s.size()));
      return;
    }
    case boost::json::kind::array: {
      const boost::json::array& a = v.get_array();
      if (a.empty()) {
        put("[]");
        return;
      }
      put('[');
      bool first = true;
      for (const boost::json::value& element : a) {
        if (!first) put(',');
        first = false;
        if (indent_ != 0) newline(depth + 1);
        writeFree(element, depth + 1);
      }
      if (indent_ != 0) newline(depth);
      put(']');
      return;
    }
    case boost::json::kind::object:
      writeFreeObject(v.get_object(), depth);
      return;
  }
}

void Writer::writeFreeObject(const boost::json::object& o, size_t depth) {
  if (o.empty()) {
    put("{}");
    return;
  }
  // members_ is shared by all levels: this level owns the slice from `base` on, and
  // indexes it because deeper levels may reallocate the vector.
  const size_t base = members_.size();
  for (const boost::json::key_value_pair& member : o) members_.push_back(&member);
  sortMembers(members_.data() + base, members_.data() + members_.size());
  const size_t count = o.size();
  put('{');
  for (size_t i = 0; i < count; ++i) {
    // This pointer leads to the object's own pair, not into members_, so it stays valid when the
    // recursion below reallocates the vector.
    const boost::json::key_value_pair* member = members_[base + i];
    if (i != 0) put(',');
    if (indent_ != 0) newline(depth + 1);
    writeQuoted(member->key());
    if (indent_ != 0) {
      put(": ");
    } else {
      put(':');
    }
    writeFree(member->value(), depth + 1);
  }
  members_.resize(base);
  if (indent_ != 0) newline(depth);
  put('}');
}

// Lays out raw() text anew in one pass, without parsing the values. Brackets must be balanced,
// because depth is unsigned and would wrap on a surplus closer. For {"a":[1,2]} at depth 0 with an
// indent of 2, the line breaks are followed by 2, 4, 4, 2 and 0 spaces.
void Writer::reindent(std::string_view json) {
  size_t depth = frames_.size();
  const size_t n = json.size();
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (size_t i = 0; i < n; ++i) {
    const char c = json[i];
    switch (c) {
      case '"': {
        // Copy the literal through its closing quote, skipping escaped characters.
        size_t j = i + 1;
        while (j < n && json[j] != '"') j += json[j] == '\\' ? 2 : 1;
        // A backslash as the last character pushes j past n, hence the clamp. Taking the literal
        // whole keeps brackets and commas inside strings from being read as structure.
        j = std::min(j + 1, n);
        put(json.substr(i, j - i));
        i = j - 1;
        break;
      }
      case '{':
      case '[': {
        size_t j = i + 1;
        while (j < n && isSpace(json[j])) ++j;
        // An empty pair is consumed here as a unit, so in balanced text a closer that reaches the
        // next case ends a container with content.
        if (j < n && json[j] == (c == '{' ? '}' : ']')) {
          put(c);
          put(json[j]);
          i = j;
        } else {
          put(c);
          newline(++depth);
        }
        break;
      }
      case '}':
      case ']':
        newline(--depth);
        put(c);
        break;
      case ',':
        put(',');
        newline(depth);
        break;
      case ':':
        put(": ");
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      default:
        put(c);
    }
  }
}

std::string quote(std::string_view s) {
  std::string out;
  appendQuoted(out, s);
  return out;
}

void appendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  StringSink sink{out};
  escapeBody(sink, s);
  out.push_back('"');
}

std::string formatNumber(double d) {
  if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf";
  char buf[kNumberBufferSize];
  return std::string(buf, formatNumberTo(buf, d));
}

Result<std::string> encode(const boost::json::value& v, int indent) {
  Writer w(indent);
  w.value(v);
  // Tested before take(), which would erase the error.
  if (!w.ok()) return w.status().error();
  return w.take();
}

}  // namespace travik::base::json
