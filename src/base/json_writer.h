// The one JSON writer of the program.
//
// Every byte of JSON that travik emits goes through Writer, so the conventions live here
// and nowhere else (transcript hashes are computed over these exact bytes):
//   - records keep the member order the caller writes; free-form objects (boost::json
//     values) are written with their keys in ascending byte order, recursively;
//   - compact by default; with an indent of N, one member or element per line, N spaces
//     per level, `"key": value`, and empty containers kept as `{}` / `[]`;
//   - strings escape `"` `\` as `\"` `\\`, newline, carriage return and tab as `\n` `\r`
//     `\t`, other control characters as `\u00xx`, `<` `>` `&` as `\u003c` `\u003e`
//     `\u0026`, U+2028/U+2029 as `\u2028`/`\u2029`, and each byte of invalid UTF-8 as
//     `\ufffd`; everything else (DEL included) is copied as is;
//   - numbers of free-form values are doubles (integers inside a boost::json::value are
//     converted first) printed with the shortest digits that read back exactly: plain
//     decimals when 1e-6 <= |x| < 1e21, exponent form otherwise (`1e+21`, `1e-07`).
//     NaN and infinities cannot be written: the writer records an error instead.
//
// The caller is responsible for well-formed nesting (a key before each object member,
// matching begin/end calls); the writer does not validate structure.
// A Writer is a single-threaded object; the free functions may be called from any thread.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace travik::base::json {

class Writer {
 public:
  // indent: spaces per nesting level; 0 writes compact JSON.
  explicit Writer(int indent = 0);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view k);

  void string(std::string_view s);
  void integer(int64_t v);
  void uinteger(uint64_t v);
  // Shortest round-trip text; NaN and infinities make the writer fail (see ok()).
  void number(double d);
  void boolean(bool b);
  void null();

  // A free-form value: object keys sorted by bytes, every number written as a double.
  void value(const boost::json::value& v);
  void value(const boost::json::object& o);

  // Splices one JSON value that this writer's compact mode produced. In indented mode the
  // text is re-indented to the current level, so raw() and value() print alike.
  void raw(std::string_view compactJson);

  // False once an unsupported value (NaN, ±Inf) was written; status() then tells which.
  bool ok() const { return error_.empty(); }
  Status status() const;

  // The text written so far. take() returns it in a string of its own size and resets
  // the writer, which keeps its buffer for the next text.
  std::string_view view() const { return {buf_, len_}; }
  std::string take();

 private:
  struct Frame {
    bool array;
    bool empty;
  };

  void beforeValue();
  void open(char bracket, bool array);
  void close(char bracket);
  void newline(size_t depth);
  void writeFree(const boost::json::value& v, size_t depth);
  void writeFreeObject(const boost::json::object& o, size_t depth);
  void writeQuoted(std::string_view s);
  void writeDouble(double d);
  void reindent(std::string_view compactJson);

  char* reserve(size_t n) {
    if (capacity_ - len_ < n) grow(n);
    return buf_ + len_;
  }
  void grow(size_t n);
  void put(char c) { *reserve(1) = c, ++len_; }
  void put(std::string_view s) {
    std::memcpy(reserve(s.size()), s.data(), s.size());
    len_ += s.size();
  }

  // The output is buf_[0, len_). A malloc'd buffer grows with realloc, which moves
  // large blocks by remapping pages instead of copying and zero-filling them.
  char* buf_ = nullptr;
  size_t len_ = 0;
  size_t capacity_ = 0;
  int indent_;
  bool afterKey_ = false;
  std::vector<Frame> frames_;
  std::vector<const boost::json::key_value_pair*> members_;  // sort scratch, one slice per level
  std::string error_;
};

// One JSON string literal, quotes included, with the escapes above.
std::string quote(std::string_view s);
void appendQuoted(std::string& out, std::string_view s);

// The number text above; NaN and infinities, which JSON cannot hold, come out as
// "NaN", "+Inf" and "-Inf" for messages.
std::string formatNumber(double d);

// `v` as a free-form value, compact or indented; fails for NaN and infinities.
Result<std::string> encode(const boost::json::value& v, int indent = 0);

}  // namespace travik::base::json
