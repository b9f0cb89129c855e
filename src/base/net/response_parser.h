// ResponseParser: Beast's HTTP/1 response parser feeding our own types.
//
// The status line and header fields go into an ordered Headers; body bytes (chunked
// encoding already removed) are appended to whatever string `sink` points at, so a
// caller can stream the body out or collect it whole without an extra copy. Driving
// basic_parser with put() ourselves, rather than Beast's stream algorithms, keeps Beast's
// templates out of the I/O path entirely.
//
// Internal to src/base/net. One thread at a time.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <string>

#include "base/net/headers.h"

namespace travik::base::net {

class ResponseParser final : public boost::beast::http::basic_parser<false> {
 public:
  using ErrorCode = boost::beast::error_code;
  using StringView = boost::beast::string_view;

  ResponseParser() {
    header_limit(64 * 1024);
    body_limit(boost::none);  // the client applies its own limit, with its own message
  }

  int status = 0;
  std::string reason;
  http::Headers headers;
  std::string* sink = nullptr;

 private:
  void on_request_impl(boost::beast::http::verb, StringView, StringView, int, ErrorCode&) override {}
  void on_response_impl(int code, StringView text, int, ErrorCode&) override {
    status = code;
    reason.assign(text.data(), text.size());
  }
  void on_field_impl(boost::beast::http::field, StringView name, StringView value, ErrorCode&) override {
    if (!headerDone_) headers.add(name, value);  // trailers are not headers
  }
  void on_header_impl(ErrorCode&) override { headerDone_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, ErrorCode&) override {}
  std::size_t on_body_impl(StringView body, ErrorCode&) override { return append(body); }
  void on_chunk_header_impl(std::uint64_t, StringView, ErrorCode&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, StringView body, ErrorCode&) override { return append(body); }
  void on_finish_impl(ErrorCode&) override {}

  std::size_t append(StringView body) {
    if (sink != nullptr) sink->append(body.data(), body.size());
    return body.size();
  }

  bool headerDone_ = false;
};

}  // namespace travik::base::net
