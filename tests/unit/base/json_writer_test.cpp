/*
 * Checks how JSON text is produced: string escaping, number notation, key order and indentation.
 * Text comes either from encode, which turns a whole Boost.JSON value into a string, or from a
 * Writer driven call by call, and the two are compared where they should agree. Objects built by
 * hand keep the order of the calls, while objects inside values are sorted by key. The number
 * tests also read the output back, since every finite double has to survive the trip.
 */
#include <gtest/gtest.h>

#include <bit>
#include <boost/json.hpp>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

#include "base/json.h"

namespace travik::base::json {
namespace {

TEST(JsonQuote, Escapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The control characters are given with an explicit length because the string starts with a NUL,
  // where a plain literal would end. U+2028 and U+2029 are escaped, but their neighbour U+2027 is
  // not. Among the invalid sequences, C0 AF is an overlong slash, ED A0 80 encodes a surrogate,
  // and F4 90 80 80 lies past U+10FFFF.
  const std::vector<Case> cases = {
      {"plain text", R"("plain text")"},
      {"", R"("")"},
      {"say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("\x00\x01\x08\x0c\x1b\x1f", 6), R"("\u0000\u0001\u0008\u000c\u001b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9|\xE2\x80\xA7", "\"\\u2028|\\u2029|\xE2\x80\xA7\""},
      {"é € 😀 \xEF\xBF\xBD", "\"é € 😀 \xEF\xBF\xBD\""},
      // Invalid UTF-8: every byte that does not start a complete, well-formed sequence
      // becomes one U+FFFD escape, and decoding resumes at the next byte.
      {"a\x80z", R"("a\ufffdz")"},
      {"\xC3", R"("\ufffd")"},
      {"\xC3z", R"("\ufffdz")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xE2\x82z", R"("\ufffd\ufffdz")"},
      {"\xF0\x9F\x98", R"("\ufffd\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},
      {"\xF0\x80\x80\xAF", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xFE\xFF", R"("\ufffd\ufffd")"},
      {"\xC3\xA9\xC3", "\"\xC3\xA9\\ufffd\""},
  };
  for (const Case& c : cases) {
    // The free function and the Writer must escape alike, so both run over every case.
    EXPECT_EQ(quote(c.in), c.out) << c.in;
    Writer w;
    w.string(c.in);
    EXPECT_EQ(w.take(), c.out) << c.in;
  }
  // appendQuoted adds to what the string already holds instead of replacing it.
  std::string out = "x=";
  appendQuoted(out, "<");
  EXPECT_EQ(out, R"(x="\u003c")");
}

TEST(JsonNumber, Format) {
  struct Case {
    double in;
    std::string out;
  };
  // Plain notation runs from 1e-6 up to but not including 1e21; outside that range an exponent of
  // at least two digits is used. The digits are the shortest that read back to the same double,
  // padded with zeros: 2^60 is 1152921504606846976 but prints as 1152921504606847000. The literal
  // 9007199254740993.0 is already rounded to an even neighbour by the compiler.
  const std::vector<Case> cases = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-7, "-7"},
      {100, "100"},
      {12.5, "12.5"},
      {-1.5, "-1.5"},
      {12345678.9, "12345678.9"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1e-6, "0.000001"},
      {0.000123, "0.000123"},
      {1e-7, "1e-07"},
      {123456789e-15, "1.23456789e-07"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.1 + 0.2, "0.30000000000000004"},
      {9007199254740993.0, "9007199254740992"},
      {1152921504606846976.0, "1152921504606847000"},
      {123456789012345678.0, "123456789012345680"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatNumber(c.in), c.out) << c.out;
}

// Every finite double must read back exactly, in the notation its magnitude calls for.
TEST(JsonNumber, RoundTripsAnyDouble) {
  std::mt19937_64 random(42);
  for (int i = 0; i < 200000; ++i) {
    const auto d = std::bit_cast<double>(random());
    if (!std::isfinite(d)) continue;
    const std::string text = formatNumber(d);
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
    const double magnitude = std::fabs(d);
    // Zero is below 1e-6 too but is written as plain "0" or "-0", so it has to be excluded.
    const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
    ASSERT_EQ(text.find('e') != std::string::npos, exponent) << text;
  }
}

TEST(JsonWriter, FreeFormNumbersAreDoubles) {
  // Integers inside a value are written as the nearest double: 2^53 + 1 loses its last unit, and
  // the largest uint64 becomes 2^64, printed as 18446744073709552000. Writer's integer and
  // uinteger calls keep all digits, as the record test below shows.
  const boost::json::value v = {int64_t{9007199254740993}, int64_t{-5}, std::numeric_limits<uint64_t>::max(),
                                1e21, 3.0};
  EXPECT_EQ(encode(v).value(), "[9007199254740992,-5,18446744073709552000,1e+21,3]");
}

TEST(JsonWriter, RejectsNanAndInfinity) {
  struct Case {
    double in;
    std::string error;
  };
  const std::vector<Case> cases = {
      {std::nan(""), "json: unsupported value: NaN"},
      {HUGE_VAL, "json: unsupported value: +Inf"},
      {-HUGE_VAL, "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    Writer w;
    w.beginArray();
    w.number(1);
    // The bad number does not stop the sequence of calls. The error has to stay recorded through
    // endArray until status is asked for.
    w.number(c.in);
    w.endArray();
    EXPECT_FALSE(w.ok());
    ASSERT_FALSE(w.status().ok());
    EXPECT_EQ(w.status().error().text(), c.error);

    const Result<std::string> encoded = encode(boost::json::value{{"x", boost::json::array{c.in}}});
    ASSERT_FALSE(encoded.ok());
    EXPECT_EQ(encoded.error().text(), c.error);
    // formatNumber itself accepts these values and gives the very words the error text ends with.
    EXPECT_EQ("json: unsupported value: " + formatNumber(c.in), c.error);
  }
  Writer w;
  w.number(1);
  EXPECT_TRUE(w.ok());
  EXPECT_TRUE(w.status().ok());
}

TEST(JsonWriter, FreeFormKeysInByteOrder) {
  // Byte order puts capitals before small letters, the empty key first, and é last, since its
  // first byte is C3. Sorting applies at every level, including objects inside arrays.
  const boost::json::value v =
      boost::json::parse(R"({"b":1,"a":{"é":3,"a":4,"B":2,"":0},"B":[{"y":1,"x":{"d":1,"c":2}}],"A":null})");
  EXPECT_EQ(encode(v).value(),
            R"({"A":null,"B":[{"x":{"c":2,"d":1},"y":1}],"a":{"":0,"B":2,"a":4,"é":3},"b":1})");

  // Enough members to take the general sort.
  boost::json::object many;
  std::string expected = "{";
  // Two digits for each number make byte order agree with numeric order: k09 comes before k10,
  // whereas k9 would come after it.
  auto name = [](int i) {
    return std::string("k").append(std::to_string(i / 10)).append(std::to_string(i % 10));
  };
  // Inserted from 39 down to 0, so output that merely kept insertion order would fail.
  for (int i = 40; i-- > 0;) many[name(i)] = i;
  for (int i = 0; i < 40; ++i) expected += (i ? ",\"" : "\"") + name(i) + "\":" + std::to_string(i);
  EXPECT_EQ(encode(many).value(), expected + "}");
}

TEST(JsonWriter, RecordsKeepMemberOrder) {
  Writer w;
  w.beginObject();
  w.key("seq");
  w.uinteger(18446744073709551615u);
  w.key("kind");
  w.string("a<b");
  w.key("delta");
  w.integer(-9007199254740993);
  w.key("ratio");
  w.number(0.5);
  w.key("ok");
  w.boolean(false);
  w.key("none");
  w.null();
  w.key("payload");
  // The record keeps the order of the key calls, but an object passed as a value is sorted inside:
  // z, a comes out as a, z. Text given to raw is spliced in as an array element, with the comma
  // supplied by the writer.
  w.value(boost::json::parse(R"({"z":1,"a":[]})"));
  w.key("list");
  w.beginArray();
  w.beginObject();
  w.endObject();
  w.raw(R"({"k":"v"})");
  w.boolean(true);
  w.endArray();
  w.endObject();
  EXPECT_EQ(w.take(),
            R"({"seq":18446744073709551615,"kind":"a\u003cb","delta":-9007199254740993,"ratio":0.5,)"
            R"("ok":false,"none":null,"payload":{"a":[],"z":1},"list":[{},{"k":"v"},true]})");

  // take() leaves a fresh writer behind.
  w.beginArray();
  w.endArray();
  EXPECT_EQ(w.take(), "[]");
}

// Indented output is laid out one member per line, two spaces per level, empty
// containers kept on one line; records, free-form values and spliced text agree.
TEST(JsonWriter, Indented) {
  const std::string text =
      R"({"name":"x","tags":[],"meta":{},"list":[1,[2,{}],{"b":true,"a":null}],"n":{"m":{"k":"v"}}})";
  const std::string expected = R"({
  "list": [
    1,
    [
      2,
      {}
    ],
    {
      "a": null,
      "b": true
    }
  ],
  "meta": {},
  "n": {
    "m": {
      "k": "v"
    }
  },
  "name": "x",
  "tags": []
})";
  const boost::json::value v = boost::json::parse(text);
  EXPECT_EQ(encode(v, 2).value(), expected);

  Writer raw(2);
  // The compact text is laid out afresh by the writer's own indentation instead of being copied as
  // it is.
  raw.raw(encode(v).value());
  EXPECT_EQ(raw.take(), expected);

  Writer record(2);
  // The Writer does not sort its own keys, so they are given here in the sorted order of the
  // expected text.
  record.beginObject();
  record.key("list");
  record.beginArray();
  record.integer(1);
  record.beginArray();
  record.integer(2);
  record.beginObject();
  record.endObject();
  record.endArray();
  record.value(v.at("list").at(2));
  record.endArray();
  record.key("meta");
  // The space inside the braces has to vanish, because an empty container is written as "{}"
  // wherever it comes from.
  record.raw("{ }");
  record.key("n");
  record.raw(R"({"m":{"k":"v"}})");
  record.key("name");
  record.string("x");
  record.key("tags");
  record.beginArray();
  record.endArray();
  record.endObject();
  EXPECT_EQ(record.take(), expected);

  EXPECT_EQ(encode(boost::json::array{}, 2).value(), "[]");
  EXPECT_EQ(encode(boost::json::value("s"), 4).value(), R"("s")");
  EXPECT_EQ(encode(boost::json::parse(R"({"a":[1]})"), 4).value(), "{\n    \"a\": [\n        1\n    ]\n}");
}

}  // namespace
}  // namespace travik::base::json
