/*
 * Flattens JSON text into a list of strings through TokenReader and compares that list whole, so
 * order, raw values and error wording are checked together. The reader reports the end of input as
 * an error as well, "EOF" between values and "unexpected EOF" inside one, which is what ends a
 * walk over well-formed text. The later tests hand malformed text straight to parseOrderedObject
 * and parseSingle and compare the error text.
 */
#include "devcontainer/token_reader.h"

#include <gtest/gtest.h>

#include "devcontainer/parse.h"

namespace travik::devcontainer {
namespace {

// Reads the whole text as next() hands it out, values of objects through rawValue().
std::vector<std::string> walk(std::string_view text) {
  TokenReader reader(text);
  std::vector<std::string> out;
  std::vector<char> open;  // the containers entered, innermost last
  for (;;) {
    // Array elements come one by one from next(), while an object member is taken as a key and its
    // raw text. When more() is false the closing brace falls through to the plain next() below,
    // which also pops the container.
    if (!open.empty() && open.back() == '{' && reader.more()) {
      auto key = reader.next();
      if (!key.ok()) return out.push_back("error: " + key.error().text()), out;
      auto value = reader.rawValue();
      if (!value.ok()) return out.push_back("error: " + value.error().text()), out;
      out.push_back(key->text + "=" + std::string(*value));
      continue;
    }
    auto token = reader.next();
    if (!token.ok()) return out.push_back("error: " + token.error().text()), out;
    out.push_back(token->text);
    if (token->isDelim('[') || token->isDelim('{')) open.push_back(token->text[0]);
    // A stray "]" comes back from next() as an error, so it returns above and does not reach
    // pop_back() on an empty stack.
    if (token->isDelim(']') || token->isDelim('}')) open.pop_back();
  }
}

TEST(TokenReader, HandsOutTokensAndRawValuesInOrder) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // Raw values keep their inner spacing: {"k" : [ 2 ,3 ]} gives "k=[ 2 ,3 ]". A bad value fails
  // inside rawValue(), before its key is pushed, so {"a":[1,}]} leaves just "{" ahead of the
  // error.
  const Case cases[] = {
      {R"([1, "s", true, null, [] , {"k" : [ 2 ,3 ], "k": {}}] )",
       {"[", "1", "s", "true", "null", "[", "]", "{", "k=[ 2 ,3 ]", "k={}", "}", "]", "error: EOF"}},
      {R"("a\"b\u00e9")", {"a\"b\u00e9", "error: EOF"}},
      {"", {"error: EOF"}},
      {"[1,]", {"[", "1", "error: invalid character ']' looking for beginning of value"}},
      {"[1 2]", {"[", "1", "error: invalid character '2' after array element"}},
      {"[", {"[", "error: unexpected EOF"}},
      {R"({"a" 1})", {"{", "error: expected colon after object key"}},
      {R"({"a":1 "b":2})", {"{", "a=1", "error: invalid character '\"' after object key:value pair"}},
      {R"({"a":[1,}]})", {"{", "error: invalid character '}' looking for beginning of value"}},
      {R"({"a":[1,2)", {"{", "error: unexpected EOF"}},
      {R"({"a":tru})", {"{", "error: invalid character '}' in literal true (expecting 'e')"}},
      {"{7:1}", {"{", "error: invalid character '7' looking for beginning of object key string"}},
      {"]", {"error: invalid character ']' looking for beginning of value"}},
      {"\x01", {"error: invalid character '\\x01' looking for beginning of value"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(walk(c.text), c.want);
  }
}

// parseOrderedObject on texts that LoadConfig never hands it (the document is checked
// as a whole first), as a caller with raw text of its own could.
TEST(ParseOrderedObject, MalformedText) {
  struct Case {
    std::string raw;
    std::string want;
  };
  // The prefix tells the stage that failed: the opening brace, a key, the value of a named task,
  // or the close. Input ending after "x" is a malformed object, but ending after the comma it is a
  // missing key.
  const Case cases[] = {
      {"", "expected object: EOF"},
      {"[1]", "expected object, got ["},
      {R"("x")", "expected object, got x"},
      {R"({"a":"x" "b":"y"})", R"(expected object key: invalid character '"' after object key:value pair)"},
      {"{1:2}", "expected object key: invalid character '1' looking for beginning of object key string"},
      {R"({"a" "x"})", R"(task "a": expected colon after object key)"},
      {R"({"a":[1,}]})", R"(task "a": invalid character '}' looking for beginning of value)"},
      {R"({"a":"x")", "malformed object: unexpected EOF"},
      {R"({"a":"x",)", "expected object key: unexpected EOF"},
      {R"({"a":"x"])", "malformed object: invalid character ']' after object key:value pair"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = parseOrderedObject(c.raw);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), c.want);
  }
}

// Empty text gets its own message here, not the reader's "EOF".
TEST(ParseSingle, EmptyRawValue) {
  auto got = parseSingle("x", "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "empty value");
}

}  // namespace
}  // namespace travik::devcontainer
