// A smart-HTTP git server on loopback for tests: `git http-backend` run as CGI for each
// request, behind travik's own HTTP server, demanding Basic authentication.
//
// Every request without the expected "Authorization: Basic base64(user:password)"
// gets 401 with a WWW-Authenticate challenge and never reaches git. The server records
// each request's method, target and whether it carried the right credentials.
//
// Threads: construct, read url() and requests() from the test's thread; handlers run on
// the server's worker threads.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/net/http_server.h"

namespace travik::testing {

class GitHTTPServer {
 public:
  struct Seen {
    std::string method;
    std::string target;
    bool authorized = false;         // carried the expected credentials
    bool sentAuthorization = false;  // carried any Authorization header
  };

  // Serves the repositories below `projectRoot` (bare, e.g. <root>/org/repo.git) as
  // http://127.0.0.1:<port>/org/repo.git. Fails the test on error.
  GitHTTPServer(std::string projectRoot, std::string user, std::string password);
  ~GitHTTPServer();

  std::string url() const;  // "http://127.0.0.1:<port>"
  uint16_t port() const;
  std::vector<Seen> requests();

 private:
  void handle(base::http::ServerRequest& req, base::http::ResponseWriter& w);

  std::string projectRoot_;
  std::string expectedAuthorization_;
  std::unique_ptr<base::http::Server> server_;
  std::mutex mu_;
  std::vector<Seen> seen_;  // guarded by mu_
};

}  // namespace travik::testing
