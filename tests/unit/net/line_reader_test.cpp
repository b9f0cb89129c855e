#include "base/net/line_reader.h"

#include <gtest/gtest.h>

#include <deque>

namespace travik::base::http {
namespace {

// A body that arrives in the given pieces.
class ScriptedBody final : public BodyReader {
 public:
  explicit ScriptedBody(std::deque<std::string> pieces) : pieces_(std::move(pieces)) {}
  int status() const override { return 200; }
  const Headers& headers() const override { return headers_; }
  Result<std::string_view> read(std::size_t max) override {
    if (pieces_.empty()) return std::string_view();
    current_ = std::move(pieces_.front());
    pieces_.pop_front();
    if (current_.size() > max) {
      pieces_.push_front(current_.substr(max));
      current_.resize(max);
    }
    return std::string_view(current_);
  }
  void close() override {}

 private:
  std::deque<std::string> pieces_;
  std::string current_;
  Headers headers_;
};

// Every line, or "ERR:<text>" for an error, until the end of the body.
std::vector<std::string> drain(LineReader& lines) {
  std::vector<std::string> out;
  for (int guard = 0; guard < 100; ++guard) {
    auto line = lines.next();
    if (!line.ok()) {
      out.push_back("ERR:" + line.error().text());
      continue;
    }
    if (!*line) return out;
    out.push_back(**line);
  }
  return out;
}

TEST(LineReader, SplitsOnLfAndCrLfAcrossPieces) {
  struct Case {
    std::string name;
    std::deque<std::string> pieces;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"LF and CRLF", {"a\nb\r\nc\n"}, {"a", "b", "c"}},
      {"terminator split between pieces", {"data: 1\r", "\n\r", "\nx"}, {"data: 1", "", "x"}},
      {"empty lines kept", {"\n\n"}, {"", ""}},
      {"partial last line returned at the end", {"one\ntw", "o"}, {"one", "two"}},
      {"CR inside a line stays", {"a\rb\n"}, {"a\rb"}},
      {"empty body", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBody body(c.pieces);
    LineReader lines(body, 1024);
    EXPECT_EQ(drain(lines), c.lines);
  }
}

TEST(LineReader, ReportsALineOverTheLimitOnceAndGoesOn) {
  const std::string error = "ERR:line longer than the limit of 4 bytes";
  struct Case {
    std::string name;
    std::deque<std::string> pieces;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"long line spread over pieces", {"12", "345", "678", "9\nok\n"}, {error, "ok"}},
      {"exactly the limit is fine, CRLF included", {"1234\r\n12345\n"}, {"1234", error}},
      {"long last line without terminator", {"ok\n123456"}, {"ok", error}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBody body(c.pieces);
    LineReader lines(body, 4);
    EXPECT_EQ(drain(lines), c.lines);
  }
}

TEST(LineReader, ReadsAFourMebibyteLineWithinTheLimit) {
  std::string big(4 << 20, 'x');
  big[12345] = 'y';
  std::deque<std::string> pieces;
  std::string all = big + "\nafter\n";
  for (std::size_t i = 0; i < all.size(); i += 64 * 1024) pieces.push_back(all.substr(i, 64 * 1024));
  ScriptedBody body(pieces);
  LineReader lines(body, 8 << 20);
  auto first = lines.next();
  ASSERT_TRUE(first.ok() && *first);
  EXPECT_TRUE(**first == big);
  EXPECT_EQ(drain(lines), std::vector<std::string>{"after"});
}

}  // namespace
}  // namespace travik::base::http

namespace travik::base::http {
namespace {

TEST(LineReader, LineBufferedTellsWhetherNextWouldWaitForTheBody) {
  ScriptedBody body({"a\nb\r", "\nc"});
  LineReader lines(body, 1024);
  EXPECT_FALSE(lines.lineBuffered());  // nothing read yet
  EXPECT_EQ(**lines.next(), "a");
  EXPECT_FALSE(lines.lineBuffered());  // "b\r" has no terminator yet
  EXPECT_FALSE(lines.lineBuffered());  // asking twice changes nothing
  EXPECT_EQ(**lines.next(), "b");
  EXPECT_FALSE(lines.lineBuffered());
  EXPECT_EQ(**lines.next(), "c");
  EXPECT_FALSE(lines.next()->has_value());

  ScriptedBody many({"x\ny\nz"});
  LineReader more(many, 1024);
  EXPECT_EQ(**more.next(), "x");
  EXPECT_TRUE(more.lineBuffered());
  EXPECT_EQ(**more.next(), "y");
  EXPECT_FALSE(more.lineBuffered());
  EXPECT_EQ(**more.next(), "z");
}

}  // namespace
}  // namespace travik::base::http
