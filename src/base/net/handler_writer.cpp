/*
 * Turns a handler's header, write and flush calls into HTTP/1.1 bytes. Body bytes collect in
 * pending_ until the buffer fills, a flush comes or the response ends; then send() passes them to
 * the connection. Its first run fixes the framing through decideFraming() and puts the head in
 * front, so header changes made after that no longer reach the client. finish() compares written_
 * with declared_ to tell whether the connection can be reused.
 */
#include "base/net/handler_writer.h"

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <cstdio>

namespace travik::base::net {

namespace beast = boost::beast;

namespace {

constexpr std::size_t kWriteBuffer = 32 * 1024;

bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

void appendHeaderFields(std::string& out, const http::Headers& headers,
                        std::initializer_list<std::string_view> skip) {
  for (const auto& [name, value] : headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) continue;
    bool skipped = false;
    for (std::string_view s : skip) skipped = skipped || http::equalsIgnoreCase(name, s);
    if (skipped) continue;
    out += name;
    out += ": ";
    for (char c : value) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
    out += "\r\n";
  }
}

namespace {

// At most 19 digits are taken, since 9999999999999999999 still fits in 64 bits while a 20-digit
// number may not. On nullopt decideFraming() goes on as if the handler had set no length.
std::optional<std::uint64_t> parseLength(const std::string& s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

std::string statusLine(int status) {
  std::string_view reason = beast::http::obsolete_reason(static_cast<beast::http::status>(status));
  std::string text =
      reason == "<unknown-status>" ? "status code " + std::to_string(status) : std::string(reason);
  return "HTTP/1.1 " + std::to_string(status) + " " + text + "\r\n";
}

void HandlerWriter::writeHeader(int status) {
  if (status_ != 0) return;
  // A code outside 100 to 999, such as 42, becomes 500.
  status_ = (status >= 100 && status <= 999) ? status : 500;
}

Status HandlerWriter::write(std::string_view data) {
  if (failed_) return *failed_;
  if (aborted_) return Error("http: response aborted");
  if (status_ == 0) status_ = 200;
  if (data.empty()) return okStatus();
  if (!bodyAllowed(status_)) return Error("http: request method or response status code does not allow body");
  // declared_ is unknown until the head is sent, so send() makes the first check. Here the excess
  // is refused without setting failed_.
  if (headSent_ && framing_ == Framing::length && written_ + data.size() > declared_) {
    return Error("http: wrote more than the declared Content-Length");
  }
  written_ += data.size();
  // For HEAD the bytes are counted for Content-Length but not kept.
  if (headRequest_) return okStatus();
  pending_.append(data);
  if (pending_.size() >= kWriteBuffer) return send(false);
  return okStatus();
}

Status HandlerWriter::flush() {
  if (failed_) return *failed_;
  if (aborted_) return Error("http: response aborted");
  return send(false, true);
}

void HandlerWriter::abort() {
  if (aborted_) return;
  aborted_ = true;
  conn_.abortFromHandler();
}

bool HandlerWriter::finish() {
  if (aborted_ || failed_) return false;
  if (!send(true)) return false;
  // After a body shorter than declared, the client would take the next response for the missing
  // bytes.
  if (!headRequest_ && framing_ == Framing::length && written_ != declared_) return false;
  auto connection = headers_.get("Connection");
  if (connection && http::equalsIgnoreCase(*connection, "close")) return false;
  return keepAlive_;
}

void HandlerWriter::failInternal() {
  headers_ = http::Headers{{"Content-Type", "text/plain; charset=utf-8"}};
  status_ = 500;
  pending_.clear();
  keepAlive_ = false;
  std::string_view text = "500 Internal Server Error\n";
  if (!headRequest_) pending_.assign(text);
  // Set rather than added to, so that the head declares 26 bytes, for HEAD too, whatever the
  // handler had written before.
  written_ = text.size();
  (void)send(true);
}

// Runs once, just before the head goes out. The order of the cases matters: a status without a
// body beats any length, and a valid length from the handler beats the counted one.
void HandlerWriter::decideFraming(bool final) {
  headers_.remove("Transfer-Encoding");
  if (!bodyAllowed(status_)) {
    framing_ = Framing::none;
    headers_.remove("Content-Length");
  } else if (auto length = headers_.get("Content-Length"); length && parseLength(*length)) {
    framing_ = Framing::length;
    declared_ = *parseLength(*length);
  } else if (final) {
    framing_ = Framing::length;
    declared_ = written_;
    headers_.set("Content-Length", std::to_string(written_));
  } else if (headRequest_) {
    framing_ = Framing::none;  // no body follows, whatever its length would be
    headers_.remove("Content-Length");
  } else {
    framing_ = Framing::chunked;
    headers_.remove("Content-Length");
    headers_.set("Transfer-Encoding", "chunked");
  }
  if (!keepAlive_) headers_.set("Connection", "close");
}

Status HandlerWriter::send(bool final, bool streaming) {
  if (status_ == 0) status_ = 200;
  std::string prefix;
  if (!headSent_) {
    decideFraming(final);
    if (framing_ == Framing::length && written_ > declared_) {
      failed_ = Error("http: wrote more than the declared Content-Length");
      return *failed_;
    }
    prefix = statusLine(status_);
    appendHeaderFields(prefix, headers_);
    prefix += "\r\n";
    headSent_ = true;
  }
  std::string_view suffix;
  if (framing_ == Framing::chunked) {
    // Empty pending_ writes no chunk unless final, because a chunk of size zero ends the body.
    // With "hello" pending and final set, the bytes are "5\r\nhello\r\n0\r\n\r\n".
    if (!pending_.empty()) {
      char size[24];
      std::snprintf(size, sizeof size, "%zx\r\n", pending_.size());
      prefix += size;
      suffix = final ? "\r\n0\r\n\r\n" : "\r\n";
    } else if (final) {
      suffix = "0\r\n\r\n";
    }
  } else if (framing_ == Framing::none) {
    pending_.clear();
  }
  if (prefix.empty() && pending_.empty() && suffix.empty()) return okStatus();
  Status sent = conn_.write({prefix, pending_, suffix}, streaming);
  pending_.clear();
  // Kept, so that later write(), flush() and finish() calls stop at once.
  if (!sent) failed_ = sent.error();
  return sent;
}

}  // namespace travik::base::net
