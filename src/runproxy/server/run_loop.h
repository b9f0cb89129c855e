// RunLoop: runHarness's loop, the control of one run. It starts the harness, makes the
// session, opens the run's one event subscription (posting into the mailbox), sends the
// first prompt, and then takes one mail at a time, with one method per kind: raw events,
// harness error, events closed, queue change (and the command the queue hands out next),
// checkpoint answer, tick, deadline, cancelled. Checkpoints go to the sender thread and
// come back as answers; the loop never waits for the platform except where the run must
// (before the first prompt, at the end).
//
// Turn states (the rows say what each state allows):
//
//   state           queued prompts   interrupt            reply        turn close
//   starting        wait             -                    fail         -
//   running         wait             abort, send (held    fail         -> idle
//                                    until the first busy)
//   idle            send             send                 fail         -
//   awaitingAnswer  fail             fail                 deliver      -> idle
//                                                         -> running
//   ending          -                -                    -            -
//
// "end" is taken in every state. Private to the server: only server.cpp builds one.
#pragma once

#include <optional>
#include <string>

#include "runproxy/server/checkpoint_sender.h"
#include "runproxy/server/server.h"

namespace travik::runproxy::server {

class MailboxSink;  // run_loop.cpp

class RunLoop {
 public:
  RunLoop(Server& server, const base::Context& ctx);
  ~RunLoop();
  RunOutcome run();

 private:
  using Ended = std::optional<RunOutcome>;

  // Stages before the loop.
  Ended start();
  Ended establishSession();
  Ended firstPromptOrResume();

  // One method per kind of mail.
  Ended onRawEvents(std::vector<harnessruntime::RawEvent>& batch);
  Ended onHarnessError(const base::Error& error);
  Ended onEventsClosed();
  Ended onQueueChanged();
  Ended onCommand(const replies::QueueItem& command);
  Ended onCheckpointAnswer(FlushTrigger trigger, std::vector<checkpoint::CheckpointResponse>& answers);
  Ended onTick();
  Ended onDeadline();
  RunOutcome onCancelled();

  // Pieces.
  Ended onEvent(harnessruntime::NormalizedEvent event);
  base::Status startTurn(const std::optional<replies::QueueItem>& command, const std::string& text);
  base::Status abortAndDrain();
  void recordQueueChanges();
  void fail(const replies::QueueItem& command, const std::string& message);
  void flush(const std::string& phase, FlushTrigger trigger);
  // The checkpoint a stage must wait for; the stop directive's reason, if any.
  std::optional<std::string> flushNow(const std::string& phase);
  // Ends the sender: the checkpoint under way is waited for, the others dropped; then a
  // last checkpoint of `phase` whose answer is not acted on (its stop is recorded).
  void finalFlush(const std::string& phase);
  void recordLateAnswers();
  RunOutcome crash(const std::string& message, base::Error error, bool keepLast);
  RunOutcome stopped(const std::string& reason, bool keepLast);
  // Whether an interrupt must wait for the turn's first busy, and until when.
  bool holdInterrupt(const replies::QueueItem& command);

  Server& s_;
  const base::Context ctx_;
  const bool interactive_;
  SessionRef session_;
  TurnState state_ = TurnState::starting;
  std::optional<boost::json::object> lastRecord_;
  std::string lastText_;
  bool subscribed_ = false;
  bool streamOpen_ = false;
  base::Context streamCtx_;
  base::Context::Registration onCancel_;
  base::Context::Registration onStreamEnd_;
  Mailbox::Clock::time_point nextTick_;
  Mailbox::Clock::time_point deadline_;
  // The interrupt held for the turn's first busy, and until when.
  std::optional<std::pair<std::string, Mailbox::Clock::time_point>> heldInterrupt_;
  uint64_t recoveredAt_ = 0;           // TurnView().prompts when Recover() was last called
  std::shared_ptr<MailboxSink> sink_;  // set once subscribed
  CheckpointSender sender_;
};

}  // namespace travik::runproxy::server
