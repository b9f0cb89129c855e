#include <gtest/gtest.h>

#include <bit>
#include <boost/json.hpp>
#include <cmath>
#include <random>

#include "base/json.h"

namespace travik::base::json {
namespace {

// Gives success a text of its own, so a case that expects an error but parses fails as a plain
// string mismatch instead of asking a good result for its error.
std::string errorOf(const Result<boost::json::value>& r) { return r.ok() ? "<ok>" : r.error().text(); }

TEST(JsonParseFirst, ReadsOnlyTheFirstValue) {
  struct Case {
    std::string in;
    // Comparing encoded text rather than values means the expected side is in the encoder's
    // compact form: "[1, 2]" comes back as "[1,2]" and "-1.5e3" as "-1500".
    std::string value;  // the value read, re-encoded
  };
  // Whatever follows the first complete value is ignored, even when it touches the value. In "01"
  // the leading zero is already a whole number, so the result is 0 and the 1 is left over.
  const std::vector<Case> cases = {
      {R"({"a":1} xyz)", R"({"a":1})"},
      {R"({"a":1}{"b":2})", R"({"a":1})"},
      {" \t\r\n[1, 2] ]]", "[1,2]"},
      {"123abc", "123"},
      {"01", "0"},
      {"truex", "true"},
      {R"("s"x)", R"("s")"},
      {"-1.5e3", "-1500"},
  };
  for (const Case& c : cases) {
    const Result<boost::json::value> v = parseFirst(c.in);
    // Has to be fatal, because the next line dereferences the result.
    ASSERT_TRUE(v.ok()) << c.in << ": " << errorOf(v);
    EXPECT_EQ(encode(*v).value(), c.value) << c.in;
  }
}

TEST(JsonParseFirst, ErrorTexts) {
  struct Case {
    std::string in;
    std::string error;
  };
  // Text with nothing but whitespace gives "EOF", while a value that was begun and cut off gives
  // "unexpected EOF". Offending input is reported by its first byte taken as a code point: for the
  // bytes C3 A9 the message names U+00C3, which is itself written as C3 83. The control code 0x85
  // is shown as an escape instead.
  const std::vector<Case> cases = {
      {"", "EOF"},
      {" \n\t ", "EOF"},
      {"{", "unexpected EOF"},
      {"[1,", "unexpected EOF"},
      {R"("abc)", "unexpected EOF"},
      {"-", "unexpected EOF"},
      {"tr", "unexpected EOF"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"<html>", "invalid character '<' looking for beginning of value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\xC3\xA9", "invalid character '\xC3\x83' looking for beginning of value"},
      {"\x85", "invalid character '\\u0085' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"\"a\n\"", "invalid character '\\n' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"fals0", "invalid character '0' in literal false (expecting 'e')"},
      {"nul!", "invalid character '!' in literal null (expecting 'l')"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf(parseFirst(c.in)), c.error) << c.in;
}

TEST(JsonParseStrict, WholeTextIsOneValue) {
  struct Case {
    std::string in;
    std::string error;  // "" for success
  };
  // Unlike parseFirst, text after the value is an error, apart from whitespace, and empty and
  // cut-off input share one message. A lone "-" is reported as if a space followed the end of the
  // text. The last case holds a bad byte inside a string, which is accepted here too.
  const std::vector<Case> cases = {
      {" [1, {\"a\": 2}] \n", ""},
      {"", "unexpected end of JSON input"},
      {"[1", "unexpected end of JSON input"},
      {R"({"a":1} x)", "invalid character 'x' after top-level value"},
      {"{}{}", "invalid character '{' after top-level value"},
      {"-", "invalid character ' ' in numeric literal"},
      {"// comment\n{}", "invalid character '/' looking for beginning of value"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"\"\xFF\" ", ""},
  };
  for (const Case& c : cases) {
    const Result<boost::json::value> v = parseStrict(c.in);
    EXPECT_EQ(v.ok() ? "" : v.error().text(), c.error) << c.in;
    // The same answer with the value's memory from an arena, including the repaired
    // string's second parse; a value lives in the arena it was given.
    boost::json::monotonic_resource arena;
    // A storage_ptr made from a raw pointer does not own the resource, so the arena must outlive
    // the value. Declaring inArena after the arena makes sure it is destroyed first.
    const Result<boost::json::value> inArena = parseStrict(c.in, boost::json::storage_ptr(&arena));
    EXPECT_EQ(inArena.ok() ? "" : inArena.error().text(), c.error) << c.in;
    if (v.ok() && inArena.ok()) {
      EXPECT_EQ(*v, *inArena) << c.in;
      // Equal contents would not show where the memory came from, so the resource pointer itself
      // is compared.
      EXPECT_EQ(inArena->storage().get(), &arena) << c.in;
    }
  }
}

// Strings that Boost.JSON refuses but a lenient decoder reads, with U+FFFD for each bad
// byte and each unpaired surrogate escape.
TEST(JsonParseFirst, LenientStrings) {
  struct Case {
    std::string in;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"\"a\xFF"
       "b\" tail",
       "a\xEF\xBF\xBD"
       "b"},
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud800x")", "\xEF\xBF\xBDx"},
      {R"("\udc00\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83d\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\\ud800")", "\\ud800"},
  };
  for (const Case& c : cases) {
    const Result<boost::json::value> v = parseFirst(c.in);
    ASSERT_TRUE(v.ok()) << c.in << ": " << errorOf(v);
    ASSERT_TRUE(v->is_string()) << c.in;
    EXPECT_EQ(std::string(v->get_string()), c.value) << c.in;
  }
  // Repair has to reach member names and strings nested in containers, not only a string at the
  // top level.
  const Result<boost::json::value> key = parseFirst("{\"k\xFF\":[\"\\udfff\"]}");
  ASSERT_TRUE(key.ok()) << errorOf(key);
  EXPECT_EQ(encode(*key).value(), "{\"k\xEF\xBF\xBD\":[\"\xEF\xBF\xBD\"]}");
}

TEST(JsonParseFirst, RoundTrip) {
  const std::string text =
      R"({"z":[1,-2.5,1e-7,1e21,"a\"\\\n<>&é😀",true,false,null,{}],"a":{"k":{"j":[[],[{}]]}},"B":0.1})";
  const Result<boost::json::value> first = parseFirst(text);
  ASSERT_TRUE(first.ok()) << errorOf(first);
  const std::string written = encode(*first).value();
  const Result<boost::json::value> second = parseFirst(written);
  ASSERT_TRUE(second.ok()) << errorOf(second);
  // Boost.JSON compares objects without regard to member order. That matters here, because the
  // encoder writes keys in byte order and "B" comes first in the second text.
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(encode(*second).value(), written);
  // Indented text must parse to the same value, so encoding it compactly again has to give the
  // same bytes as before.
  EXPECT_EQ(encode(*parseFirst(encode(*first, 2).value()), 0).value(), written);
}

// Doubles are read correctly rounded, so that every number the writer prints reads back
// as the same double; literals beyond the range are refused, below it they read as zero.
TEST(JsonParseFirst, NumbersReadExactly) {
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    const double d = i % 2
                         ? std::bit_cast<double>(random())
                         : std::ldexp(static_cast<double>(random() >> 11), -static_cast<int>(random() % 80));
    if (!std::isfinite(d)) continue;
    const Result<boost::json::value> v = parseFirst(std::string("[").append(formatNumber(d)).append("]"));
    ASSERT_TRUE(v.ok()) << formatNumber(d);
    ASSERT_EQ(v->at(0).to_number<double>(), d) << formatNumber(d);
  }
  struct Case {
    std::string in;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"[0e999,-0.0e999,1e-400,-1e-400,2.5e-324,1.7976931348623157e308]",
       "[0,-0,0,-0,5e-324,1.7976931348623157e+308]"},
      {"0.30000000000000004", "0.30000000000000004"},
      // The writer prints the double -0 as "-0": it reads back as -0, not as the integer 0.
      {R"([-0,0,-0.0,{"a":-0}])", R"([-0,0,-0,{"a":-0}])"},
      {"[1,1.8e308]", "json: cannot unmarshal number 1.8e308 into value of type float64"},
      {"-1e400", "json: cannot unmarshal number -1e400 into value of type float64"},
      {"[1e400,", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    const Result<boost::json::value> v = parseFirst(c.in);
    EXPECT_EQ(v.ok() ? encode(*v).value() : v.error().text(), c.value) << c.in;
  }
}

TEST(JsonParseFirst, DeepNesting) {
  auto nested = [](size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  const Result<boost::json::value> arrays = parseFirst(nested(1000, '[', ']'));
  ASSERT_TRUE(arrays.ok()) << errorOf(arrays);
  EXPECT_EQ(encode(*arrays).value(), nested(1000, '[', ']'));

  std::string objects;
  for (int i = 0; i < 1000; ++i) objects += R"({"a":)";
  objects += "1" + std::string(1000, '}');
  const Result<boost::json::value> parsed = parseFirst(objects);
  ASSERT_TRUE(parsed.ok()) << errorOf(parsed);
  EXPECT_EQ(encode(*parsed).value(), objects);

  // The limit is inclusive: kMaxDepth levels are read, and the bracket that opens one more is the
  // character reported. The calls with 5 check the same edge for a limit passed by the caller, in
  // both parse functions.
  EXPECT_TRUE(parseFirst(nested(kMaxDepth, '[', ']')).ok());
  EXPECT_EQ(errorOf(parseFirst(nested(kMaxDepth + 1, '[', ']'))), "invalid character '[' exceeded max depth");
  EXPECT_TRUE(parseFirst(nested(5, '[', ']'), 5).ok());
  EXPECT_EQ(errorOf(parseStrict(nested(6, '[', ']'), 5)), "invalid character '[' exceeded max depth");
}

TEST(JsonMember, ExactThenFirstCaseInsensitive) {
  const boost::json::object o =
      boost::json::parse(R"({"Name":1,"name":2,"NAME":3,"nAme":4,"\u212aey":5,"\u017fize":6,"é":7})")
          .as_object();
  struct Case {
    std::string name;
    int64_t found;  // 0: absent
  };
  // "name" and "NAME" have exact matches and get those, although "Name" comes earlier. "naME" has
  // none, so the first member that matches without regard to case wins, which is "Name" with 1.
  const std::vector<Case> cases = {
      {"name", 2}, {"NAME", 3}, {"naME", 1}, {"key", 5},   {"KEY", 5},
      {"SIZE", 6}, {"é", 7},    {"nam", 0},  {"names", 0}, {"", 0},
  };
  for (const Case& c : cases) {
    const boost::json::value* v = member(o, c.name);
    // Zero can stand for absence because no member of the object holds it.
    EXPECT_EQ(v ? v->as_int64() : 0, c.found) << c.name;
  }
}

// The numeric defaults of -1 differ from zero, so a field that was wrongly cleared can be told
// from one that was left alone.
struct Identity {
  std::string name;
  int port = -1;
  int64_t big = -1;
  uint16_t cols = 0;
  double ratio = -1;
  bool admin = false;
};

// Fields are read in a fixed order and the first error is returned, so fields read before it keep
// their new values in out. The nested owner is read last and writes to the same out.name, so a
// name found there replaces the outer one. A missing or null owner is no error and changes
// nothing.
Status readIdentity(const boost::json::value& v, Identity& out) {
  TRAVIK_TRY_ASSIGN(const ObjectReader r, ObjectReader::from(v, "Identity"));
  TRAVIK_TRY(r.string("name", out.name));
  TRAVIK_TRY(r.integer("port", out.port));
  TRAVIK_TRY(r.integer("big", out.big));
  TRAVIK_TRY(r.integer("cols", out.cols));
  TRAVIK_TRY(r.number("ratio", out.ratio));
  TRAVIK_TRY(r.boolean("admin", out.admin));
  TRAVIK_TRY_ASSIGN(const ObjectReader owner, r.object("owner", "Owner"));
  return owner.string("name", out.name);
}

TEST(JsonObjectReader, ReadsFields) {
  Identity id;
  // Member names match without regard to case and unknown members are skipped. The value of big is
  // -(2^53 + 1), which no double can hold, so it would come out changed if integers passed through
  // a double. An integer literal is accepted for the double field ratio.
  const Status ok = readIdentity(
      boost::json::parse(R"({"NAME":"n","port":8080,"big":-9007199254740993,"Cols":65535,"ratio":2,)"
                         R"("admin":true,"extra":[1]})"),
      id);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(id.name, "n");
  EXPECT_EQ(id.port, 8080);
  EXPECT_EQ(id.big, -9007199254740993);
  EXPECT_EQ(id.cols, 65535);
  EXPECT_EQ(id.ratio, 2.0);
  EXPECT_TRUE(id.admin);

  // One object serves all three inputs. Null, at the top or in a field, counts as absent and must
  // leave the earlier contents as they were.
  Identity untouched;
  for (const char* text : {"null", R"({"name":null,"port":null,"owner":null})", "{}"}) {
    ASSERT_TRUE(readIdentity(boost::json::parse(text), untouched).ok()) << text;
    EXPECT_EQ(untouched.name, "");
    EXPECT_EQ(untouched.port, -1);
    EXPECT_EQ(untouched.ratio, -1);
  }
}

// "-0" reads as the double -0 (see NumbersReadExactly); an integer field takes it as 0.
TEST(JsonObjectReader, NegativeZeroIsTheIntegerZero) {
  const Result<boost::json::value> v = parseFirst(R"({"port":-0,"cols":-0,"big":-0,"ratio":-0})");
  ASSERT_TRUE(v.ok()) << errorOf(v);
  Identity id;
  id.cols = 7;
  id.big = 7;
  const Status ok = readIdentity(*v, id);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(id.port, 0);
  EXPECT_EQ(id.cols, 0);
  EXPECT_EQ(id.big, 0);
  EXPECT_TRUE(id.ratio == 0 && std::signbit(id.ratio));
}

TEST(JsonObjectReader, TypeErrors) {
  struct Case {
    std::string in;
    std::string error;
  };
  // Integer fields reject numbers with a fraction or exponent, even 1e2, which is shown by its
  // value as 100. The limits follow the C++ type: 4294967296 is 2^32 and does not fit port, and
  // 2^64 - 1 does not fit the signed 64-bit big. Errors inside owner name the type given to the
  // nested reader, not Identity.
  const std::vector<Case> cases = {
      {"[]", "json: cannot unmarshal array into value of type Identity"},
      {R"("x")", "json: cannot unmarshal string into value of type Identity"},
      {R"({"port":"80"})", "json: cannot unmarshal string into field Identity.port of type int"},
      {R"({"port":3.5})", "json: cannot unmarshal number 3.5 into field Identity.port of type int"},
      {R"({"port":1e2})", "json: cannot unmarshal number 100 into field Identity.port of type int"},
      {R"({"port":4294967296})",
       "json: cannot unmarshal number 4294967296 into field Identity.port of type int"},
      {R"({"big":18446744073709551615})",
       "json: cannot unmarshal number 18446744073709551615 into field Identity.big of type int"},
      {R"({"cols":70000})", "json: cannot unmarshal number 70000 into field Identity.cols of type uint16"},
      {R"({"cols":-1})", "json: cannot unmarshal number -1 into field Identity.cols of type uint16"},
      {R"({"name":5})", "json: cannot unmarshal number into field Identity.name of type string"},
      {R"({"ratio":"x"})", "json: cannot unmarshal string into field Identity.ratio of type float64"},
      {R"({"admin":"yes"})", "json: cannot unmarshal string into field Identity.admin of type bool"},
      {R"({"admin":{}})", "json: cannot unmarshal object into field Identity.admin of type bool"},
      {R"({"owner":[]})", "json: cannot unmarshal array into field Identity.owner of type Owner"},
      {R"({"owner":{"name":false}})", "json: cannot unmarshal bool into field Owner.name of type string"},
  };
  for (const Case& c : cases) {
    Identity id;
    const Status s = readIdentity(boost::json::parse(c.in), id);
    EXPECT_EQ(s.ok() ? "<ok>" : s.error().text(), c.error) << c.in;
  }
}

}  // namespace
}  // namespace travik::base::json
