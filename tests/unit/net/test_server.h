// A Server on 127.0.0.1:0 for tests: routes are added before start(), the destructor
// shuts it down.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/net/http_server.h"

namespace travik::nettest {

// Builders, because GCC 12 warns about designated initializers that leave members out.
inline base::http::Request request(std::string method, std::string url, base::http::Headers headers = {},
                                   std::optional<std::string> body = std::nullopt) {
  base::http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}
inline base::http::Request get(std::string url, base::http::Headers headers = {}) {
  return request("GET", std::move(url), std::move(headers));
}
template <class Options, class Fill>
Options options(Fill fill) {
  Options o;
  fill(o);
  return o;
}

class TestServer {
 public:
  explicit TestServer(base::http::ServerOptions options = {}) {
    auto server = base::http::Server::create(std::move(options));
    EXPECT_TRUE(server.ok()) << server.error().text();
    if (server.ok()) server_ = std::move(*server);
  }
  ~TestServer() {
    if (server_) (void)server_->shutdown(std::chrono::seconds(5));
  }

  void route(std::string path, base::http::Handler handler) {
    server_->route(std::move(path), std::move(handler));
  }
  void start() { ASSERT_TRUE(server_->start().ok()); }
  base::http::Server& server() { return *server_; }
  std::uint16_t port() const { return server_->port(); }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1",
                  const std::string& scheme = "http") const {
    return scheme + "://" + host + ":" + std::to_string(server_->port()) + path;
  }

 private:
  std::unique_ptr<base::http::Server> server_;
};

}  // namespace travik::nettest
