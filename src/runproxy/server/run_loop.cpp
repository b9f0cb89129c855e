/*
 * Drives one run from the harness's start to its outcome: it opens a session, subscribes, sends
 * the first prompt or resumes idle, then works through commands and mail until a handler returns
 * an outcome. The adapter's reader, the checkpoint sender, the command queue and cancellation
 * reach the loop by posting to the mailbox, so the turn state needs no lock. Most checkpoints are
 * sent in the background and their answers come back as mail; where the answer is needed before
 * going on, the loop waits for the sender and flushes itself. Handlers return an empty Ended to
 * carry on.
 */
#include "runproxy/server/run_loop.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/quote.h"

namespace travik::runproxy::server {

namespace {

using Clock = Mailbox::Clock;
using Kind = Mail::Kind;

// Raw events the mailbox holds before the adapter's reader waits for the loop.
constexpr std::size_t kMaxQueuedRawEvents = 4096;
// How long an interrupt waits for the turn's first busy before it is sent anyway.
constexpr std::chrono::seconds kInterruptHold{5};
// How long an abort may take when the wall time is up: the run ends within a second of
// its deadline even when the harness hangs.
constexpr std::chrono::seconds kDeadlineAbortBound{1};

}  // namespace

// The adapter's reader posts into the mailbox: raw events wait for room there until the
// subscription ends, and are dropped after.
class MailboxSink : public harnessruntime::EventSink {
 public:
  MailboxSink(Mailbox& mailbox, base::Context ctx) : mailbox_(mailbox), ctx_(std::move(ctx)) {}
  bool deliver(std::vector<harnessruntime::RawEvent>&& events) override {
    Mail m;
    m.kind = Kind::rawEvents;
    m.raw = std::move(events);
    // The limit applies to raw events; failed() and closed() post without one, so the end of the
    // stream need not wait for room behind them.
    return mailbox_.postRaw(std::move(m), kMaxQueuedRawEvents, ctx_);
  }
  void failed(base::Error error) override {
    Mail m;
    m.kind = Kind::harnessError;
    m.error = std::move(error);
    mailbox_.post(std::move(m));
  }
  // Posts before it sets closed_. The destructor lets the mailbox go once waitClosed() returns, so
  // the other order could have the reader post into a mailbox that is gone.
  void closed() override {
    Mail m;
    m.kind = Kind::eventsClosed;
    mailbox_.post(std::move(m));
    std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }
  // Waits (within `bound`) until the reader has made its last call: the mailbox may go
  // only then.
  void waitClosed(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    // The predicate also covers a reader that closed before the wait began. When the bound passes
    // first, the call returns all the same.
    changed_.wait_for(lock, bound, [&] { return closed_; });
  }

 private:
  Mailbox& mailbox_;
  const base::Context ctx_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool closed_ = false;  // guarded by mu_
};

namespace {

// The filter for abortAndDrain: cancellation, queue changes and checkpoint answers stay in the
// mailbox for the main loop.
bool harnessMail(const Mail& m) {
  return m.kind == Kind::rawEvents || m.kind == Kind::harnessError || m.kind == Kind::eventsClosed;
}

}  // namespace

// The stream context is a child of the run's: cancelling the run ends the subscription, while the
// destructor can end the subscription alone. The sender's first callback does a flush, its second
// turns the answers into mail instead of acting on them in the sender's thread.
RunLoop::RunLoop(Server& server, const base::Context& ctx)
    : s_(server),
      ctx_(ctx),
      interactive_(server.cfg_.Interactive),
      streamCtx_(base::Context::withCancel(ctx)),
      sender_([this](const std::string& phase) { return s_.flushOnce(phase); },
              [this](FlushTrigger trigger, std::vector<checkpoint::CheckpointResponse> answers) {
                Mail m;
                m.kind = Kind::checkpointAnswer;
                // Carried as an int and cast back to FlushTrigger in run(); onCheckpointAnswer
                // needs it to choose what a stop does.
                m.trigger = static_cast<int>(trigger);
                m.answers = std::move(answers);
                s_.mailbox_.post(std::move(m));
              }) {}

// The order matters: the sender is stopped first so that it posts no more answers, then the
// subscription is cancelled and the mailbox woken, so that a reader waiting for room notices and
// can make its closing call.
RunLoop::~RunLoop() {
  sender_.stop();
  streamCtx_.cancel();
  s_.mailbox_.wake();
  // The adapter's reader outlives the run (the adapter does): it must be done with the
  // mailbox before the server goes.
  if (sink_) sink_->waitClosed(std::chrono::seconds(10));
  // The callback captures this loop, while the queue belongs to the server and lives on.
  s_.commands_->setOnChange(nullptr);
}

// Records the crash event and builds the outcome. keepLast is for failures after a turn may have
// completed: the outcome then still carries that turn's record and text.
RunOutcome RunLoop::crash(const std::string& message, base::Error error, bool keepLast) {
  s_.emitCrash(message);
  RunOutcome o{"harness_crashed", std::nullopt, "", std::move(error)};
  if (keepLast) {
    o.record = lastRecord_;
    o.finalText = lastText_;
  }
  return o;
}

// Adds no event of its own, since handleDirectives has already recorded the session_error for this
// stop.
RunOutcome RunLoop::stopped(const std::string& reason, bool keepLast) {
  RunOutcome o{"budget_exceeded", std::nullopt, "", base::Error("stop directive received: " + reason)};
  if (keepLast) {
    o.record = lastRecord_;
    o.finalText = lastText_;
  }
  return o;
}

RunLoop::Ended RunLoop::start() {
  const auto& cfg = s_.cfg_;
  s_.log("run-proxy: stage=start adapter=" + s_.adapter_.ID() + " project=" + cfg.ProjectPath);
  if (auto started = s_.adapter_.Start(ctx_, cfg.ProjectPath); !started.ok()) {
    s_.log("run-proxy: stage=start failed: " + started.error().text());
    return crash("harness start failed: " + started.error().text(), started.error(), false);
  }
  s_.log("run-proxy: stage=start ok serverURL=" + s_.adapter_.ServerURL());
  // A harness that cannot report its usage does not prevent the run; the gap is logged when a cap
  // is set, and establishSession puts it into the identity event too.
  if (const std::string gap = s_.adapter_.TokenUsageGap(); !gap.empty() && s_.policy_.TokensCap >= 1) {
    s_.log("run-proxy: token budget of " + std::to_string(s_.policy_.TokensCap) +
           " is not enforceable: " + gap + "; tokens are counted only as far as the agent reports them");
  }
  (void)s_.adapter_.Version(ctx_);
  return std::nullopt;
}

RunLoop::Ended RunLoop::establishSession() {
  const auto& cfg = s_.cfg_;
  // Starts as the error for an unknown mode: when no branch below matches, this is what the run
  // fails with.
  base::Result<SessionRef> session = base::Error("unsupported launch mode " + base::quote(cfg.Mode));
  // An empty mode counts as a fresh launch. CreateSession gets the first 100 bytes of the prompt,
  // or all of a shorter one.
  if (cfg.Mode == command::kLaunchFresh || cfg.Mode.empty()) {
    session =
        s_.adapter_.CreateSession(ctx_, cfg.Prompt.substr(0, std::min<std::size_t>(100, cfg.Prompt.size())));
  } else if (cfg.Mode == command::kLaunchAttachExisting) {
    session = s_.adapter_.AttachSession(ctx_, cfg.ExactSessionID);
  } else if (cfg.Mode == command::kLaunchImportArtifact) {
    if (!cfg.ImportArtifact || !s_.adapter_.Capabilities().SupportsSessionImport) {
      session = base::Error("import_artifact is unsupported by " + s_.adapter_.ID());
    } else {
      session = s_.adapter_.ImportSession(ctx_, *cfg.ImportArtifact);
    }
  }
  if (!session.ok()) {
    s_.log("run-proxy: stage=create_session failed: " + session.error().text());
    return crash("session creation failed: " + session.error().text(), session.error(), false);
  }
  session_ = *session;
  {
    std::lock_guard lock(s_.mu_);
    s_.sessionID_ = session_.ID;
  }
  // Set before the first checkpoint, which firstPromptOrResume sends or the sender starts.
  s_.checkpoint_.setHarnessSessionID(session_.ID);
  boost::json::object identity{{"harnessId", s_.adapter_.ID()},
                               {"harnessSessionId", session_.ID},
                               {"generation", cfg.Generation},
                               {"projectPath", cfg.ProjectPath}};
  if (const std::string gap = s_.adapter_.TokenUsageGap(); !gap.empty()) {
    identity["tokenBudgetEnforceable"] = false;
    identity["tokenUsageNote"] = gap;
  }
  // Recorded before the subscription opens, so it comes ahead of whatever the harness reports.
  s_.appendEvent(NormalizedEvent{0, "session_identity", std::move(identity)});

  // From here on every source reaches the loop through the mailbox.
  onCancel_ = ctx_.onCancel([this] {
    Mail m;
    m.kind = Kind::cancelled;
    s_.mailbox_.post(std::move(m));
  });
  // Wakes a reader that waits in postRaw for room, so that it sees the end of the subscription
  // instead of waiting for the loop to take mail.
  onStreamEnd_ = streamCtx_.onCancel([this] { s_.mailbox_.wake(); });
  s_.commands_->setOnChange([this] {
    Mail m;
    m.kind = Kind::queueChanged;
    s_.mailbox_.post(std::move(m));
  });
  // The run's one subscription, opened before the first prompt.
  auto sink = std::make_shared<MailboxSink>(s_.mailbox_, streamCtx_);
  if (auto subscribed = s_.adapter_.Subscribe(streamCtx_, session_, sink); !subscribed.ok()) {
    s_.log("run-proxy: adapter error during event loop: " + subscribed.error().text());
    return crash("harness error: " + subscribed.error().text(), subscribed.error(), false);
  }
  subscribed_ = streamOpen_ = true;
  // Kept only after Subscribe succeeded; the destructor waits for the reader's last call when this
  // is set.
  sink_ = std::move(sink);
  if (auto started = sender_.start(); !started.ok()) {
    return crash(started.error().text(), started.error(), false);
  }
  return std::nullopt;
}

RunLoop::Ended RunLoop::firstPromptOrResume() {
  const auto& cfg = s_.cfg_;
  // Both are needed: a run that is not interactive sends its prompt even with SkipInitialPrompt
  // set, since no later command could start a turn.
  const bool resume = interactive_ && cfg.SkipInitialPrompt;
  auto stopBeforePrompt = [&](const std::string& reason) {
    (void)s_.adapter_.Abort(ctx_, session_);
    return RunOutcome{"budget_exceeded", std::nullopt, "",
                      base::Error("stop directive received before prompt: " + reason)};
  };
  if (resume) {
    s_.log("run-proxy: stage=resume_idle sessionID=" + session_.ID + " skipping initial prompt");
  } else {
    // Waits for the platform's answer before prompting, so a run that is already to stop never
    // starts a turn. A failed checkpoint gives no answer and does not hold the prompt back.
    if (auto stop = flushNow("generating")) return stopBeforePrompt(*stop);
    if (interactive_) {
      // The first prompt is recorded before it is sent; a queued command's message is recorded by
      // startTurn after the harness took it.
      s_.appendEvent(NormalizedEvent{
          0, "user_message",
          boost::json::object{{"text", cfg.Prompt}, {"inputId", "initial"}, {"source", "web"}}});
    }
  }
  s_.log("run-proxy: stage=create_session ok sessionID=" + session_.ID);
  nextTick_ = Clock::now() + s_.options_.flushInterval;
  if (resume) {
    s_.appendEvent(NormalizedEvent{0, "resumed_session",
                                   boost::json::object{{"parentSessionId", cfg.ExactSessionID},
                                                       {"harnessSessionId", session_.ID},
                                                       {"generation", cfg.Generation},
                                                       {"launchMode", cfg.Mode},
                                                       {"projectPath", cfg.ProjectPath},
                                                       {"skipInitialPrompt", true}}});
    // Sent after resumed_session is recorded, so this checkpoint can carry it. The state becomes
    // idle only if no stop came back.
    if (auto stop = flushNow("idle")) return stopBeforePrompt(*stop);
    state_ = TurnState::idle;
  } else {
    if (auto sent = startTurn(std::nullopt, cfg.Prompt); !sent.ok()) {
      return crash("send prompt failed: " + sent.error().text(), sent.error(), false);
    }
    s_.log("run-proxy: stage=send_prompt ok entering event loop");
  }
  deadline_ = s_.policy_.Deadline;
  return std::nullopt;
}

// Each pass looks at cancellation, then commands, then one piece of mail or a timeout. A command
// that was handled starts a new pass, so waiting commands go ahead of mail while cancellation
// still comes first.
RunOutcome RunLoop::run() {
  auto finish = [this](RunOutcome outcome) {
    // The checkpoint under way is waited for; its answer is recorded, not acted on.
    sender_.stop();
    recordLateAnswers();
    return outcome;
  };
  // Returned without finish(), because the sender is not started until establishSession.
  if (auto ended = start()) return *ended;
  if (auto ended = establishSession()) return finish(std::move(*ended));
  if (auto ended = firstPromptOrResume()) return finish(std::move(*ended));
  for (;;) {
    if (ctx_.done()) return finish(onCancelled());
    if (interactive_) {
      // Waiting for an answer counts as idle here so that a reply can be handed out; onCommand
      // refuses the commands that do not fit.
      const bool idle = state_ == TurnState::idle || state_ == TurnState::awaitingAnswer;
      recordQueueChanges();
      if (auto next = s_.commands_->Next(idle); next && !holdInterrupt(*next)) {
        if (auto ended = onCommand(*next)) return finish(std::move(*ended));
        continue;
      }
    }
    // Sleeps until the nearest of the times. With a tick due in 5 s, the deadline in 20 s and a
    // held interrupt due in 2 s, the loop wakes after 2 s and looks at the interrupt again.
    Clock::time_point until = std::min(nextTick_, deadline_);
    if (heldInterrupt_) until = std::min(until, heldInterrupt_->second);
    auto mail = s_.mailbox_.take(until);
    Ended ended;
    if (!mail) {
      const auto now = Clock::now();
      // The deadline is tested before the tick, so when both have passed the run ends. While mail
      // keeps coming this branch may not be reached; Server::processEvent tests the deadline for
      // the events it handles.
      if (now >= deadline_) {
        ended = onDeadline();
      } else if (now >= nextTick_) {
        ended = onTick();
      }
    } else {
      switch (mail->kind) {
        case Kind::cancelled:
          break;  // seen at the top of the loop
        case Kind::queueChanged:
          ended = onQueueChanged();
          break;
        case Kind::checkpointAnswer:
          ended = onCheckpointAnswer(static_cast<FlushTrigger>(mail->trigger), mail->answers);
          break;
        // A cancelled run's subscription ends with it: its error or close is the
        // cancellation's, seen at the top of the loop, not a crash of the harness.
        case Kind::harnessError:
          if (!ctx_.done()) ended = onHarnessError(*mail->error);
          break;
        case Kind::eventsClosed:
          if (ctx_.done()) {
            // Marks the stream as closed so that the drain in onCancelled does not wait for events
            // that cannot come.
            streamOpen_ = false;
          } else {
            ended = onEventsClosed();
          }
          break;
        case Kind::rawEvents:
          ended = onRawEvents(mail->raw);
          break;
      }
    }
    if (ended) return finish(std::move(*ended));
  }
}

// True leaves the command waiting and sends the loop on to the mailbox, where the events that make
// the turn busy arrive. An interrupt outside a running turn is not held, as there is nothing to
// abort.
bool RunLoop::holdInterrupt(const replies::QueueItem& command) {
  if (command.Mode != "interrupt" || state_ != TurnState::running) {
    heldInterrupt_.reset();
    return false;
  }
  const harnessruntime::TurnView view = s_.adapter_.TurnView();
  // An abort before the turn has begun is lost on a fresh harness server, or breaks it:
  // the interrupt waits for the turn's first busy (within a bound).
  if (view.busy) {
    heldInterrupt_.reset();
    return false;
  }
  const auto now = Clock::now();
  // The bound runs from the first look at this command and later passes do not extend it; another
  // CommandID starts a new one. An interrupt first seen at 0 s goes out when the turn turns busy
  // at 2 s, or at 5 s if it never does.
  if (!heldInterrupt_ || heldInterrupt_->first != command.CommandID) {
    heldInterrupt_ = std::make_pair(command.CommandID, now + kInterruptHold);
  }
  if (now >= heldInterrupt_->second) {
    heldInterrupt_.reset();
    return false;
  }
  return true;
}

void RunLoop::recordQueueChanges() {
  for (const auto& change : s_.commands_->TakeChanges()) {
    s_.appendQueueEvent(change.item.Status, change.item);
    // Changes made by a request are sent on without waiting for the tick. In the idle state none
    // is requested, and the event stays pending for a later flush.
    if (change.byRequest && state_ != TurnState::idle) flush("generating", FlushTrigger::queueChange);
  }
}

// Rejects one command and lets the run go on; the failed status is recorded at once, ahead of
// whatever the loop handles next.
void RunLoop::fail(const replies::QueueItem& command, const std::string& message) {
  (void)s_.commands_->MarkFailedWithError(command.CommandID, message);
  recordQueueChanges();
}

// Only asks the sender. The answer comes back as mail with this trigger, so a stop directive takes
// effect in a later pass of the loop.
void RunLoop::flush(const std::string& phase, FlushTrigger trigger) { sender_.request(phase, trigger); }

// The synchronous flush, for places that must know about a stop before going on. Waiting for the
// sender first keeps two flushes from overlapping, so batches leave in the order they were taken.
std::optional<std::string> RunLoop::flushNow(const std::string& phase) {
  sender_.waitIdle();
  FlushResult result = s_.flushOnce(phase);
  return result.answer ? s_.handleDirectives(&*result.answer) : std::nullopt;
}

// The last checkpoint of a run. The sender is stopped and its late answers are recorded first, so
// that their stop events can still go into this batch. A stop in the answer is recorded but
// changes nothing, as the caller has chosen the outcome. One batch is sent; what does not fit is
// left to the completion.
void RunLoop::finalFlush(const std::string& phase) {
  sender_.stop();
  recordLateAnswers();
  FlushResult result = s_.flushOnce(phase);
  if (result.answer) (void)s_.handleDirectives(&*result.answer);
}

void RunLoop::recordLateAnswers() {
  // Answers that came after the loop stopped listening: their stop directives are
  // recorded (the run ends anyway) and reach the platform with the completion.
  for (;;) {
    // A limit of now means no waiting: it takes the answers already there and leaves other mail
    // alone.
    auto mail =
        s_.mailbox_.take(Clock::now(), [](const Mail& m) { return m.kind == Kind::checkpointAnswer; });
    if (!mail) return;
    for (auto& answer : mail->answers) (void)s_.handleDirectives(&answer);
  }
}

// Without a command this is the run's first prompt, whose message the caller has already recorded.
// On failure the state stays as it was and the command is marked failed; the callers turn the
// error into a crash.
base::Status RunLoop::startTurn(const std::optional<replies::QueueItem>& command, const std::string& text) {
  harnessruntime::Prompt prompt{text, s_.cfg_.ModelProviderID, s_.cfg_.ModelID};
  if (auto sent = s_.adapter_.SendPrompt(ctx_, session_, prompt); !sent.ok()) {
    if (command) {
      (void)s_.commands_->MarkFailed(command->CommandID);
      recordQueueChanges();
    }
    return sent;
  }
  if (command) {
    (void)s_.commands_->MarkDelivered(command->CommandID);
    // Records the delivered status before the user_message, so a reader of the events sees the
    // command accepted and then its text.
    recordQueueChanges();
    boost::json::object p{{"text", text},
                          {"inputId", command->CommandID},
                          {"choiceKey", command->ChoiceKey},
                          {"source", "web"},
                          {"generation", s_.cfg_.Generation}};
    if (command->Mode == "interrupt") p["interrupt"] = true;
    s_.appendEvent(NormalizedEvent{0, "user_message", std::move(p)});
  }
  state_ = TurnState::running;
  return base::okStatus();
}

// After the abort's answer, the aborted turn's tail is read (normalised, so the adapter
// follows the turns, and thrown away but for its usage) until the turn has ended or the
// bound has passed; only then may the next prompt go out.
base::Status RunLoop::abortAndDrain() {
  // Uses a context of its own and not the run's: onCancelled comes here when the run's context is
  // already done, and the abort must still go out.
  base::Status aborted = s_.adapter_.Abort(
      base::Context::withTimeout(base::Context::background(), s_.options_.abortBound), session_);
  // One limit for the whole drain, not for each piece of mail, so a harness that keeps sending
  // cannot prolong it.
  const auto until = Clock::now() + s_.options_.drainBound;
  while (streamOpen_) {
    const harnessruntime::TurnView view = s_.adapter_.TurnView();
    // The adapter's view moves on as Normalize reads the tail below. A current turn behind the
    // prompts sent, say 2 against 3, means that the last prompt's turn has not begun, so there is
    // no tail to wait for.
    if (view.ended || view.current < view.prompts) break;
    auto mail = s_.mailbox_.take(until, harnessMail);
    if (!mail) break;
    if (mail->kind == Kind::rawEvents) {
      for (const auto& raw : mail->raw) {
        // The tail's events are dropped, but not the usage it reports: the adapter reports
        // each message's usage once, so it is credited here or never.
        auto tail = s_.adapter_.Normalize(raw);
        if (!tail.ok()) continue;
        for (const auto& event : *tail) s_.creditUsage(event);
      }
    } else if (mail->kind == Kind::eventsClosed) {
      streamOpen_ = false;
    }
  }
  // The abort's own result; a drain that ran out of time is not an error.
  return aborted;
}

// Handles one command for the present state. A refused command is marked failed and the run goes
// on; an outcome comes back for "end", or when an abort or a prompt fails.
RunLoop::Ended RunLoop::onCommand(const replies::QueueItem& c) {
  if (c.Mode == "end") {
    // Kept because the state is overwritten at once, while the old one decides whether there is a
    // turn to abort.
    const TurnState was = state_;
    state_ = TurnState::ending;
    if (was == TurnState::running || was == TurnState::awaitingAnswer) (void)abortAndDrain();
    (void)s_.commands_->MarkDelivered(c.CommandID);
    // The end command's delivery is recorded before the others are cancelled, so the two kinds of
    // change stay in that order in the log.
    recordQueueChanges();
    (void)s_.commands_->CancelAll();
    recordQueueChanges();
    s_.clearPendingQuestion();
    // Exported before the final flush so that the artifact can go with it.
    s_.exportArtifact(ctx_, session_);
    finalFlush("ending");
    // Ending is a success even when the last turn was cut short: the record and text are those of
    // the last completed turn, or empty if there was none.
    return RunOutcome{"succeeded", lastRecord_, lastText_, std::nullopt};
  }
  // Each of the three refusals below leaves the state alone, so a question that is pending can
  // still be answered by a later reply.
  if (c.Type == "question_reply") {
    if (state_ != TurnState::awaitingAnswer) {
      fail(c, "no pending question request");
    } else if (!s_.matchPendingQuestion(c.QuestionID)) {
      fail(c, "questionId does not match the pending question");
    } else if (s_.deliverQuestionReply(ctx_, session_, c)) {
      recordQueueChanges();
      state_ = TurnState::running;
      flush("generating", FlushTrigger::replyDelivered);
    } else {
      fail(c, "native question reply failed");
      flush("idle", FlushTrigger::replyFailed);
    }
    return std::nullopt;
  }
  // Interrupts are refused here too; "end" was handled above and works while a question is
  // pending.
  if (state_ == TurnState::awaitingAnswer) {
    fail(c, "a question is pending; answer the question or end the session");
    return std::nullopt;
  }
  // On an idle session an interrupt is just a prompt. In a running turn the abort must succeed and
  // its tail be drained before the new prompt is sent, or old events would be taken for the new
  // turn's.
  if (c.Mode == "interrupt" && state_ == TurnState::running) {
    if (auto aborted = abortAndDrain(); !aborted.ok()) {
      return crash("abort failed: " + aborted.error().text(), aborted.error(), true);
    }
  }
  // A choice made without typed text is sent as its key: empty Text with ChoiceKey "b" prompts
  // "b".
  const std::string text = c.Text.empty() ? c.ChoiceKey : c.Text;
  if (auto sent = startTurn(c, text); !sent.ok()) {
    return crash("send prompt failed: " + sent.error().text(), sent.error(), true);
  }
  flush("generating", FlushTrigger::prompt);
  return std::nullopt;
}

RunLoop::Ended RunLoop::onQueueChanged() {
  recordQueueChanges();
  return std::nullopt;
}

RunLoop::Ended RunLoop::onCheckpointAnswer(FlushTrigger trigger,
                                           std::vector<checkpoint::CheckpointResponse>& answers) {
  std::optional<std::string> stop;
  // Goes through all the answers even after a stop, so that each directive is recorded; the first
  // reason is the one used.
  for (auto& answer : answers) {
    if (auto s = s_.handleDirectives(&answer); s && !stop) stop = s;
  }
  if (!stop) return std::nullopt;
  // Read when the answer is handled, not when the flush was requested: the turn may have ended or
  // a new one begun in between.
  const bool working = state_ == TurnState::running;
  switch (trigger) {
    case FlushTrigger::tick:
    case FlushTrigger::pending:
      (void)s_.adapter_.Abort(ctx_, session_);
      finalFlush("generating");
      return stopped(*stop, false);
    // Unlike a tick's stop, this keeps the last completed turn's record and text, since an earlier
    // turn may have finished before this prompt.
    case FlushTrigger::prompt:
      (void)s_.adapter_.Abort(ctx_, session_);
      finalFlush("generating");
      return stopped(*stop, true);
    case FlushTrigger::turnComplete:
      // Nothing runs unless a queued prompt went out since.
      if (working) (void)s_.adapter_.Abort(ctx_, session_);
      finalFlush("idle");
      return stopped(*stop, true);
    case FlushTrigger::question:
      if (working) (void)s_.adapter_.Abort(ctx_, session_);
      finalFlush("idle");
      return RunOutcome{"budget_exceeded", std::nullopt, "", std::nullopt};
    // Aborts but returns no outcome: the loop reads on, and what the harness sends next decides
    // how the run goes on.
    case FlushTrigger::replyDelivered:
      (void)s_.adapter_.Abort(ctx_, session_);
      return std::nullopt;
    case FlushTrigger::replyFailed:
    case FlushTrigger::queueChange:
      return std::nullopt;
  }
  return std::nullopt;
}

RunLoop::Ended RunLoop::onTick() {
  // Counted from now and not from the missed time, so a loop that was held up does not send a
  // burst of ticks to catch up.
  nextTick_ = Clock::now() + s_.options_.flushInterval;
  if (state_ == TurnState::running) flush("generating", FlushTrigger::tick);
  return std::nullopt;
}

// Records the error without a flush; the event stays pending and reaches the platform with the
// completion. The last completed turn's record and text are kept.
RunLoop::Ended RunLoop::onDeadline() {
  (void)s_.adapter_.Abort(base::Context::withTimeout(ctx_, kDeadlineAbortBound), session_);
  s_.appendEvent(
      NormalizedEvent{0, "session_error", boost::json::object{{"error", "harness.walltime_exceeded"}}});
  return RunOutcome{"budget_exceeded", lastRecord_, lastText_, base::Error("walltime exceeded")};
}

// A turn that runs or waits for an answer is aborted and drained first, so the usage in its tail
// is still credited.
RunOutcome RunLoop::onCancelled() {
  if (state_ == TurnState::running || state_ == TurnState::awaitingAnswer) (void)abortAndDrain();
  return RunOutcome{"cancelled", lastRecord_, lastText_, ctx_.err()};
}

RunLoop::Ended RunLoop::onHarnessError(const base::Error& error) {
  s_.log("run-proxy: adapter error during event loop: " + error.text());
  return crash("harness error: " + error.text(), error, false);
}

RunLoop::Ended RunLoop::onEventsClosed() {
  streamOpen_ = false;
  // Between turns a closed stream takes nothing from the user, so the session stays open. While a
  // turn runs or a question waits, the missing terminal event makes it a crash.
  if (interactive_ && state_ == TurnState::idle) return std::nullopt;
  const std::string message = "harness event stream closed without a terminal event";
  return crash(message, base::Error(message), false);
}

RunLoop::Ended RunLoop::onRawEvents(std::vector<harnessruntime::RawEvent>& batch) {
  // The batch's deferred log lines go out in one write when it ends.
  struct FlushAtEnd {
    Server& server;
    ~FlushAtEnd() { server.flushLog(); }
  } flushAtEnd{s_};
  for (const auto& raw : batch) {
    std::string line = "run-proxy: raw event received sseType=";
    line += base::quote(raw.Type);
    line += " bytes=";
    line += std::to_string(raw.Data.size());
    s_.logDeferred(line);
    auto normalized = s_.adapter_.Normalize(raw);
    if (!normalized.ok()) {
      s_.log("run-proxy: normalize error: " + normalized.error().text());
      // One event that cannot be read is skipped and the rest of the batch is still handled.
      continue;
    }
    if (normalized->empty()) {
      s_.logDeferred("run-proxy: raw event sseType=" + base::quote(raw.Type) +
                     " produced 0 normalized events (filtered)");
    }
    for (auto& event : *normalized) {
      // When an event ends the run, the rest of the batch is dropped.
      if (auto ended = onEvent(std::move(event))) return ended;
    }
    // The harness's instance broke under an early abort: reset it and send the prompt
    // once more (once per prompt; a second failure is the turn's own).
    const harnessruntime::TurnView view = s_.adapter_.TurnView();
    if (view.brokenInstance && view.current == view.prompts && recoveredAt_ != view.prompts &&
        state_ == TurnState::running) {
      recoveredAt_ = view.prompts;
      s_.log(
          "run-proxy: harness instance broken by an early abort; disposing it and sending the prompt again");
      if (auto recovered = s_.adapter_.Recover(ctx_, session_); !recovered.ok()) {
        return crash("send prompt failed: " + recovered.error().text(), recovered.error(), true);
      }
      // Recover may raise the prompt count, so the new count is noted as well. If prompt 2 breaks
      // and is sent again as 3, this becomes 3, and a second breakage at 3 is not recovered.
      recoveredAt_ = s_.adapter_.TurnView().prompts;
    }
  }
  // Tested once after the whole batch: 250 new events make one request. While such a request is
  // outstanding no other is made.
  if (s_.recorder_.pendingEvents() >= 100 && !sender_.outstanding(FlushTrigger::pending)) {
    flush("generating", FlushTrigger::pending);
  }
  return std::nullopt;
}

RunLoop::Ended RunLoop::onEvent(NormalizedEvent event) {
  // In an interactive run this ends the turn, not the run: it is recorded as turn_complete with
  // the same payload and the loop waits for the next command. Other kinds, and session_complete in
  // a run that is not interactive, go to the code below.
  if (event.Kind == "session_complete" && interactive_) {
    const boost::json::object* p = event.Payload ? &*event.Payload : nullptr;
    s_.reconcileTurnTokens(p);
    std::string text = extractFinalMessage(p);
    boost::json::object record = buildTerminalRecord(p, "session_complete");
    s_.appendEvent(NormalizedEvent{0, "turn_complete", event.Payload});
    state_ = TurnState::idle;
    // The turn that the interrupt waited for is over. The command itself is still queued and goes
    // out as an ordinary prompt.
    heldInterrupt_.reset();
    s_.exportArtifact(ctx_, session_);
    s_.clearPendingQuestion();
    lastRecord_ = std::move(record);
    lastText_ = std::move(text);
    // Comes last, after the artifact's export and the turn's event, so that this checkpoint can
    // carry both.
    flush("idle", FlushTrigger::turnComplete);
    return std::nullopt;
  }
  if (event.Kind == "agent_question") {
    // A question or permission request of a turn we aborted is its tail: recorded, but
    // nothing waits for it.
    const harnessruntime::TurnView view = s_.adapter_.TurnView();
    if (view.aborted || view.current < view.prompts) {
      s_.appendEvent(std::move(event));
      return std::nullopt;
    }
    const TurnState before = state_;
    Server::QuestionResult q = s_.handleAgentQuestion(ctx_, session_, state_, std::move(event));
    // Requests a checkpoint when the loop starts to wait, or when a further question was
    // registered during the wait. A question that arrives during the wait and is not registered
    // causes none.
    const bool registered =
        q.state == TurnState::awaitingAnswer && (before != TurnState::awaitingAnswer || q.registered);
    state_ = q.state;
    if (q.terminalState) {
      s_.exportArtifact(ctx_, session_);
      finalFlush("generating");
      return RunOutcome{*q.terminalState, std::nullopt, "", std::nullopt};
    }
    if (registered) flush("idle", FlushTrigger::question);
    return std::nullopt;
  }
  Server::ProcessResult r = s_.processEvent(ctx_, session_, std::move(event));
  // An event that ended the run keeps its own outcome even if it also filled the journal.
  if (!r.over && s_.journalFull()) {
    RunOutcome limit = s_.journalLimitOutcome(ctx_, session_);
    finalFlush("generating");
    return limit;
  }
  if (r.over) {
    // The export goes before the flush here as well; run() then calls finish(), which stops the
    // sender again and finds it already stopped.
    s_.exportArtifact(ctx_, session_);
    finalFlush("generating");
    return RunOutcome{r.terminalState, r.record, r.finalText, std::nullopt};
  }
  return std::nullopt;
}

}  // namespace travik::runproxy::server
