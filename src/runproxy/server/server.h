// Server: the run proxy of one agent run. Run() serves the browser endpoints (/stream,
// /command, /command/remove, /healthz) on a listener of its own and, on the calling
// thread, drives the harness from start to completion through runHarness: session,
// prompts, the normalised event log, the user's commands, questions, budgets and
// checkpoints, and finally the completion record, delivered at most once.
//
// The run loop is one thread that waits on one mailbox (see Mailbox below) fed by every
// source: the harness's raw events and errors (forwarded from the adapter's channels),
// the command queue's wake-ups and status changes, and the run context's cancellation.
// Timers (the checkpoint ticker, the wall-time deadline) bound the mailbox's wait.
//
// Threads: Run from one thread. HTTP requests touch only the queue and the broadcaster.
// mu_ guards the event log and counters, which the completion reads after the loop; it
// is never held while calling the adapter, the platform or the broadcaster.
#pragma once

#include <boost/json/object.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "harnessruntime/harnessruntime.h"
#include "runproxy/checkpoint/client.h"
#include "runproxy/command/config.h"
#include "runproxy/journal/record.h"
#include "runproxy/policy/policy.h"
#include "runproxy/replies/queue.h"
#include "runproxy/server/event_log.h"
#include "runproxy/server/mailbox.h"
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
  void reconcileTurnTokens(const boost::json::object* payload);
  // Whether a stop directive arrived, and its reason.
  std::optional<std::string> flushCheckpointWithPhase(const base::Context& ctx, const std::string& phase);
  // The same for the pending events up to `throughSeq` only (the rest stay pending).
  std::optional<std::string> flushCheckpointThrough(const base::Context& ctx, const std::string& phase,
                                                    int64_t throughSeq);
  // One checkpoint of at most 100 of those events; `delivered` when the platform took it.
  std::optional<std::string> sendCheckpointBatch(const base::Context& ctx, const std::string& phase,
                                                 int64_t throughSeq, bool syncJournal, bool& delivered);
  std::optional<std::string> handleDirectives(const checkpoint::CheckpointResponse* answer);
  std::vector<NormalizedEvent> allEventsSnapshot() const;

  // Questions, artifacts and completion (completion.cpp).
  struct QuestionResult {
    TurnState state;
    std::optional<std::string> terminalState;  // set when the run is over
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
  struct Subscription {
    uint64_t id = 0;
    base::Context ctx = base::Context::background();
    bool eventsOpen = false;
    bool errorsOpen = false;
    // Whether the session reported idle on this subscription (null: not known).
    std::shared_ptr<harnessruntime::SessionIdleSignal> idle;
    bool active() const { return eventsOpen || errorsOpen; }
  };
  struct Loop;  // runHarness's own state (server.cpp)

  RunOutcome runHarness(const base::Context& ctx);
  base::Status startTurn(Loop& loop, const std::optional<replies::QueueItem>& command,
                         const std::string& text);
  base::Status abortAndDrain(const base::Context& ctx, Loop& loop);
  // Starts forwarding a subscription's channels into the mailbox; its raw events wait for
  // room there until `ctx` (the subscription's) ends, and are dropped after.
  void forward(uint64_t id, const harnessruntime::EventStream& stream, const base::Context& ctx);
  void log(const std::string& line) const;
  // The same line, written with the next log() or flushLog(): the loop's per-event lines
  // go out in one write per batch of raw events instead of one each, in the same order.
  void logDeferred(const std::string& line) const;
  void flushLog() const;
  // The run's record on disk (durable.cpp): every way in and out of it is here.
  void startRecord();
  void recordEvent(int64_t seq, std::string_view json);
  // The seq through which a checkpoint of at least 100 pending events may go now: all of
  // them without a journal; with one, those its group commit made durable (the next
  // commit is at most one interval away).
  int64_t forcedCheckpointThrough() const;
  bool journalFull() const;
  RunOutcome journalLimitOutcome(const base::Context& ctx, const SessionRef& ref);
  // The completion body kept in the run's folder; with `late`, a run that has no folder
  // (it could not be made at start) tries to make it now.
  bool keepCompletion(const std::string& body, bool late);
  std::string runsDir() const;
  journal::RunMeta runMeta() const;
  void startLeftBehindDelivery();
  void logRecordSummary() const;
  void stopLeftBehindDelivery();

  const command::RunConfig cfg_;
  const ServerOptions options_;
  policy::Policy policy_;
  harnessruntime::Adapter& adapter_;
  sse::SSEBroadcaster broadcaster_;
  std::shared_ptr<replies::CommandQueue> commands_;
  checkpoint::CheckpointClient checkpoint_;
  Mailbox mailbox_;
  std::vector<std::thread> forwarders_;
  uint16_t listenPort_ = 0;
  std::once_flag completionOnce_;
  base::Context runCtx_ = base::Context::background();
  std::unique_ptr<journal::RunRecord> record_;  // null: the run goes on from memory
  bool completionKept_ = false;                 // accepted, or its body durably kept
  base::Context leftBehindCtx_ = base::Context::withCancel(base::Context::background());
  std::thread leftBehind_;
  std::atomic<bool> leftBehindDone_{false};

  mutable std::mutex mu_;
  mutable std::mutex logMu_;
  mutable std::string deferredLog_;  // guarded by logMu_
  int64_t seq_ = 0;                  // guarded by mu_
  EventLog allEvents_;               // guarded by mu_
  // The events recorded since the last checkpoint the platform took: their compact JSON
  // one after another, where each ends, and the error of the first one JSON cannot hold.
  std::string pendingTexts_;                                        // guarded by mu_
  std::vector<std::size_t> pendingEnds_;                            // guarded by mu_
  int64_t pendingFirstSeq_ = 0;  // the seq of the first pending event; guarded by mu_
  std::optional<base::Error> pendingError_;                         // guarded by mu_
  std::vector<checkpoint::NativeArtifact> pendingArtifacts_;        // guarded by mu_
  std::optional<checkpoint::NativeArtifact> latestArtifact_;        // guarded by mu_
  int64_t tokensConsumed_ = 0;                                      // guarded by mu_
  int64_t iterationsConsumed_ = 0;                                  // guarded by mu_
  std::map<std::string, int64_t> countedTokens_;                    // guarded by mu_
  int64_t batchSeq_ = 0;                                            // guarded by mu_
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
