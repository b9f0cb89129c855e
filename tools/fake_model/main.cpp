// travik-fake-model: an OpenAI-compatible chat-completions server on loopback that
// answers from a script, for tests that run real harnesses and agents (model.h).
//
//   travik-fake-model [--listen HOST:PORT] [--script FILE]
//
// Prints its base URL (without /v1) on the first line of standard output once it
// accepts connections, then serves until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "base/files.h"
#include "base/flags.h"
#include "base/json.h"
#include "model.h"

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "travik-fake-model: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace travik;
  base::FlagSet flags("travik-fake-model");
  std::string& listen = flags.stringFlag("listen", "127.0.0.1:0", "`address` to listen on");
  std::string& scriptFile = flags.stringFlag("script", "", "JSON script `file` applied at start");
  base::parseOrExit(flags, std::vector<std::string>(argv + 1, argv + argc));

  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return fail("--listen must be HOST:PORT");
  base::http::ServerOptions options;
  options.host = listen.substr(0, colon);
  options.port = static_cast<uint16_t>(std::atoi(listen.c_str() + colon + 1));
  options.ioThreads = 2;
  options.maxBodyBytes = 64u << 20;  // a harness sends its whole conversation each time

  tools::FakeModel model;
  if (!scriptFile.empty()) {
    auto text = base::readFile(scriptFile);
    if (!text.ok()) return fail(text.error().text());
    auto doc = base::json::parseStrict(*text);
    if (!doc.ok()) return fail(scriptFile + ": " + doc.error().text());
    std::vector<tools::ModelRule> rules;
    if (std::string err = tools::parseModelScript(*doc, rules); !err.empty())
      return fail(scriptFile + ": " + err);
    model.setRules(std::move(rules));
  }

  // Block the stop signals before any thread starts so that only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto server = base::http::Server::create(options);
  if (!server.ok()) return fail(server.error().text());
  model.install(**server);
  if (auto started = (*server)->start(); !started.ok()) return fail(started.error().text());

  std::string host = options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
  std::printf("http://%s:%u\n", host.c_str(), (*server)->port());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  (void)(*server)->shutdown(std::chrono::seconds(2));
  return 0;
}
