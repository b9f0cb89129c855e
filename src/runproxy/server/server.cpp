// The run server and its harness loop.
#include "runproxy/server/server.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "base/net/http_server.h"
#include "base/quote.h"
#include "base/timefmt.h"
#include "runproxy/server/command_handler.h"

namespace travik::runproxy::server {

namespace {

using Clock = std::chrono::steady_clock;
using Kind = Mail::Kind;

// Raw events the mailbox holds before a subscription's forwarder waits for the loop.
constexpr std::size_t kMaxQueuedRawEvents = 4096;

bool harnessMail(const Mail& m) {
  return m.kind == Kind::rawEvents || m.kind == Kind::eventsClosed || m.kind == Kind::harnessError ||
         m.kind == Kind::errorsClosed;
}

std::chrono::milliseconds scale(std::chrono::milliseconds d, double factor) {
  return std::chrono::milliseconds(
      std::max<int64_t>(1, std::llround(static_cast<double>(d.count()) * factor)));
}

// ":9100" listens on every interface; "host:port" on that host.
bool splitListenAddr(const std::string& addr, std::string& host, uint16_t& port) {
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  const std::string digits = addr.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), ::isdigit))
    return false;
  const long value = std::stol(digits);
  if (value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

ServerOptions scaledOptions(double factor) {
  ServerOptions o;
  o.flushInterval = scale(o.flushInterval, factor);
  // The drain, abort, reply and completion bounds stay: they end early on their own,
  // and shortening them would change what a run observes, not only how long it waits.
  o.shutdownGrace = scale(o.shutdownGrace, factor);
  o.walltimeScale = factor;
  o.broadcaster.pingInterval = scale(o.broadcaster.pingInterval, factor);
  // Requests to the platform keep a floor, so a slow machine does not fail them.
  o.checkpoint.requestTimeout = std::max<std::chrono::milliseconds>(
      scale(o.checkpoint.requestTimeout, factor), std::chrono::milliseconds(500));
  o.checkpoint.sleep = [factor](const base::Context& ctx, std::chrono::milliseconds d) {
    return ctx.sleepFor(scale(d, factor));
  };
  return o;
}

// The loop's own state.
struct Server::Loop {
  SessionRef session;
  TurnState state = TurnState::starting;
  Subscription sub;
  uint64_t lastSubscription = 0;
  std::optional<boost::json::object> lastRecord;
  std::string lastText;
};

Server::Server(command::RunConfig cfg, harnessruntime::Adapter& adapter, ServerOptions options)
    : cfg_(std::move(cfg)),
      options_(std::move(options)),
      policy_(policy::NewPolicy(cfg_)),
      adapter_(adapter),
      broadcaster_(cfg_.FrontendOrigin, options_.broadcaster),
      commands_(replies::NewCommandQueue(cfg_.FrontendOrigin)),
      checkpoint_(cfg_, options_.checkpoint) {
  if (options_.walltimeScale != 1.0) {
    const auto budget =
        std::chrono::duration<double>(std::chrono::minutes(policy_.WalltimeMinutes)) * options_.walltimeScale;
    policy_.Deadline = policy_.now() + std::chrono::duration_cast<Clock::duration>(budget);
  }
}

Server::~Server() {
  for (auto& t : forwarders_) {
    if (t.joinable()) t.join();
  }
}

void Server::forward(uint64_t id, const harnessruntime::EventStream& stream, const base::Context& ctx) {
  forwarders_.emplace_back([this, id, ctx, events = stream.events] {
    base::Context::Registration wake = ctx.onCancel([this] { mailbox_.wake(); });
    std::vector<harnessruntime::RawEvent> batch;
    while (events && events->receiveAll(batch, 256) > 0) {
      // Once the subscription is cancelled its events are dropped, and the channel is
      // read on until the adapter closes it.
      (void)mailbox_.postRaw(Mail{Kind::rawEvents, id, std::move(batch), std::nullopt, std::nullopt},
                             kMaxQueuedRawEvents, ctx);
      batch.clear();
    }
    mailbox_.post(Mail{Kind::eventsClosed, id, {}, std::nullopt, std::nullopt});
  });
  forwarders_.emplace_back([this, id, errors = stream.errors] {
    while (errors) {
      auto e = errors->receive();
      if (!e) break;
      mailbox_.post(Mail{Kind::harnessError, id, {}, std::move(*e), std::nullopt});
    }
    mailbox_.post(Mail{Kind::errorsClosed, id, {}, std::nullopt, std::nullopt});
  });
}

base::Status Server::Run(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    startedAt_ = base::Timestamp::nowUTC();
  }
  runCtx_ = ctx;
  std::optional<base::Error> listenerError;
  std::unique_ptr<base::http::Server> http;
  base::http::ServerOptions serverOptions;
  serverOptions.ioThreads = 2;
  if (!splitListenAddr(cfg_.ListenAddr, serverOptions.host, serverOptions.port)) {
    listenerError = base::Error("listen tcp " + cfg_.ListenAddr + ": invalid address");
  } else if (auto created = base::http::Server::create(serverOptions); !created.ok()) {
    listenerError = base::Error::wrap("listen tcp " + cfg_.ListenAddr, created.error());
  } else {
    http = std::move(*created);
    http->routeStream("/stream", broadcaster_.handler());
    auto queue = commands_;
    http->route("/command",
                commandHandler(cfg_.Interactive, cfg_.Generation,
                               [queue](base::http::ServerRequest& req, base::http::ResponseWriter& w) {
                                 queue->ServeHTTP(req, w);
                               }));
    http->route("/command/remove",
                commandHandler(cfg_.Interactive, cfg_.Generation,
                               [queue](base::http::ServerRequest& req, base::http::ResponseWriter& w) {
                                 queue->Remove(req, w);
                               }));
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
  // No new connections or commands once the run is over, but the open /stream
  // responses stay until the completion is accepted, so that they can still receive
  // the done frame; the grace period bounds them after that (a refused completion
  // leaves them without one).
  if (http) http->stopAccepting();
  std::call_once(completionOnce_, [&] { deliverCompletion(ctx, outcome); });
  if (http) (void)http->shutdown(options_.shutdownGrace);
  if (listenerError) return *listenerError;
  if (outcome.error) return *outcome.error;
  return base::okStatus();
}

base::Status Server::startTurn(Loop& loop, const std::optional<replies::QueueItem>& command,
                               const std::string& text) {
  if (loop.sub.active()) loop.sub.ctx.cancel();
  Subscription sub;
  sub.id = ++loop.lastSubscription;
  sub.ctx = base::Context::withCancel(runCtx_);
  harnessruntime::EventStream stream = adapter_.Events(sub.ctx, loop.session);
  sub.eventsOpen = sub.errorsOpen = true;
  sub.idle = stream.idle;
  forward(sub.id, stream, sub.ctx);
  loop.sub = sub;
  harnessruntime::Prompt prompt{text, cfg_.ModelProviderID, cfg_.ModelID};
  if (auto sent = adapter_.SendPrompt(sub.ctx, loop.session, prompt); !sent.ok()) {
    sub.ctx.cancel();
    loop.sub.eventsOpen = loop.sub.errorsOpen = false;
    if (command) appendQueueEvent(replies::kFailed, commands_->MarkFailed(command->CommandID));
    return sent;
  }
  if (command) {
    appendQueueEvent(replies::kDelivered, commands_->MarkDelivered(command->CommandID));
    boost::json::object p{{"text", text},
                          {"inputId", command->CommandID},
                          {"choiceKey", command->ChoiceKey},
                          {"source", "web"},
                          {"generation", cfg_.Generation}};
    if (command->Mode == "interrupt") p["interrupt"] = true;
    appendEvent(NormalizedEvent{0, "user_message", std::move(p)});
  }
  loop.state = TurnState::running;
  return base::okStatus();
}

// The drain reads what the aborted subscription still delivers and throws it away,
// until both its channels have closed and the session has reported idle, or the bound
// has passed.
base::Status Server::abortAndDrain(const base::Context&, Loop& loop) {
  base::Status aborted = adapter_.Abort(
      base::Context::withTimeout(base::Context::background(), options_.abortBound), loop.session);
  const auto until = Clock::now() + options_.drainBound;
  const uint64_t id = loop.sub.id;
  while (loop.sub.active()) {
    // Mail of older subscriptions goes too: the loop would drop it anyway, and its raw
    // events would hold room this subscription's forwarder may be waiting for.
    auto mail = mailbox_.take(until, [id](const Mail& m) { return harnessMail(m) && m.subscription <= id; });
    if (!mail) break;
    if (mail->subscription != id) continue;
    if (mail->kind == Kind::eventsClosed) loop.sub.eventsOpen = false;
    if (mail->kind == Kind::errorsClosed) loop.sub.errorsOpen = false;
  }
  // The idle that trails an abort may come after the abort's error: the next prompt
  // waits for it (within the same bound), so it cannot close the next turn.
  if (loop.sub.idle) (void)loop.sub.idle->waitIdle(base::Context::background(), until);
  loop.sub.ctx.cancel();
  loop.sub.eventsOpen = loop.sub.errorsOpen = false;
  return aborted;
}

RunOutcome Server::runHarness(const base::Context& ctx) {
  Loop loop;
  auto crash = [&](const std::string& message, base::Error error, bool keepLast) {
    emitCrash(message);
    RunOutcome o{"harness_crashed", std::nullopt, "", std::move(error)};
    if (keepLast) {
      o.record = loop.lastRecord;
      o.finalText = loop.lastText;
    }
    return o;
  };

  // Start.
  log("run-proxy: stage=start adapter=" + adapter_.ID() + " project=" + cfg_.ProjectPath);
  if (auto started = adapter_.Start(ctx, cfg_.ProjectPath); !started.ok()) {
    log("run-proxy: stage=start failed: " + started.error().text());
    return crash("harness start failed: " + started.error().text(), started.error(), false);
  }
  log("run-proxy: stage=start ok serverURL=" + adapter_.ServerURL());
  const std::string tokenGap = adapter_.TokenUsageGap();
  if (!tokenGap.empty() && policy_.TokensCap >= 1) {
    log("run-proxy: token budget of " + std::to_string(policy_.TokensCap) +
        " is not enforceable: " + tokenGap + "; tokens are counted only as far as the agent reports them");
  }
  (void)adapter_.Version(ctx);

  // Session.
  base::Result<SessionRef> session = base::Error("unsupported launch mode " + base::quote(cfg_.Mode));
  if (cfg_.Mode == command::kLaunchFresh || cfg_.Mode.empty()) {
    session =
        adapter_.CreateSession(ctx, cfg_.Prompt.substr(0, std::min<std::size_t>(100, cfg_.Prompt.size())));
  } else if (cfg_.Mode == command::kLaunchAttachExisting) {
    session = adapter_.AttachSession(ctx, cfg_.ExactSessionID);
  } else if (cfg_.Mode == command::kLaunchImportArtifact) {
    if (!cfg_.ImportArtifact || !adapter_.Capabilities().SupportsSessionImport) {
      session = base::Error("import_artifact is unsupported by " + adapter_.ID());
    } else {
      session = adapter_.ImportSession(ctx, *cfg_.ImportArtifact);
    }
  }
  if (!session.ok()) {
    log("run-proxy: stage=create_session failed: " + session.error().text());
    return crash("session creation failed: " + session.error().text(), session.error(), false);
  }
  loop.session = *session;
  {
    std::lock_guard lock(mu_);
    sessionID_ = loop.session.ID;
  }
  checkpoint_.setHarnessSessionID(loop.session.ID);
  boost::json::object identity{{"harnessId", adapter_.ID()},
                                {"harnessSessionId", loop.session.ID},
                                {"generation", cfg_.Generation},
                                {"projectPath", cfg_.ProjectPath}};
  if (!tokenGap.empty()) {
    identity["tokenBudgetEnforceable"] = false;
    identity["tokenUsageNote"] = tokenGap;
  }
  appendEvent(NormalizedEvent{0, "session_identity", std::move(identity)});

  // Signals and commands reach the loop through the mailbox from here on.
  base::Context::Registration onCancel = ctx.onCancel([this] {
    mailbox_.post(Mail{Kind::cancelled, 0, {}, std::nullopt, std::nullopt});
  });
  std::thread notifyForwarder([this, notify = commands_->Notify()] {
    while (notify->receive()) mailbox_.post(Mail{Kind::notify, 0, {}, std::nullopt, std::nullopt});
  });
  std::thread actionForwarder([this, actions = commands_->Actions()] {
    while (auto item = actions->receive())
      mailbox_.post(Mail{Kind::action, 0, {}, std::nullopt, std::move(item)});
  });
  struct Cleanup {
    Server& s;
    Loop& loop;
    std::thread& a;
    std::thread& b;
    ~Cleanup() {
      if (loop.sub.active()) loop.sub.ctx.cancel();
      s.commands_->Notify()->close();
      s.commands_->Actions()->close();
      a.join();
      b.join();
    }
  } cleanup{*this, loop, notifyForwarder, actionForwarder};

  // First prompt or resume.
  const bool resume = cfg_.Interactive && cfg_.SkipInitialPrompt;
  auto stopBeforePrompt = [&](const std::string& reason) {
    (void)adapter_.Abort(ctx, loop.session);
    return RunOutcome{"budget_exceeded", std::nullopt, "",
                      base::Error("stop directive received before prompt: " + reason)};
  };
  if (resume) {
    log("run-proxy: stage=resume_idle sessionID=" + loop.session.ID + " skipping initial prompt");
  } else {
    if (auto stop = flushCheckpointWithPhase(ctx, "generating")) return stopBeforePrompt(*stop);
    if (cfg_.Interactive) {
      appendEvent(NormalizedEvent{
          0, "user_message",
          boost::json::object{{"text", cfg_.Prompt}, {"inputId", "initial"}, {"source", "web"}}});
    }
  }
  log("run-proxy: stage=create_session ok sessionID=" + loop.session.ID);
  auto nextTick = Clock::now() + options_.flushInterval;
  if (resume) {
    appendEvent(NormalizedEvent{0, "resumed_session",
                                boost::json::object{{"parentSessionId", cfg_.ExactSessionID},
                                                    {"harnessSessionId", loop.session.ID},
                                                    {"generation", cfg_.Generation},
                                                    {"launchMode", cfg_.Mode},
                                                    {"projectPath", cfg_.ProjectPath},
                                                    {"skipInitialPrompt", true}}});
    if (auto stop = flushCheckpointWithPhase(ctx, "idle")) return stopBeforePrompt(*stop);
    loop.state = TurnState::idle;
  } else {
    if (auto sent = startTurn(loop, std::nullopt, cfg_.Prompt); !sent.ok()) {
      return crash("send prompt failed: " + sent.error().text(), sent.error(), false);
    }
    log("run-proxy: stage=send_prompt ok entering event loop");
  }
  const auto deadline = policy_.Deadline;

  auto endStop = [&](const std::string& reason, bool keepLast) {
    RunOutcome o{"budget_exceeded", std::nullopt, "", base::Error("stop directive received: " + reason)};
    if (keepLast) {
      o.record = loop.lastRecord;
      o.finalText = loop.lastText;
    }
    return o;
  };
  auto fail = [&](const replies::QueueItem& c, const std::string& message) {
    (void)commands_->MarkFailedWithError(c.CommandID, message);
    appendQueueEvent(replies::kFailed, commands_->SnapshotEntry(c.CommandID));
  };

  // One command from the queue; a value when it ends the run.
  auto handleCommand = [&](const replies::QueueItem& c) -> std::optional<RunOutcome> {
    if (c.Mode == "end") {
      loop.state = TurnState::ending;
      if (loop.sub.active()) (void)abortAndDrain(ctx, loop);
      appendQueueEvent(replies::kDelivered, commands_->MarkDelivered(c.CommandID));
      for (const auto& cancelled : commands_->CancelAll()) appendQueueEvent(replies::kCancelled, cancelled);
      clearPendingQuestion();
      exportArtifact(ctx, loop.session);
      (void)flushCheckpointWithPhase(ctx, "ending");
      return RunOutcome{"succeeded", loop.lastRecord, loop.lastText, std::nullopt};
    }
    if (c.Type == "question_reply") {
      if (loop.state != TurnState::awaitingAnswer) {
        fail(c, "no pending question request");
      } else if (!matchPendingQuestion(c.QuestionID)) {
        fail(c, "questionId does not match the pending question");
      } else if (deliverQuestionReply(ctx, loop.session, c)) {
        loop.state = TurnState::running;
      } else {
        fail(c, "native question reply failed");
        (void)flushCheckpointWithPhase(ctx, "idle");
      }
      return std::nullopt;
    }
    if (loop.state == TurnState::awaitingAnswer) {
      fail(c, "a question is pending; answer the question or end the session");
      return std::nullopt;
    }
    if (c.Mode == "interrupt" && loop.state == TurnState::running) {
      if (auto aborted = abortAndDrain(ctx, loop); !aborted.ok()) {
        return crash("abort failed: " + aborted.error().text(), aborted.error(), true);
      }
    }
    const std::string text = c.Text.empty() ? c.ChoiceKey : c.Text;
    if (auto sent = startTurn(loop, c, text); !sent.ok()) {
      return crash("send prompt failed: " + sent.error().text(), sent.error(), true);
    }
    if (auto stop = flushCheckpointWithPhase(ctx, "generating")) {
      (void)adapter_.Abort(ctx, loop.session);
      return endStop(*stop, true);
    }
    return std::nullopt;
  };

  // One batch of raw events; a value when it ends the run.
  auto handleRaw = [&](std::vector<harnessruntime::RawEvent>& batch) -> std::optional<RunOutcome> {
    // The batch's deferred log lines go out in one write when it ends.
    struct FlushAtEnd {
      Server& server;
      ~FlushAtEnd() { server.flushLog(); }
    } flushAtEnd{*this};
    for (const auto& raw : batch) {
      std::string line = "run-proxy: raw event received sseType=";
      line += base::quote(raw.Type);
      line += " bytes=";
      line += std::to_string(raw.Data.size());
      logDeferred(line);
      auto normalized = adapter_.Normalize(raw);
      if (!normalized.ok()) {
        log("run-proxy: normalize error: " + normalized.error().text());
        continue;
      }
      if (normalized->empty()) {
        logDeferred("run-proxy: raw event sseType=" + base::quote(raw.Type) +
                    " produced 0 normalized events (filtered)");
        continue;
      }
      for (auto& event : *normalized) {
        if (event.Kind == "session_complete" && cfg_.Interactive) {
          const boost::json::object* p = event.Payload ? &*event.Payload : nullptr;
          reconcileTurnTokens(p);
          std::string text = extractFinalMessage(p);
          boost::json::object record = buildTerminalRecord(p, "session_complete");
          appendEvent(NormalizedEvent{0, "turn_complete", event.Payload});
          loop.state = TurnState::idle;
          loop.sub.ctx.cancel();
          loop.sub.eventsOpen = loop.sub.errorsOpen = false;
          exportArtifact(ctx, loop.session);
          clearPendingQuestion();
          if (auto stop = flushCheckpointWithPhase(ctx, "idle")) {
            return RunOutcome{"budget_exceeded", record, text,
                              base::Error("stop directive received: " + *stop)};
          }
          loop.lastRecord = std::move(record);
          loop.lastText = std::move(text);
          break;  // the subscription of this turn is closed
        }
        if (event.Kind == "agent_question") {
          QuestionResult q = handleAgentQuestion(ctx, loop.session, loop.state, std::move(event));
          loop.state = q.state;
          if (q.terminalState) {
            exportArtifact(ctx, loop.session);
            (void)flushCheckpointWithPhase(ctx, "generating");
            return RunOutcome{*q.terminalState, std::nullopt, "", std::nullopt};
          }
          continue;
        }
        ProcessResult r = processEvent(ctx, loop.session, std::move(event));
        if (r.over) {
          exportArtifact(ctx, loop.session);
          (void)flushCheckpointWithPhase(ctx, "generating");
          return RunOutcome{r.terminalState, r.record, r.finalText, std::nullopt};
        }
      }
      if (!loop.sub.active()) break;
    }
    std::size_t pending = 0;
    {
      std::lock_guard lock(mu_);
      pending = pendingEnds_.size();
    }
    if (pending >= 100) {
      if (auto stop = flushCheckpointWithPhase(ctx, "generating")) {
        (void)adapter_.Abort(ctx, loop.session);
        return endStop(*stop, false);
      }
    }
    return std::nullopt;
  };

  for (;;) {
    if (ctx.done()) {
      (void)abortAndDrain(base::Context::background(), loop);
      return RunOutcome{"cancelled", loop.lastRecord, loop.lastText, ctx.err()};
    }
    if (cfg_.Interactive) {
      const bool idle = loop.state == TurnState::idle || loop.state == TurnState::awaitingAnswer;
      if (auto next = commands_->Next(idle)) {
        if (auto ended = handleCommand(*next)) return *ended;
        continue;
      }
    }
    auto mail = mailbox_.take(std::min(nextTick, deadline));
    if (!mail) {
      const auto now = Clock::now();
      if (now >= deadline) {
        (void)adapter_.Abort(ctx, loop.session);
        appendEvent(
            NormalizedEvent{0, "session_error", boost::json::object{{"error", "harness.walltime_exceeded"}}});
        return RunOutcome{"budget_exceeded", loop.lastRecord, loop.lastText,
                          base::Error("walltime exceeded")};
      }
      if (now >= nextTick) {
        nextTick = now + options_.flushInterval;
        if (loop.state == TurnState::running) {
          if (auto stop = flushCheckpointWithPhase(ctx, "generating")) {
            (void)adapter_.Abort(ctx, loop.session);
            return endStop(*stop, false);
          }
        }
      }
      continue;
    }
    if (harnessMail(*mail) && (mail->subscription != loop.sub.id || !loop.sub.active())) continue;
    switch (mail->kind) {
      case Kind::cancelled:
        break;  // seen at the top of the loop
      case Kind::notify:
        break;
      case Kind::action:
        appendQueueEvent(mail->item->Status, mail->item);
        if (loop.state != TurnState::idle) (void)flushCheckpointWithPhase(ctx, "generating");
        break;
      case Kind::harnessError:
        log("run-proxy: adapter error during event loop: " + mail->error->text());
        return crash("harness error: " + mail->error->text(), *mail->error, false);
      case Kind::errorsClosed:
        loop.sub.errorsOpen = false;
        break;
      case Kind::eventsClosed:
        loop.sub.eventsOpen = loop.sub.errorsOpen = false;
        if (!(cfg_.Interactive && loop.state == TurnState::idle)) {
          const std::string message = "harness event stream closed without a terminal event";
          return crash(message, base::Error(message), false);
        }
        break;
      case Kind::rawEvents:
        if (auto ended = handleRaw(mail->raw)) return *ended;
        break;
    }
  }
}

}  // namespace travik::runproxy::server
