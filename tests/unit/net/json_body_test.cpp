#include "base/net/json_body.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>

namespace travik::base::http {
namespace {

// Where JsonValueEnd first says the value is complete when fed byte by byte: the
// number of bytes fed by then, or nullopt when it never does.
std::optional<std::size_t> endOf(std::string_view text) {
  JsonValueEnd end;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (end.feed(text.substr(i, 1))) return i + 1;
  }
  return std::nullopt;
}

TEST(JsonValueEnd, StopsRightAfterTheFirstValue) {
  struct Case {
    std::string text;
    std::optional<std::size_t> end;
  };
  const Case cases[] = {
      {R"({"a":1} xyz)", 7},
      {R"(  [1,[2,{"b":"]}"}]] tail)", 20},
      {R"({"a":"\\"} more)", 10},
      {R"({"a":"\"}"})", 11},
      {R"("str\"ing" more)", 10},
      {"123 ", 4},
      {"-1.5e+3,", 8},
      {"true,", 5},
      {"nul}", 4},  // a misspelt literal ends where it ends; the decoder names the fault
      {"<html>", 1},
      {"12", std::nullopt},  // more digits may follow
      {R"({"a":[1,2)", std::nullopt},
      {"  \r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(endOf(c.text), c.end) << c.text;
    // Fed whole, the answer is the same.
    JsonValueEnd whole;
    EXPECT_EQ(whole.feed(c.text), c.end.has_value()) << c.text;
  }
}

// A body that hands out its chunks and then fails the test if read further.
class ChunkedBody : public BodyReader {
 public:
  explicit ChunkedBody(std::deque<std::string> chunks, bool endAfter)
      : chunks_(std::move(chunks)), end_(endAfter) {}
  int status() const override { return 200; }
  const Headers& headers() const override { return headers_; }
  Result<std::string_view> read(std::size_t max) override {
    if (chunks_.empty()) {
      if (end_) return std::string_view();
      return Error("read past the end of the value");  // a real server would stall here
    }
    current_ = chunks_.front();
    chunks_.pop_front();
    if (current_.size() > max) {
      chunks_.push_front(current_.substr(max));
      current_.resize(max);
    }
    return std::string_view(current_);
  }
  void close() override {}

 private:
  std::deque<std::string> chunks_;
  bool end_;
  std::string current_;
  Headers headers_;
};

TEST(ReadFirstJsonValue, ReadsNoChunkAfterTheValueEnds) {
  struct Case {
    std::deque<std::string> chunks;
    bool endAfter;
    std::string want;  // "error: ..." for a failure
  };
  const Case cases[] = {
      {{"{\"id\":", "\"x\"}"}, false, "{\"id\":\"x\"}"},
      {{"[1,2] [3"}, false, "[1,2] [3"},
      {{"<html>"}, false, "<html>"},
      {{"  "}, true, "  "},
      {{"12"}, true, "12"},
      {{"{\"a\":\"", std::string(40, 'x')}, false, "error: response body larger than the limit of 32 bytes"},
  };
  for (const Case& c : cases) {
    ChunkedBody body(c.chunks, c.endAfter);
    auto got = readFirstJsonValue(body, 32);
    EXPECT_EQ(got.ok() ? *got : "error: " + got.error().text(), c.want) << c.chunks.front();
  }
}

TEST(ReadPrefix, ReadsAtMostTheLimit) {
  ChunkedBody body({"abc", "defgh"}, false);
  auto got = readPrefix(body, 5);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, "abcde");
  ChunkedBody shortBody({"ab"}, true);
  EXPECT_EQ(*readPrefix(shortBody, 5), "ab");
}

}  // namespace
}  // namespace travik::base::http
