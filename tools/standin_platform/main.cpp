// travik-standin-platform: serves the sandbox Self-API on loopback for tests and demos.
//
//   travik-standin-platform [--listen HOST:PORT] [--token T] [--sandbox-id ID]
//                           [--script FILE] [--state FILE] [--tls-cert PEM --tls-key PEM]
//
// Prints its base URL on the first line of standard output once it accepts
// connections, then serves until SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "base/files.h"
#include "base/flags.h"
#include "base/json.h"
#include "platform.h"

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "travik-standin-platform: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace travik;
  base::FlagSet flags("travik-standin-platform");
  std::string& listen = flags.stringFlag("listen", "127.0.0.1:0", "`address` to listen on");
  std::string& token = flags.stringFlag("token", "travik_sbx_demo-token", "sandbox token the API accepts");
  std::string& sandboxID = flags.stringFlag("sandbox-id", "sbx_demo", "identifier of the stand-in sandbox");
  std::string& scriptFile = flags.stringFlag("script", "", "JSON script `file` applied at start");
  std::string& stateFile = flags.stringFlag("state", "", "JSON state `file` applied at start");
  std::string& certFile = flags.stringFlag("tls-cert", "", "serve HTTPS with this certificate `file`");
  std::string& keyFile = flags.stringFlag("tls-key", "", "private key `file` for --tls-cert");
  base::parseOrExit(flags, std::vector<std::string>(argv + 1, argv + argc));

  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return fail("--listen must be HOST:PORT");
  base::http::ServerOptions options;
  options.host = listen.substr(0, colon);
  options.port = static_cast<uint16_t>(std::atoi(listen.c_str() + colon + 1));
  options.ioThreads = 2;
  // A completion carries every event of its run: long runs send bodies of many MiB.
  options.maxBodyBytes = std::size_t{256} << 20;
  options.tlsCertFile = certFile;
  options.tlsKeyFile = keyFile;

  tools::Platform platform(token, sandboxID);
  for (auto [file, isScript] : {std::pair{scriptFile, true}, std::pair{stateFile, false}}) {
    if (file.empty()) continue;
    auto text = base::readFile(file);
    if (!text.ok()) return fail(text.error().text());
    auto doc = base::json::parseStrict(*text);
    if (!doc.ok()) return fail(file + ": " + doc.error().text());
    std::string err = isScript ? platform.applyScript(*doc) : platform.applyState(*doc);
    if (!err.empty()) return fail(file + ": " + err);
  }

  // Block the stop signals before any thread starts so that only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto server = base::http::Server::create(options);
  if (!server.ok()) return fail(server.error().text());
  platform.install(**server);
  if (auto started = (*server)->start(); !started.ok()) return fail(started.error().text());

  std::string host = options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
  std::printf("%s://%s:%u\n", certFile.empty() ? "http" : "https", host.c_str(), (*server)->port());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  (void)(*server)->shutdown(std::chrono::seconds(2));
  return 0;
}
