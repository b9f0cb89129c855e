// travik-standin-harness: a stand-in for the opencode and kilo harness executables.
//
//   opencode --version
//   opencode serve [--hostname HOST] [--port PORT]
//
// Run it through a link named opencode or kilo (or as OPENCODE_BIN / KILO_BIN): the name
// selects the harness it plays. `serve` logs one line with its URL to standard output
// once it accepts connections and serves until SIGINT or SIGTERM; in kilo mode it takes
// the credentials from KILO_SERVER_USERNAME and KILO_SERVER_PASSWORD.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/net/http_server.h"
#include "harness.h"

namespace {

using namespace travik;
using Args = std::vector<std::string>;

int fail(const tools::HarnessIdentity& identity, const std::string& message) {
  std::fprintf(stderr, "%s (stand-in): %s\n", identity.name.c_str(), message.c_str());
  return 1;
}

std::string getenvString(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

int runVersion(const tools::HarnessIdentity& identity, const Args&) {
  std::printf("%s\n", identity.version.c_str());
  return 0;
}

int runServe(const tools::HarnessIdentity& identity, const Args& args) {
  base::FlagSet flags(identity.name + " serve");
  std::string& hostname = flags.stringFlag("hostname", "127.0.0.1", "`host` to listen on");
  int64_t& port = flags.intFlag("port", 0, "`port` to listen on (0: any free port)");
  base::parseOrExit(flags, args);
  if (port < 0 || port > 65535) return fail(identity, "--port must be between 0 and 65535");

  tools::Harness::Credentials credentials;
  if (identity.name == "kilo") {
    credentials = {getenvString("KILO_SERVER_USERNAME"), getenvString("KILO_SERVER_PASSWORD")};
  }
  tools::Harness harness(identity, credentials);

  // Block the stop signals before any thread starts so that only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  base::http::ServerOptions options;
  options.host = hostname;
  options.port = static_cast<uint16_t>(port);
  options.maxBodyBytes = 64 << 20;
  options.ioThreads = 2;
  auto server = base::http::Server::create(options);
  if (!server.ok()) return fail(identity, server.error().text());
  harness.installRoutes(**server);
  if (auto started = (*server)->start(); !started.ok()) return fail(identity, started.error().text());

  std::printf("%s server listening on http://%s:%u\n", identity.name.c_str(), hostname.c_str(),
              (*server)->port());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  (void)(*server)->shutdown(std::chrono::seconds(2));
  return 0;
}

struct Command {
  const char* name;
  int (*run)(const tools::HarnessIdentity&, const Args&);
};
constexpr Command kCommands[] = {
    {"--version", runVersion},
    {"serve", runServe},
};

}  // namespace

int main(int argc, char** argv) {
  const tools::HarnessIdentity identity = tools::identityFor(argc > 0 ? argv[0] : "");
  if (argc >= 2) {
    const std::string name = argv[1];
    for (const Command& c : kCommands) {
      if (name == c.name) return c.run(identity, Args(argv + 2, argv + argc));
    }
  }
  std::fprintf(stderr, "usage: %s --version | serve [--hostname HOST] [--port PORT]\n",
               identity.name.c_str());
  return 2;
}
