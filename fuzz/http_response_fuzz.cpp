// HTTP responses as a server (or anything listening where a client connects) may send
// them, read by the program's HTTP client over a loopback connection: the input is the
// server's whole answer, after which it closes the connection.
//
// Whatever the bytes, the client returns an answer or an error. An answer has a final
// status (three digits, no 1xx but 101) and a body no longer than the bytes sent. When Beast's
// parser, fed the same bytes at once, reads a complete response with a final non-redirect
// status, the client's answer must be that response: same status, reason, header fields
// in order, and body.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>

#include "base/net/http_client.h"
#include "base/net/response_parser.h"
#include "fuzz_support.h"

namespace {

using namespace travik;
using fuzz::check;

// A loopback server that answers every request with the current input.
class Server {
 public:
  Server() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    check(listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          ::listen(listener_, 16) == 0 &&
          ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0);
    port_ = ntohs(address.sin_port);
    std::thread([this] { serve(); }).detach();
  }
  int port() const { return port_; }
  void answer(std::string_view bytes) {
    std::lock_guard lock(mu_);
    answer_.assign(bytes);
  }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = fuzz::readSome(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      std::string answer;
      {
        std::lock_guard lock(mu_);
        answer = answer_;
      }
      (void)fuzz::sendAll(fd, answer);
      ::close(fd);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::string answer_;
};

// Beast's reading of the bytes as one complete response, if they hold one.
struct Parsed {
  bool complete = false;
  base::net::ResponseParser parser;
  std::string body;
};

void parseWhole(std::string_view bytes, Parsed& out) {
  out.parser.sink = &out.body;
  out.parser.eager(true);
  boost::beast::error_code ec;
  while (!bytes.empty() && !out.parser.is_done()) {
    const size_t n = out.parser.put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
    bytes.remove_prefix(n);
    if (ec || n == 0) break;
  }
  if (ec && ec != boost::beast::http::error::need_more) return;
  if (!out.parser.is_done() && out.parser.is_header_done()) {
    ec = {};
    out.parser.put_eof(ec);
    if (ec) return;
  }
  out.complete = out.parser.is_done();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server server;
  static const base::http::Client client([] {
    base::http::ClientOptions options;
    options.timeout = std::chrono::seconds(5);
    options.maxRedirects = 0;  // never to another host
    options.proxyFromEnvironment = false;
    return options;
  }());
  const std::string_view bytes = fuzz::text(data, size);
  server.answer(bytes);

  base::http::Request request;
  request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  const auto response = client.send(base::Context::background(), request);
  if (response.ok()) {
    // Three digits, as Go reads them too ("052" is the final status 52).
    check(response->status >= 0 && response->status <= 999);
    check(response->status < 100 || response->status >= 200 || response->status == 101);
    check(response->body.size() <= size);
  }

  Parsed whole;
  parseWhole(bytes, whole);
  const int status = whole.parser.status;
  if (!whole.complete || (status >= 100 && status < 200) || (status >= 300 && status < 400)) return 0;
  check(response.ok());
  check(response->status == status && response->reason == whole.parser.reason);
  check(response->headers == whole.parser.headers);
  check(response->body == whole.body);
  return 0;
}
