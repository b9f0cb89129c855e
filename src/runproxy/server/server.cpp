// The run server and its harness loop.
#include "runproxy/server/server.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "base/net/http_server.h"
#include "base/quote.h"
#include "base/timefmt.h"
#include "runproxy/server/command_handler.h"
#include "runproxy/server/run_loop.h"

namespace travik::runproxy::server {

namespace {

using Clock = std::chrono::steady_clock;
using Kind = Mail::Kind;

// Rounds to the nearest millisecond but never returns less than 1, so a small factor cannot turn a
// wait into a busy loop: 1500 ms at 0.01 gives 15 ms, and 20 ms at 0.01 rounds to 0 and becomes 1
// ms.
std::chrono::milliseconds scale(std::chrono::milliseconds d, double factor) {
  return std::chrono::milliseconds(
      std::max<int64_t>(1, std::llround(static_cast<double>(d.count()) * factor)));
}

// ":9100" listens on every interface, IPv6 and IPv4 alike ("::"); "host:port" on that
// host.
bool splitListenAddr(const std::string& addr, std::string& host, uint16_t& port) {
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "::";
  const std::string digits = addr.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), ::isdigit))
    return false;
  const long value = std::stol(digits);
  if (value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

// Every interface: IPv6 with IPv4 mapped, or IPv4 alone where the system has no IPv6.
base::Result<std::unique_ptr<base::http::Server>> createListener(base::http::ServerOptions& options) {
  auto created = base::http::Server::create(options);
  if (!created.ok() && options.host == "::") {
    options.host = "0.0.0.0";
    if (auto v4 = base::http::Server::create(options); v4.ok()) return v4;
  }
  return created;
}

}  // namespace

ServerOptions scaledOptions(double factor) {
  ServerOptions o;
  o.flushInterval = scale(o.flushInterval, factor);
  // The drain, abort, reply and completion bounds stay: they end early on their own,
  // and shortening them would change what a run observes, not only how long it waits.
  o.shutdownGrace = scale(o.shutdownGrace, factor);
  // Only recorded here, because the wall-time budget comes from the run's policy. The Server
  // constructor applies it to the deadline.
  o.walltimeScale = factor;
  o.broadcaster.pingInterval = scale(o.broadcaster.pingInterval, factor);
  // Requests to the platform keep a floor, so a slow machine does not fail them.
  o.checkpoint.requestTimeout = std::max<std::chrono::milliseconds>(
      scale(o.checkpoint.requestTimeout, factor), std::chrono::milliseconds(500));
  // The checkpoint client asks for its usual waits and this hook shortens or stretches them. The
  // factor is captured by value because the hook outlives this function.
  o.checkpoint.sleep = [factor](const base::Context& ctx, std::chrono::milliseconds d) {
    return ctx.sleepFor(scale(d, factor));
  };
  return o;
}

Server::Server(command::RunConfig cfg, harnessruntime::Adapter& adapter, ServerOptions options)
    : cfg_(std::move(cfg)),
      options_(std::move(options)),
      policy_(policy::NewPolicy(cfg_)),
      adapter_(adapter),
      broadcaster_(cfg_.FrontendOrigin, options_.broadcaster),
      commands_(replies::NewCommandQueue(cfg_.FrontendOrigin)),
      checkpoint_(cfg_, options_.checkpoint),
      recorder_(broadcaster_) {
  if (options_.walltimeScale != 1.0) {
    const auto budget =
        std::chrono::duration<double>(std::chrono::minutes(policy_.WalltimeMinutes)) * options_.walltimeScale;
    policy_.Deadline = policy_.now() + std::chrono::duration_cast<Clock::duration>(budget);
  }
}

Server::~Server() = default;

base::Status Server::Run(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    startedAt_ = base::Timestamp::nowUTC();
  }
  runCtx_ = ctx;
  startRecord();
  startLeftBehindDelivery();
  std::optional<base::Error> listenerError;
  std::unique_ptr<base::http::Server> http;
  base::http::ServerOptions serverOptions;
  serverOptions.ioThreads = 2;
  serverOptions.maxBodyBytes = 0;  // only the command routes take a body
  if (!splitListenAddr(cfg_.ListenAddr, serverOptions.host, serverOptions.port)) {
    listenerError = base::Error("listen tcp " + cfg_.ListenAddr + ": invalid address");
  } else if (auto created = createListener(serverOptions); !created.ok()) {
    listenerError = base::Error::wrap("listen tcp " + cfg_.ListenAddr, created.error());
  } else {
    http = std::move(*created);
    http->routeStream("/stream", broadcaster_.handler());
    auto queue = commands_;
    auto guarded = [this](base::http::Handler serve) {
      return commandPreCheck(cfg_.FrontendOrigin,
                             commandHandler(cfg_.Interactive, cfg_.Generation, std::move(serve)));
    };
    http->route("/command", guarded([queue](base::http::ServerRequest& req, base::http::ResponseWriter& w) {
                  queue->ServeHTTP(req, w);
                }),
                commandRouteOptions());
    http->route("/command/remove",
                guarded([queue](base::http::ServerRequest& req, base::http::ResponseWriter& w) {
                  queue->Remove(req, w);
                }),
                commandRouteOptions());
    http->route("/healthz", [](base::http::ServerRequest&, base::http::ResponseWriter& w) {
      w.headers().set("Content-Type", "application/json");
      w.writeHeader(200);
      (void)w.write(R"({"status":"ok"})");
    });
    if (auto started = http->start(); !started.ok()) {
      listenerError = base::Error::wrap("serve " + cfg_.ListenAddr, started.error());
      http.reset();
    } else {
      listenPort_ = http->port();
      log("run-proxy: listening on " + serverOptions.host + ":" + std::to_string(listenPort_));
    }
  }
  if (listenerError) log("run-proxy: http server error: " + listenerError->text());

  RunOutcome outcome = runHarness(ctx);
  if (outcome.finalText.empty()) outcome.finalText = latestAssistantMessage(allEventsSnapshot());
  // The run is over: a new command is refused. No new connections either, but requests
  // in progress (a command being read or answered) finish first, within the grace
  // period, and what the queue did since the loop's last look at it is recorded, so that
  // it is in the completion. The open /stream responses stay until the completion is
  // accepted, so that they can still receive the done frame; the grace period bounds
  // them after that (a refused completion leaves them without one).
  commands_->Close();
  if (http && !http->finishRequests(options_.shutdownGrace)) {
    log("run-proxy: requests still in progress after the shutdown grace; sending the completion without "
        "them");
  }
  for (const auto& change : commands_->TakeChanges()) appendQueueEvent(change.item.Status, change.item);
  std::call_once(completionOnce_, [&] { deliverCompletion(ctx, outcome); });
  if (http) (void)http->shutdown(options_.shutdownGrace);
  stopLeftBehindDelivery();
  logRecordSummary();
  if (listenerError) return *listenerError;
  if (outcome.error) return *outcome.error;
  if (!completionKept_)
    return base::Error("the completion was neither accepted by the platform nor kept on disk");
  return base::okStatus();
}

RunOutcome Server::runHarness(const base::Context& ctx) {
  RunLoop loop(*this, ctx);
  return loop.run();
}

}  // namespace travik::runproxy::server
