// travik-standin-harness: a stand-in for the opencode and kilo harness executables.
//
//   opencode --version                 prints the version (x.y.z)
//   opencode serve [--hostname HOST] [--port PORT]
//   opencode export <session id>       prints the session's export document
//   opencode import <file>             stores the document's session; prints
//                                      "Imported session: <id>"
//
// Run it through a link named opencode or kilo (or as OPENCODE_BIN / KILO_BIN): the name
// selects the harness it plays. `serve` logs one line with its URL to standard output
// once it accepts connections, then one line per request to standard error, and serves
// until SIGINT or SIGTERM; in kilo mode it takes the credentials from
// KILO_SERVER_USERNAME and KILO_SERVER_PASSWORD. harness.h lists the endpoints.
//
// Settings (environment):
//   TRAVIK_STANDIN_HARNESS_VERSION       the version to play (default: the harness's own)
//   TRAVIK_STANDIN_HARNESS_STATE         the session directory (default
//                                        $HOME/.local/share/<name>-standin)
//   TRAVIK_STANDIN_HARNESS_SCENARIO      a scenario file, read at each prompt (scenario.h)
//   TRAVIK_STANDIN_HARNESS_HEARTBEAT_MS  the event-stream heartbeat interval (default 5000)
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/flags.h"
#include "base/json.h"
#include "base/net/http_server.h"
#include "base/strings.h"
#include "harness.h"
#include "store.h"

namespace {

using namespace travik;
using Args = std::vector<std::string>;
using base::getenvString;

int fail(const tools::HarnessIdentity& identity, const std::string& message) {
  std::fprintf(stderr, "%s (stand-in): %s\n", identity.name.c_str(), message.c_str());
  return 1;
}

std::string workingDirectory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string("/") : cwd.string();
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
  tools::Harness::Settings settings;
  settings.stateDirectory = tools::stateDirectory(identity.name);
  settings.directory = workingDirectory();
  settings.scenarioFile = getenvString("TRAVIK_STANDIN_HARNESS_SCENARIO");
  if (const std::string ms = getenvString("TRAVIK_STANDIN_HARNESS_HEARTBEAT_MS"); !ms.empty()) {
    char* end = nullptr;
    const long value = std::strtol(ms.c_str(), &end, 10);
    if (*end != '\0' || value <= 0)
      return fail(identity, "TRAVIK_STANDIN_HARNESS_HEARTBEAT_MS must be positive");
    settings.heartbeat = std::chrono::milliseconds(value);
  }
  tools::Harness harness(identity, credentials, settings);

  // Block the stop signals before any thread starts so that only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // Handlers run on a worker pool that grows on demand, so event streams and question
  // waits never hold up other requests; two I/O threads are plenty for loopback.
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
  harness.stop();
  (void)(*server)->shutdown(std::chrono::seconds(2));
  return 0;
}

int runExport(const tools::HarnessIdentity& identity, const Args& args) {
  if (args.size() != 1) return fail(identity, "usage: export <session id>");
  tools::SessionStore store(tools::stateDirectory(identity.name));
  auto document = store.load(args[0]);
  if (!document.ok()) return fail(identity, document.error().text());
  if (!*document) {
    std::fprintf(stderr, "Session not found: %s\n", args[0].c_str());
    return 1;
  }
  auto text = base::json::encode(**document, 2);
  if (!text.ok()) return fail(identity, text.error().text());
  std::printf("%s\n", text->c_str());
  return 0;
}

int runImport(const tools::HarnessIdentity& identity, const Args& args) {
  if (args.size() != 1) return fail(identity, "usage: import <file>");
  auto text = base::readFile(args[0]);
  if (!text.ok()) return fail(identity, text.error().text());
  auto doc = base::json::parseFirst(*text);
  if (!doc.ok()) return fail(identity, "invalid session document: " + doc.error().text());
  auto* info = doc->is_object() ? doc->get_object().if_contains("info") : nullptr;
  auto* id = info != nullptr && info->is_object() ? info->get_object().if_contains("id") : nullptr;
  if (id == nullptr || !id->is_string() || !tools::SessionStore::validID(id->get_string())) {
    return fail(identity, "invalid session document: info.id is missing or not a session id");
  }
  boost::json::object& record = info->get_object();
  if (const auto* dir = record.if_contains("directory"); dir == nullptr || !dir->is_string()) {
    record["directory"] = workingDirectory();
  }
  boost::json::object& document = doc->get_object();
  if (auto* messages = document.if_contains("messages"); messages == nullptr || !messages->is_array()) {
    document["messages"] = boost::json::array{};
  }
  tools::SessionStore store(tools::stateDirectory(identity.name));
  if (auto saved = store.save(document); !saved.ok()) return fail(identity, saved.error().text());
  std::printf("Imported session: %s\n", std::string(id->get_string()).c_str());
  return 0;
}

struct Command {
  const char* name;
  int (*run)(const tools::HarnessIdentity&, const Args&);
};
constexpr Command kCommands[] = {
    {"--version", runVersion},
    {"serve", runServe},
    {"export", runExport},
    {"import", runImport},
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
  std::fprintf(stderr,
               "usage: %s --version | serve [--hostname HOST] [--port PORT] | export <session id> | "
               "import <file>\n",
               identity.name.c_str());
  return 2;
}
