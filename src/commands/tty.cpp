// The `tty` command: the terminal server's HTTP side and its life from start to signal.
#include "commands/tty.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <thread>

#include "base/duration.h"
#include "base/net/http_server.h"
#include "base/thread.h"
#include "commands/tty_session.h"
#include "config/config.h"
#include "runproxy/command/origin.h"

namespace travik::commands {
namespace {

// Splits "host:port" ("[v6]:port" too); the port must be 0..65535.
base::Status splitHostPort(const std::string& address, std::string& host, std::uint16_t& port) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return base::Error("listen address " + address + ": missing port");
  host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string digits = address.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 ||
      !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
    return base::Error("listen address " + address + ": invalid port");
  }
  const unsigned long value = std::stoul(digits);
  if (value > 65535) return base::Error("listen address " + address + ": invalid port");
  port = static_cast<std::uint16_t>(value);
  return {};
}

bool addressInUse(const base::Error& error) {
  std::string text = error.text();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find("address already in use") != std::string::npos;
}

// A Context cancelled by SIGINT or SIGTERM while this object lives. Construct it before
// any other thread starts: the signals are blocked in this thread (and so in every thread
// started after) and taken by a thread of its own. Children get a clean mask from the
// spawn path.
class SignalContext {
 public:
  SignalContext() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
    auto waiter = base::startThread("the signal waiter", [this, set] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (released_.load()) return;
        ctx_.cancel();
      }
    });
    if (waiter.ok()) {
      waiter_ = std::move(*waiter);
    } else {
      startError_ = waiter.error();
    }
  }
  ~SignalContext() {
    released_.store(true);
    if (waiter_.joinable()) {
      pthread_kill(waiter_.native_handle(), SIGTERM);
      waiter_.join();
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  // Whether the signals are taken: a refused thread leaves them blocked, unheard.
  base::Status started() const {
    if (startError_) return *startError_;
    return {};
  }
  const base::Context& context() const { return ctx_; }

 private:
  base::Context ctx_ = base::Context::withCancel(base::Context::background());
  sigset_t saved_;
  std::atomic<bool> released_{false};
  std::thread waiter_;
  std::optional<base::Error> startError_;
};

std::string envValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

base::Status RunTTY(const base::Context& ctx, client::Client* client, const std::string& projectPath,
                    const TTYOptions& options) {
  base::http::ServerOptions serverOptions;
  TRAVIK_TRY(splitHostPort(options.listenAddress, serverOptions.host, serverOptions.port));
  serverOptions.ioThreads = 1;
  serverOptions.maxWorkers = 4;
  // Neither route takes a body; a shell costs its connection and the terminal's master.
  serverOptions.maxBodyBytes = 0;
  serverOptions.descriptorsPerConnection = 2;
  auto created = base::http::Server::create(serverOptions);
  if (!created.ok()) {
    if (addressInUse(created.error())) return {};  // another terminal server is running
    return created.error();
  }
  std::unique_ptr<base::http::Server> server = std::move(*created);

  auto hub = std::make_unique<TTYHub>(client, projectPath, options);
  server->routeStream("/healthz", [](base::http::ServerRequest&, base::http::StreamResponder& responder) {
    responder.headers().set("Content-Type", "application/json");
    responder.respond(200, R"({"ok":true})");
  });
  TTYHub* hubPtr = hub.get();
  server->routeUpgrade("/pty",
                       [hubPtr](base::http::ServerRequest& request, base::http::UpgradeResponder& responder) {
                         hubPtr->handleTTY(request, responder);
                       });
  TRAVIK_TRY(server->start());

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  auto registration = ctx.onCancel([&] {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return done || ctx.done(); });
  }
  // Connections are not waited for: they end here, without close notifications, and the
  // listener's shutdown gives nothing a grace period (a held WebSocket would use it all).
  hub->quiesce();
  (void)server->shutdown(std::chrono::milliseconds(0));
  // The hub holds the WebSockets: they must go before the server that accepted them.
  hub.reset();
  server.reset();
  return {};
}

base::Status RunTTYCommand() {
  // One allocator arena for the whole server. glibc gives every thread that allocates an
  // arena of its own (a mapping whose touched pages stay resident for as long as the
  // process lives); here the I/O thread does nearly all the allocating and the others
  // (signals, Self-API calls) allocate little and rarely, so sharing costs no contention
  // worth having and saves the resident pages of the extra arenas.
  ::mallopt(M_ARENA_MAX, 1);
  SignalContext signals;
  TRAVIK_TRY(signals.started());
  auto config = config::Load();
  if (!config.ok()) return base::Error::wrap("configuration error", config.error());
  TTYOptions options;
  if (std::string address = envValue("TRAVIK_TTY_LISTEN_ADDRESS"); !address.empty())
    options.listenAddress = address;
  if (std::string interval = envValue("TRAVIK_TTY_HEARTBEAT_INTERVAL"); !interval.empty()) {
    auto parsed = base::parseDuration(interval);
    if (!parsed.ok() || *parsed <= std::chrono::nanoseconds::zero()) {
      return base::Error("configuration error: TRAVIK_TTY_HEARTBEAT_INTERVAL must be a positive duration");
    }
    options.heartbeatInterval = std::chrono::duration_cast<std::chrono::milliseconds>(*parsed);
  }
  auto origin = runproxy::command::normalizeOrigin(envValue("TRAVIK_FRONTEND_URL"));
  if (!origin.ok()) return base::Error::wrap("configuration error", origin.error());
  options.allowedOrigin = *origin;
  auto client = client::Client::New(*config);
  return RunTTY(signals.context(), client.get(), envValue("TRAVIK_PROJECT_PATH"), options);
}

}  // namespace travik::commands
