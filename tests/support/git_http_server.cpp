/*
 * Bridges HTTP requests to git's CGI program and turns its output back into HTTP responses. The
 * constructor starts the server with handle as its fallback; handle logs the request, compares its
 * Authorization header with a value built once, and runs a new git process if they match. Handlers
 * append to seen_ while the test's thread reads it, so both sides take mu_.
 */
#include "git_http_server.h"

#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/process.h"
#include "base/strings.h"

namespace travik::testing {

// The whole header value is prepared here so that handle needs only a string comparison: user "u"
// and password "p" give "Basic dTpw".
GitHTTPServer::GitHTTPServer(std::string projectRoot, std::string user, std::string password)
    : projectRoot_(std::move(projectRoot)),
      expectedAuthorization_("Basic " + base::base64(user + ":" + password)) {
  base::http::ServerOptions options;
  options.maxBodyBytes = 16 << 20;  // pack negotiation bodies of larger fetches
  auto server = base::http::Server::create(options);
  if (!server.ok()) {
    ADD_FAILURE() << "git server: " << server.error().text();
    return;
  }
  server_ = std::move(*server);
  server_->setFallback(
      [this](base::http::ServerRequest& req, base::http::ResponseWriter& w) { handle(req, w); });
  if (auto started = server_->start(); !started.ok())
    ADD_FAILURE() << "git server: " << started.error().text();
}

// Shuts down while mu_ and seen_ still exist. Members are destroyed in reverse order of
// declaration, so leaving this to the destruction of server_ could let a running handler use them
// after they are gone.
GitHTTPServer::~GitHTTPServer() {
  if (server_) (void)server_->shutdown(std::chrono::seconds(5));
}

uint16_t GitHTTPServer::port() const { return server_ ? server_->port() : 0; }

std::string GitHTTPServer::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<GitHTTPServer::Seen> GitHTTPServer::requests() {
  std::lock_guard lock(mu_);
  return seen_;
}

void GitHTTPServer::handle(base::http::ServerRequest& req, base::http::ResponseWriter& w) {
  auto authorization = req.headers.get("Authorization");
  const bool authorized = authorization && *authorization == expectedAuthorization_;
  {
    // Recorded before the credentials are judged, so refused requests appear in the log too. The
    // lock ends with this block and is not held while git runs.
    std::lock_guard lock(mu_);
    seen_.push_back({req.method, req.target, authorized, authorization.has_value()});
  }
  if (!authorized) {
    w.headers().set("WWW-Authenticate", "Basic realm=\"git\"");
    w.writeHeader(401);
    (void)w.write("authentication required\n");
    return;
  }

  base::SpawnOptions options;
  options.argv = {"git", "http-backend"};
  // This list replaces the inherited environment. GIT_CONFIG_NOSYSTEM and HOME keep the machine's
  // and the developer's git settings out, and REMOTE_USER marks the client as authenticated, which
  // http-backend wants before it accepts a push by default.
  options.env = std::vector<std::string>{
      "PATH=" + base::getenvString("PATH"),
      "GIT_PROJECT_ROOT=" + projectRoot_,
      "GIT_HTTP_EXPORT_ALL=1",
      "GIT_CONFIG_NOSYSTEM=1",
      "HOME=" + projectRoot_,
      "REQUEST_METHOD=" + req.method,
      "PATH_INFO=" + req.path,
      "QUERY_STRING=" + req.query,
      "CONTENT_TYPE=" + req.headers.get("Content-Type").value_or(""),
      "CONTENT_LENGTH=" + std::to_string(req.body.size()),
      "HTTP_CONTENT_ENCODING=" + req.headers.get("Content-Encoding").value_or(""),
      "HTTP_GIT_PROTOCOL=" + req.headers.get("Git-Protocol").value_or(""),
      "REMOTE_USER=test",
      "REMOTE_ADDR=127.0.0.1",
      "GATEWAY_INTERFACE=CGI/1.1",
      "SERVER_PROTOCOL=HTTP/1.1",
  };
  auto ran = base::run(req.context, options, req.body);
  if (!ran.ok()) {
    w.writeHeader(500);
    (void)w.write(ran.error().text());
    return;
  }
  // CGI answer: header lines (Status: among them), an empty line, the body.
  std::string_view out = ran->out;
  // A CGI program may leave out Status on success, so 200 stands unless a header line replaces it.
  int status = 200;
  for (;;) {
    size_t end = out.find('\n');
    if (end == std::string_view::npos) break;
    std::string_view line = out.substr(0, end);
    out.remove_prefix(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = base::trimSpace(line.substr(colon + 1));
    if (name == "Content-Length") continue;  // the server frames the body itself
    if (name == "Status") {
      // Only the three digits count: "404 Not Found" becomes 404.
      status = std::atoi(std::string(value.substr(0, 3)).c_str());
    } else {
      w.headers().add(name, value);
    }
  }
  w.writeHeader(status);
  (void)w.write(out);
}

}  // namespace travik::testing
