#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "base/oserror.h"

namespace travik::base {
namespace {

// A typed error of the test's own, as a module defines one (an API status, say).
class StatusError final : public ErrorNode {
 public:
  explicit StatusError(int status) : status_(status) {}
  std::string text() const override { return "status " + std::to_string(status_); }
  int status() const { return status_; }

 private:
  int status_;
};

// A typed error that wraps a cause of its own.
class RetryError final : public ErrorNode {
 public:
  explicit RetryError(Error cause) : cause_(std::move(cause)) {}
  std::string text() const override { return "after retries: " + cause_.text(); }
  const Error* cause() const override { return &cause_; }

 private:
  Error cause_;
};

TEST(Error, ChainsPrintAndUnwrap) {
  struct Case {
    const char* name;
    std::function<Error()> make;
    std::string text;
    int chainLength;   // nodes from the error down to its root cause
    int status;        // of the first StatusError in the chain, -1 for none
    bool statusSelf;   // the error's own node is the StatusError
    std::string path;  // of the first OsError in the chain, "" for none
  };
  const std::vector<Case> cases = {
      {"plain", [] { return Error("boom"); }, "boom", 1, -1, false, ""},
      {"typed", [] { return Error::make<StatusError>(404); }, "status 404", 1, 404, true, ""},
      {"wrapped once", [] { return Error::wrap("get /me", Error::make<StatusError>(503)); },
       "get /me: status 503", 2, 503, false, ""},
      {"wrapped twice",
       [] { return Error::wrap("me", Error::wrap("get /me", Error::make<StatusError>(403))); },
       "me: get /me: status 403", 3, 403, false, ""},
      {"wrap", [] { return Error::wrap("a", Error("b")); }, "a: b", 2, -1, false, ""},
      {"wrapping a wrapped plain error", [] { return Error::wrap("a", Error::wrap("b", Error("c"))); },
       "a: b: c", 3, -1, false, ""},
      {"text of its own",
       [] { return Error::withCause("install failed: status 500\nlog", Error::make<StatusError>(500)); },
       "install failed: status 500\nlog", 2, 500, false, ""},
      {"os error under a typed wrapper",
       [] { return Error::wrap("save", Error::make<RetryError>(osError("open", "/x/y", ENOENT))); },
       "save: after retries: open /x/y: no such file or directory", 3, -1, false, "/x/y"},
      {"the nearest typed cause wins",
       [] {
         return Error::wrap("outer", Error::make<RetryError>(Error::wrap(
                                         "middle", Error::make<RetryError>(Error::make<StatusError>(429)))));
       },
       "outer: after retries: middle: after retries: status 429", 5, 429, false, ""},
      {"printf form", [] { return errorf("%s %d%%", "at", 50); }, "at 50%", 1, -1, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Error e = c.make();
    EXPECT_EQ(e.text(), c.text);
    int length = 0;
    for (const Error* link = &e; link != nullptr; link = link->cause()) ++length;
    EXPECT_EQ(length, c.chainLength);

    const StatusError* status = e.as<StatusError>();
    EXPECT_EQ(status != nullptr ? status->status() : -1, c.status);
    EXPECT_EQ(e.self<StatusError>() != nullptr, c.statusSelf);
    const OsError* os = e.as<OsError>();
    EXPECT_EQ(os != nullptr ? os->path() : "", c.path);
    EXPECT_EQ(os != nullptr ? os->errnum() : ENOENT, ENOENT);

    // A copy is the same error; wrapping it keeps every typed cause findable.
    const Error copy = e;
    EXPECT_EQ(&copy.node(), &e.node());
    const Error outer = Error::wrap("context", e);
    EXPECT_EQ(outer.text(), "context: " + c.text);
    EXPECT_EQ(outer.cause()->text(), c.text);
    EXPECT_EQ(outer.self<StatusError>(), nullptr);
    EXPECT_EQ(outer.as<StatusError>(), status);
    EXPECT_EQ(outer.as<OsError>(), os);
  }
}

TEST(Error, ResultHoldsAValueOrAnError) {
  auto half = [](int n) -> Result<int> {
    if (n % 2 != 0) return errorf("%d is odd", n);
    return n / 2;
  };
  auto quarter = [&](int n) -> Result<int> {
    TRAVIK_TRY_ASSIGN(const int h, half(n));
    TRAVIK_TRY_ASSIGN(const int q, half(h));
    return q;
  };
  auto check = [&](int n) -> Status {
    TRAVIK_TRY(quarter(n));
    return okStatus();
  };
  struct Case {
    int in;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{{8, "2"}, {6, "3 is odd"}, {5, "5 is odd"}, {0, "0"}}) {
    const Result<int> r = quarter(c.in);
    EXPECT_EQ(r.ok() ? std::to_string(*r) : r.error().text(), c.out) << c.in;
    const Status s = check(c.in);
    EXPECT_EQ(s.ok(), r.ok()) << c.in;
    EXPECT_EQ(s.ok() ? std::to_string(*r) : s.error().text(), c.out) << c.in;
  }
}

}  // namespace
}  // namespace travik::base
