// The stand-in harness server: answers the HTTP API that travik relies on from an
// opencode-family harness server, on loopback, for tests and demos.
//
// One Harness serves one `serve` invocation. Its identity (opencode or kilo) comes from
// the name the executable was run as. In kilo mode with credentials configured
// (KILO_SERVER_USERNAME / KILO_SERVER_PASSWORD in the server's environment), every
// request must carry exactly those credentials as HTTP Basic authentication, else it
// gets 401, as the real kilo server does.
//
// Endpoints are registered in installRoutes(), one route per path of the contract; the
// session endpoints and the event stream belong there beside the health check, with
// their state in this class under mu_.
//
// Thread safety: handlers run concurrently on the server's worker threads; the members
// are either set before start() and then only read, or guarded by mu_.
#pragma once

#include <string>

#include "base/net/http_server.h"

namespace travik::tools {

struct HarnessIdentity {
  std::string name;     // "opencode" or "kilo"
  std::string version;  // what --version prints and /global/health reports
};

// The identity of the executable run as argv0: "kilo" when its base name is kilo,
// else "opencode"; TRAVIK_STANDIN_HARNESS_VERSION overrides the version.
HarnessIdentity identityFor(const std::string& argv0);

class Harness {
 public:
  // Basic-authentication credentials; both empty means none are required.
  struct Credentials {
    std::string username;
    std::string password;
  };

  Harness(HarnessIdentity identity, Credentials credentials);

  // Registers every endpoint on `server` (before it starts).
  void installRoutes(base::http::Server& server);

 private:
  // Wraps a handler with the authentication check of kilo mode.
  base::http::Handler guarded(base::http::Handler handler) const;
  void handleHealth(base::http::ServerRequest& request, base::http::ResponseWriter& writer) const;

  const HarnessIdentity identity_;
  // The exact Authorization value accepted; empty when none is required.
  const std::string expectedAuthorization_;
};

}  // namespace travik::tools
