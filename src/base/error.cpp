/*
 * Builds the nodes behind Error: one kind holds only text, the other holds text and a cause. The
 * full message is composed when the error is made, so reading it never walks the chain.
 */
#include "base/error.h"

#include <cstdarg>
#include <cstdio>

namespace travik::base {
namespace {

class PlainNode final : public ErrorNode {
 public:
  explicit PlainNode(std::string text) : text_(std::move(text)) {}
  std::string text() const override { return text_; }

 private:
  std::string text_;
};

class WrapNode final : public ErrorNode {
 public:
  WrapNode(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string text() const override { return text_; }
  const Error* cause() const override { return &cause_; }

 private:
  std::string text_;
  // Holding an Error shares ownership of its node, which keeps the whole chain alive for as<T>().
  Error cause_;
};

}  // namespace

Error::Error(std::string text) : node_(std::make_shared<PlainNode>(std::move(text))) {}

Error Error::wrap(const std::string& prefix, const Error& cause) {
  return withCause(prefix + ": " + cause.text(), cause);
}

Error Error::withCause(std::string text, const Error& cause) {
  return Error(std::shared_ptr<const ErrorNode>(std::make_shared<WrapNode>(std::move(text), cause)));
}

Error errorf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  // The measuring pass uses up its argument list, so it works on a copy and leaves args for the
  // writing pass.
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // The extra byte is for the terminating NUL, which lands on the string's own terminator. If
  // formatting fails, n is negative and the error text is empty.
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, args);
  va_end(args);
  return Error(std::move(out));
}

}  // namespace travik::base
