// Lenient JSON reading: the first value of a text, lenient member lookup, and a small
// record reader for decoding objects into structs.
//
// Boost.JSON does the parsing. Its error codes are not what users see: the texts follow
// the usual decoder wording, since they end up in messages such as
// "failed to decode error response: %v":
//   - empty or all-whitespace input              "EOF"
//   - input that ends inside a value              "unexpected EOF"
//   - a byte that cannot appear where it is       "invalid character 'x' looking for
//                                                 beginning of value" (or "after object key",
//                                                 "in string literal", ...)
// Characters in these texts are quoted like this: printable ASCII as 'x', a quote as '"',
// control characters as '\x01' or '\n'.
//
// Strings are read as a lenient decoder reads them: invalid UTF-8 and unpaired surrogate
// escapes become U+FFFD instead of failing. Whole numbers that fit are int64/uint64 values,
// other numbers correctly rounded doubles; a literal beyond the double range fails with
// "json: cannot unmarshal number 1e400 into value of type float64".
//
// Every function may be called from any thread; an ObjectReader is a view over a value
// that the caller keeps alive, and is as thread-safe as that value.
#pragma once

#include <boost/json/value.hpp>
#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/error.h"

namespace travik::base::json {

// Nesting deeper than this is refused (Boost.JSON's own default of 32 is far too low for
// event payloads).
inline constexpr size_t kMaxDepth = 10000;

// The first JSON value of `text`: leading whitespace is skipped and anything after the
// first complete value is ignored, so `{"a":1} xyz` and `{"a":1}{"b":2}` both succeed.
Result<boost::json::value> parseFirst(std::string_view text, size_t maxDepth = kMaxDepth);

// Where the first value of `text` ends, for reading one value off a stream: the offset
// just past it and the whitespace that follows once it is whole; 0 while it may still grow (nothing but
// whitespace yet, a value cut short, or a number at the very end of what has arrived); text.size() when no
// continuation can make it a value. Checks syntax only, builds nothing.
size_t firstValueLength(std::string_view text, size_t maxDepth = kMaxDepth);

// Exactly one value plus optional whitespace, for formats that ask for strict JSON.
// Errors: "unexpected end of JSON input" for empty or truncated text, "invalid
// character 'x' after top-level value" for trailing data, and the texts above.
Result<boost::json::value> parseStrict(std::string_view text, size_t maxDepth = kMaxDepth);
// The same, with the value's memory from `storage` (a monotonic_resource for a document
// read once and dropped whole).
Result<boost::json::value> parseStrict(std::string_view text, const boost::json::storage_ptr& storage,
                                       size_t maxDepth = kMaxDepth);

// Member lookup as a lenient decoder does it: the member named exactly `name`, else the
// first member whose name equals it ignoring letter case (ASCII, plus the Kelvin sign as
// k and the long s as s), else nullptr.
const boost::json::value* member(const boost::json::object& object, std::string_view name);

// The JSON type word used in error texts: "object", "array", "string", "number", "bool"
// or "null".
std::string_view typeWord(const boost::json::value& v);

// Reads the members of one object into the fields of a record. Absent and null members
// leave the output untouched; a member of the wrong type is an error such as
// "json: cannot unmarshal string into field Identity.port of type int".
class ObjectReader {
 public:
  // `v` must be an object or null (read as an empty object); otherwise the error is
  // "json: cannot unmarshal array into value of type <typeName>". `typeName` names the
  // record in error texts.
  static Result<ObjectReader> from(const boost::json::value& v, std::string_view typeName);

  const boost::json::value* find(std::string_view name) const;

  Status string(std::string_view name, std::string& out) const;
  Status number(std::string_view name, double& out) const;
  Status boolean(std::string_view name, bool& out) const;

  // Whole numbers written without fraction or exponent, within T's range. Error texts
  // name 32- and 64-bit types "int"/"uint" and narrower ones "int16", "uint8", ...;
  // a number that does not fit is quoted: "cannot unmarshal number 3.5 into field ...".
  template <std::integral T>
  requires(!std::same_as<T, bool>) Status integer(std::string_view name, T& out)
  const {
    TRAVIK_TRY_ASSIGN(
        const boost::json::value* v,
        checkedInteger(name, std::numeric_limits<T>::min(),
                       static_cast<uint64_t>(std::numeric_limits<T>::max()), integerTypeName<T>()));
    if (v != nullptr) out = v->is_int64() ? static_cast<T>(v->get_int64()) : static_cast<T>(v->get_uint64());
    return okStatus();
  }

  // A nested object member, as a reader; absent or null gives an empty reader.
  Result<ObjectReader> object(std::string_view name, std::string_view typeName) const;

  // The object read, or nullptr when the value was null.
  const boost::json::object* get() const { return object_; }

 private:
  ObjectReader(const boost::json::object* object, std::string_view typeName)
      : object_(object), typeName_(typeName) {}

  template <class T>
  static constexpr std::string_view integerTypeName() {
    if constexpr (std::is_signed_v<T>) {
      if constexpr (sizeof(T) >= 4) return "int";
      if constexpr (sizeof(T) == 2) return "int16";
      return "int8";
    } else {
      if constexpr (sizeof(T) >= 4) return "uint";
      if constexpr (sizeof(T) == 2) return "uint16";
      return "uint8";
    }
  }

  // The member if it is a whole number within [min, max]; nullptr if absent or null.
  Result<const boost::json::value*> checkedInteger(std::string_view name, int64_t min, uint64_t max,
                                                   std::string_view typeName) const;
  Error mismatch(std::string_view what, std::string_view name, std::string_view type) const;

  const boost::json::object* object_;
  std::string typeName_;
};

}  // namespace travik::base::json
