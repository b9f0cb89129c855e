// Server: the run proxy of one agent run. Run() serves the browser endpoints (/stream,
// /command, /command/remove, /healthz) on a listener of its own and, on the calling
// thread, drives the harness from start to completion through runHarness: session,
// prompts, the normalised event log, the user's commands, questions, budgets and
// checkpoints, and finally the completion record, delivered at most once.
//
// The run loop (run_loop.h) is one thread that waits on one mailbox fed by every source:
// the harness's raw events and errors (posted by the adapter's reader through a sink),
// the command queue's wake-ups, the checkpoint sender's answers and the run context's
// cancellation. Timers (the checkpoint ticker, the wall-time deadline, a held
// interrupt) bound the mailbox's wait. Checkpoints go out on a sender thread of their
// own (checkpoint_sender.h), so a slow platform never holds up control of the run.
//
// Threads: Run from one thread. HTTP requests touch only the queue and the broadcaster.
// The event log and the accounting are the recorder's (recorder.h); mu_ guards the few
// fields the completion reads after the loop, and is never held while calling out.
#pragma once

#include <atomic>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "harnessruntime/harnessruntime.h"
#include "runproxy/checkpoint/client.h"
#include "runproxy/command/config.h"
#include "runproxy/journal/record.h"
#include "runproxy/policy/policy.h"
#include "runproxy/replies/queue.h"
#include "runproxy/server/checkpoint_sender.h"
#include "runproxy/server/event_log.h"
#include "runproxy/server/mailbox.h"
#include "runproxy/server/recorder.h"
#include "runproxy/sse/broadcaster.h"

namespace travik::runproxy::server {

using harnessruntime::NormalizedEvent;
using harnessruntime::SessionRef;

// The waits a run makes, all scaled together by tests (TRAVIK_RUNPROXY_TIME_SCALE).
struct ServerOptions {
  std::chrono::milliseconds flushInterval = std::chrono::seconds(30);
  std::chrono::milliseconds drainBound = std::chrono::milliseconds(500);
  std::chrono::milliseconds abortBound = std::chrono::seconds(10);
  std::chrono::milliseconds shutdownGrace = std::chrono::seconds(5);
  std::chrono::milliseconds replyBound = std::chrono::seconds(30);
  std::chrono::milliseconds completionBound = std::chrono::seconds(120);
  // Multiplies the policy's wall time (1: as configured).
  double walltimeScale = 1.0;
  sse::BroadcasterOptions broadcaster;
  checkpoint::ClientOptions checkpoint;
  // Where the run keeps its folder (journal, completion) and finds the ones earlier runs
  // left behind; empty: <runtime root>/runs.
  std::string runsDir;
  journal::JournalOptions journal;
};

// The waits of a run (checkpoint interval, wall time, shutdown, pings, retry waits)
// multiplied by `scale` (0 < scale); the bounds of drains, aborts and deliveries kept.
ServerOptions scaledOptions(double scale);

enum class TurnState { starting, running, idle, awaitingAnswer, ending };

// What runHarness ends with.
struct RunOutcome {
  std::string terminalState;
  std::optional<boost::json::object> record;
  std::string finalText;
  std::optional<base::Error> error;
};

class Server {
 public:
  Server(command::RunConfig cfg, harnessruntime::Adapter& adapter, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The run's error, or the listener's when it failed.
  base::Status Run(const base::Context& ctx);

  // Event log (event_log.cpp).
  int64_t nextSeq();
  void appendEvent(NormalizedEvent event);
  void appendQueueEvent(const std::string& status, const std::optional<replies::QueueItem>& item);
  void emitCrash(const std::string& message);
  struct ProcessResult {
    std::string terminalState;
    std::optional<boost::json::object> record;
    std::string finalText;
    bool over = false;
  };
  ProcessResult processEvent(const base::Context& ctx, const SessionRef& ref, NormalizedEvent event);
  // Credits the usage a harness event reports (a message_delta's tokensConsumed, once per
  // report) to the run.
  void creditUsage(const NormalizedEvent& event);
  void reconcileTurnTokens(const boost::json::object* payload);
  // Whether a stop directive arrived, and its reason.
  std::optional<std::string> flushCheckpointWithPhase(const base::Context& ctx, const std::string& phase);
  std::optional<std::string> handleDirectives(const checkpoint::CheckpointResponse* answer);
  std::vector<NormalizedEvent> allEventsSnapshot() const;

  // Questions, artifacts and completion (completion.cpp).
  struct QuestionResult {
    TurnState state;
    std::optional<std::string> terminalState;  // set when the run is over
    bool registered = false;                   // the question is now the pending one
  };
  QuestionResult handleAgentQuestion(const base::Context& ctx, const SessionRef& ref, TurnState state,
                                     NormalizedEvent event);
  void setPendingQuestion(const std::string& id, int64_t count);
  bool matchPendingQuestion(const std::string& id);
  void clearPendingQuestion();
  bool deliverQuestionReply(const base::Context& ctx, const SessionRef& ref,
                            const replies::QueueItem& command);
  void exportArtifact(const base::Context& ctx, const SessionRef& ref);
  void deliverCompletion(const base::Context& ctx, const RunOutcome& outcome);
  std::string attestHeadCommit(const base::Context& ctx);

  uint16_t listenPort() const { return listenPort_; }
  int64_t tokensConsumed() const;
  int64_t iterationsConsumed() const;

 private:
  friend class RunLoop;  // run_loop.h: runHarness's loop, one method per kind of mail

  RunOutcome runHarness(const base::Context& ctx);
  // One checkpoint of the pending events (one batch) with `phase`; thread-safe (the
  // checkpoint sender calls it).
  FlushResult flushOnce(const std::string& phase);
  void log(const std::string& line) const;
  // The same line, written with the next log() or flushLog(): the loop's per-event lines
  // go out in one write per batch of raw events instead of one each, in the same order.
  void logDeferred(const std::string& line) const;
  void flushLog() const;
  // The run's record on disk (durable.cpp): every way in and out of it is here.
  void startRecord();
  void recordEvent(int64_t seq, std::string_view json);
  // Before and after a checkpoint of `batch` is sent (on the sender's thread).
  void beforeCheckpoint(const EventRecorder::Batch& batch, const std::string& deliveryID);
  void checkpointAccepted(const EventRecorder::Batch& batch);
  bool journalFull() const;
  RunOutcome journalLimitOutcome(const base::Context& ctx, const SessionRef& ref);
  // The completion body kept in the run's folder; with `late`, a run that has no folder
  // (it could not be made at start) tries to make it now.
  bool keepCompletion(const std::string& body, bool late);
  std::string runsDir() const;
  journal::RunMeta runMeta() const;
  void startLeftBehindDelivery();
  void stopLeftBehindDelivery();
  void logRecordSummary() const;

  const command::RunConfig cfg_;
  const ServerOptions options_;
  policy::Policy policy_;
  harnessruntime::Adapter& adapter_;
  sse::SSEBroadcaster broadcaster_;
  std::shared_ptr<replies::CommandQueue> commands_;
  checkpoint::CheckpointClient checkpoint_;
  Mailbox mailbox_;
  uint16_t listenPort_ = 0;
  std::once_flag completionOnce_;
  base::Context runCtx_ = base::Context::background();

  EventRecorder recorder_;
  std::unique_ptr<journal::RunRecord> record_;  // null: the run goes on from memory
  bool completionKept_ = false;                 // accepted, or its body durably kept
  base::Context leftBehindCtx_ = base::Context::withCancel(base::Context::background());
  std::thread leftBehind_;
  std::atomic<bool> leftBehindDone_{false};

  mutable std::mutex mu_;
  mutable std::mutex logMu_;
  mutable std::string deferredLog_;                                 // guarded by logMu_
  base::Timestamp startedAt_;                                       // guarded by mu_
  std::string sessionID_;                                           // guarded by mu_
  std::optional<std::pair<std::string, int64_t>> pendingQuestion_;  // guarded by mu_
};

// The final text of a turn: the first non-empty string of the payload's text, content,
// message, result, summary, final, output; empty when none.
std::string extractFinalMessage(const boost::json::object* payload);
// The last assistant text of the log that is neither synthetic nor removed, trimmed, or
// empty.
std::string latestAssistantMessage(const std::vector<NormalizedEvent>& events);
boost::json::object buildTerminalRecord(const boost::json::object* payload, const std::string& rawType);
// Rows joined with ", " (an empty row as an em dash), rows joined with " · ".
std::string humanReplySummary(const std::vector<std::vector<std::string>>& answers);

// The process-wide logger: "YYYY/MM/DD HH:MM:SS <line>\n" on standard error.
void logLine(const std::string& line);

}  // namespace travik::runproxy::server
