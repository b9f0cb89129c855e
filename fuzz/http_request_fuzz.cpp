// HTTP requests as any client that reaches one of the program's servers may send them,
// read by the server of base/net over a loopback connection. The first byte chooses how
// the rest is used.
//
// Even: the rest is sent as it is and the connection half-closed. The server answers
// with a complete response (after any 100 Continue) of 200 (the handler ran), 400, 413
// or 431, or closes without one when the request never became whole (or, see raw(),
// lost its answer); a request that reached the handler has a method, a target, and a
// body within the limit.
//
// Odd: the rest makes a request (method, target, header fields, body; the body framed by
// Content-Length or in chunks), which is written out as HTTP/1.1 on a connection left
// open: the handler must see exactly that request, and the client its 200.
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "base/net/http_server.h"
#include "base/net/response_parser.h"
#include "fuzz_support.h"

namespace {

using namespace travik;
using fuzz::check;

constexpr size_t kMaxBody = 1024;

struct Seen {
  std::string method, target, path, query, body;
  base::http::Headers headers;
};

std::mutex seenMu;
std::vector<Seen> seen;

int serverPort() {
  static const std::unique_ptr<base::http::Server> server = [] {
    base::http::ServerOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.maxBodyBytes = kMaxBody;
    auto created = base::http::Server::create(options);
    check(created.ok());
    (*created)->setFallback([](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
      {
        std::lock_guard lock(seenMu);
        seen.push_back({r.method, r.target, r.path, r.query, r.body, r.headers});
      }
      (void)w.write("ok");
    });
    check((*created)->start().ok());
    return std::move(*created);
  }();
  return server->port();
}

// Whether `answer` holds a whole response.
bool whole(std::string_view answer) {
  base::net::ResponseParser parser;
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::const_buffer(answer.data(), answer.size()), ec);
  return parser.is_done();
}

// Sends `bytes`, half-closes when asked, and returns what the server sends until it
// closes (or, not half-closed, until a whole response has come).
std::string roundTrip(std::string_view bytes, bool halfClose) {
  const int fd = fuzz::connectLoopback(serverPort());
  (void)fuzz::sendAll(fd, bytes);  // the server may close early on a bad request
  if (halfClose) ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[4096];
  while (halfClose || !whole(answer)) {
    const ssize_t n = fuzz::readSome(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

// The status of the first final response in `answer`, 0 when there is none.
int finalStatus(std::string_view answer) {
  while (!answer.empty()) {
    base::net::ResponseParser parser;
    std::string body;
    parser.sink = &body;
    parser.eager(true);
    boost::beast::error_code ec;
    const size_t n = parser.put(boost::asio::const_buffer(answer.data(), answer.size()), ec);
    check(!ec && parser.is_done());  // the server's answers are whole and well formed
    answer.remove_prefix(n);
    if (parser.status != 100) return parser.status;
  }
  return 0;
}

std::vector<Seen> takeSeen() {
  std::lock_guard lock(seenMu);
  return std::exchange(seen, {});
}

void raw(std::string_view bytes) {
  const int status = finalStatus(roundTrip(bytes, true));
  const std::vector<Seen> requests = takeSeen();
  check(status == 0 || status == 200 || status == 400 || status == 413 || status == 431);
  // A request that reached the handler should have its 200; but the server takes the end
  // of input for the client leaving once the handler has begun to answer, and it may read
  // that end only then: the answer is dropped (status 0) now and then.
  check(status != 200 || !requests.empty());
  check(status == 0 || (status == 200) == !requests.empty());
  for (const Seen& r : requests) {
    check(!r.method.empty() && !r.target.empty());
    check(r.body.size() <= kMaxBody && r.body.size() <= bytes.size());
  }
}

bool tokenChar(unsigned char c) {
  return std::isalnum(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string token(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (tokenChar(static_cast<unsigned char>(c))) out += c;
  }
  return out;
}

void structured(std::string_view input) {
  std::vector<std::string_view> lines;
  size_t bodyStart = input.size();
  for (size_t start = 0; start < input.size();) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(start, end - start);
    start = end + 1;
    if (line.empty() && lines.size() >= 2) {
      bodyStart = std::min(start, input.size());
      break;
    }
    lines.push_back(line);
  }
  while (lines.size() < 2) lines.push_back({});
  const std::string_view body = input.substr(bodyStart).substr(0, kMaxBody);
  const bool chunked = !input.empty() && (static_cast<unsigned char>(input[0]) & 2) != 0;

  std::string method = token(lines[0]);
  if (method.empty() || method == "HEAD" || method == "CONNECT") method = "POST";
  std::string target = "/";
  std::string path = "/";
  static const char* kHex = "0123456789ABCDEF";
  for (const char c : lines[1]) {
    const auto u = static_cast<unsigned char>(c);
    path += c;
    if (std::isalnum(u) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      target += c;
    } else {
      target += '%';
      target += kHex[u >> 4];
      target += kHex[u & 15];
    }
  }
  base::http::Headers headers;
  headers.add("Host", "fuzz");
  for (size_t i = 2; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    const std::string name = token(lines[i].substr(0, colon));
    static const char* kFraming[] = {
        "host", "content-length", "transfer-encoding", "expect",          "connection", "upgrade",
        "te",   "trailer",        "keep-alive",        "proxy-connection"};
    bool framing = name.empty();
    for (const char* f : kFraming) framing = framing || base::http::equalsIgnoreCase(name, f);
    if (framing) continue;
    std::string value;
    for (const char c : colon == std::string_view::npos ? std::string_view() : lines[i].substr(colon + 1)) {
      if (c > ' ' && c < 0x7f) value += c;
    }
    headers.add(name, value);
  }
  if (chunked) {
    headers.add("Transfer-Encoding", "chunked");
  } else {
    headers.add("Content-Length", std::to_string(body.size()));
  }

  std::string request = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& field : headers) request += field.first + ": " + field.second + "\r\n";
  request += "\r\n";
  if (chunked) {
    static const char* kDigits = "0123456789abcdef";
    for (std::string_view piece : fuzz::pieces(body)) {
      request += kDigits[piece.size()];
      request += "\r\n";
      request += piece;
      request += "\r\n";
    }
    request += "0\r\n\r\n";
  } else {
    request += body;
  }

  const std::string answer = roundTrip(request, false);
  const int status = finalStatus(answer);
  const std::vector<Seen> requests = takeSeen();
  if (status != 200 || requests.size() != 1) {
    std::fprintf(stderr, "status %d, %zu requests seen, answer %zu bytes\n", status, requests.size(),
                 answer.size());
  }
  check(status == 200 && requests.size() == 1);
  const Seen& r = requests[0];
  check(r.method == method && r.target == target && r.path == path && r.query.empty());
  check(r.headers == headers);
  check(r.body == body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = fuzz::text(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    raw(rest);
  } else {
    structured(rest);
  }
  return 0;
}
