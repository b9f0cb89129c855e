// HandlerWriter: the server's ResponseWriter, turning a handler's calls into HTTP/1.1
// bytes on its Connection.
//
// Bytes are buffered (32 KiB) and framed when first sent: a response that ends before
// anything was sent gets a Content-Length; one that is flushed or outgrows the buffer
// is chunked, unless the handler set Content-Length itself. Header values cannot split
// the response: CR, LF and NUL become spaces, fields with invalid names are dropped.
//
// Internal to src/base/net. Threads: lives on the handler's worker thread, which alone
// calls it; clientGone() may be called from anywhere.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/net/connection.h"
#include "base/net/http_server.h"

namespace travik::base::net {

// "HTTP/1.1 404 Not Found\r\n".
std::string statusLine(int status);
// Appends "Name: value\r\n" for each field but those named in `skip`. A value cannot
// split the response: CR, LF and NUL become spaces; fields with invalid names are dropped.
void appendHeaderFields(std::string& out, const http::Headers& headers,
                        std::initializer_list<std::string_view> skip = {});

class HandlerWriter final : public http::ResponseWriter {
 public:
  HandlerWriter(Connection& conn, bool headRequest, bool keepAlive)
      : conn_(conn), headRequest_(headRequest), keepAlive_(keepAlive) {}

  http::Headers& headers() override { return headers_; }
  void writeHeader(int status) override;
  Status write(std::string_view data) override;
  Status flush() override;
  bool clientGone() const override { return conn_.gone(); }
  void abort() override;

  // Whether the status line went out already.
  bool started() const { return headSent_; }
  // After the handler returned: sends what is left. Returns whether the connection may
  // carry another request.
  bool finish();
  // After the handler threw before anything was sent: answers 500.
  void failInternal();

 private:
  enum class Framing { none, length, chunked };

  void decideFraming(bool final);
  Status send(bool final, bool streaming = false);

  Connection& conn_;
  const bool headRequest_;
  bool keepAlive_;
  http::Headers headers_;
  int status_ = 0;
  bool headSent_ = false;
  Framing framing_ = Framing::none;
  std::uint64_t declared_ = 0;  // the Content-Length sent
  std::uint64_t written_ = 0;   // body bytes the handler wrote
  std::string pending_;         // body bytes not sent yet
  bool aborted_ = false;
  std::optional<Error> failed_;
};

}  // namespace travik::base::net
