// The run's events as the loop records them (through the recorder), the harness events'
// effects on the budget, and the checkpoint flush with its stop directive.
#include <cmath>

#include "base/json_writer.h"
#include "base/timefmt.h"
#include "harnessruntime/final_text.h"
#include "runproxy/server/server.h"

namespace travik::runproxy::server {

namespace {

// A null object reads as one without the key, so callers may hand on a missing payload unchecked.
const boost::json::value* member(const boost::json::object* o, std::string_view key) {
  return o == nullptr ? nullptr : o->if_contains(key);
}

// Gives "" for a missing member and for one of another type, so a caller cannot tell these from a
// member that is really empty.
std::string stringMember(const boost::json::object* o, std::string_view key) {
  const boost::json::value* v = member(o, key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Takes integer and floating-point JSON numbers alike; a number written as a string, such as "12",
// gives nullopt.
std::optional<double> numberMember(const boost::json::object* o, std::string_view key) {
  const boost::json::value* v = member(o, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->to_number<double>();
}

}  // namespace

int64_t Server::nextSeq() { return recorder_.nextSeq(); }

void Server::appendEvent(NormalizedEvent event) { (void)recorder_.record(std::move(event)); }

// The members set without a test are present even when empty; those behind an if are left out, so
// their absence means empty. Answers keep their nesting: two rows {a, b} and {c} become
// [["a","b"],["c"]].
void Server::appendQueueEvent(const std::string& status, const std::optional<replies::QueueItem>& item) {
  if (!item) return;
  boost::json::object p;
  p["commandId"] = item->CommandID;
  p["status"] = status;
  p["mode"] = item->Mode;
  p["text"] = item->Text;
  p["choiceKey"] = item->ChoiceKey;
  p["generation"] = cfg_.Generation;
  if (!item->Type.empty()) p["type"] = item->Type;
  if (!item->QuestionID.empty()) p["questionId"] = item->QuestionID;
  if (!item->Answers.empty()) {
    boost::json::array rows;
    for (const auto& row : item->Answers) {
      boost::json::array r;
      for (const auto& a : row) r.emplace_back(a);
      rows.emplace_back(std::move(r));
    }
    p["answers"] = std::move(rows);
  }
  if (!item->Error.empty()) p["error"] = item->Error;
  appendEvent(NormalizedEvent{0, "command_state", std::move(p)});
}

void Server::emitCrash(const std::string& message) {
  appendEvent(NormalizedEvent{nextSeq(), "harness_crashed", boost::json::object{{"message", message}}});
}

// Credits the event's usage, records it, then acts on its kind, so the event that ends a run is in
// the log before the outcome is decided. The caller sees the end in the result's last member; the
// events appended here go straight to the recorder and are not processed again.
Server::ProcessResult Server::processEvent(const base::Context& ctx, const SessionRef& ref,
                                           NormalizedEvent event) {
  const std::string kind = event.Kind;
  // Only the kinds that end the run read the payload after it is recorded; a text delta
  // (most events) takes its two members first instead of a copy of the whole payload.
  const bool ends = kind == "session_error" || kind == "harness_crashed" || kind == "session_complete";
  // A copy, because the event is moved into the recorder below; p points into this copy and must
  // not outlive the call.
  const std::optional<boost::json::object> payload = ends ? event.Payload : std::nullopt;
  const boost::json::object* p = payload ? &*payload : nullptr;
  creditUsage(event);
  appendEvent(std::move(event));
  if (kind == "tool_result") {
    const auto [iterations, tokens] = recorder_.countIteration();
    // The count and the tokens come from one call, so the policy judges a matching pair. This test
    // runs on tool results: text deltas add tokens but do not trip it until the next tool_result.
    if (auto violation = policy_.CheckBetweenTurns(tokens, iterations)) {
      (void)adapter_.Abort(ctx, ref);
      appendEvent(NormalizedEvent{
          nextSeq(), "session_error",
          boost::json::object{{"error", "harness.budget_exceeded"}, {"reason", violation->Reason}}});
      return {"budget_exceeded", std::nullopt, "", true};
    }
  } else if (kind == "session_error") {
    return {"failed", buildTerminalRecord(p, "session_error"), "", true};
  } else if (kind == "harness_crashed") {
    return {"harness_crashed", buildTerminalRecord(p, "harness_crashed"), "", true};
  } else if (kind == "session_complete") {
    reconcileTurnTokens(p);
    return {"succeeded", buildTerminalRecord(p, "session_complete"), extractFinalMessage(p), true};
  }
  // Reached by events that did not end the run. A session_complete that arrives just after the
  // deadline has already returned above and still counts as succeeded.
  if (policy_.DeadlineExceeded()) {
    (void)adapter_.Abort(ctx, ref);
    appendEvent(NormalizedEvent{nextSeq(), "session_error",
                                boost::json::object{{"error", "harness.walltime_exceeded"}}});
    return {"budget_exceeded", std::nullopt, "", true};
  }
  return {};
}

// Apart from recording, so that RunLoop::abortAndDrain can credit events it throws away. Deltas
// count here; a turn's final total is settled by reconcileTurnTokens.
void Server::creditUsage(const NormalizedEvent& event) {
  if (event.Kind != "message_delta" || !event.Payload) return;
  if (auto tokens = numberMember(&*event.Payload, "tokensConsumed")) {
    recorder_.creditTokens(*tokens, stringMember(&*event.Payload, "messageID"));
  }
}

void Server::reconcileTurnTokens(const boost::json::object* payload) {
  recorder_.reconcileTurnTokens(payload);
}

// Sends one batch and waits for its answer. A failure puts the batch back and returns no answer,
// which callers read as no directive. If batch 5 fails with 40 events and 10 more are recorded
// meanwhile, batch 6 carries the 50.
FlushResult Server::flushOnce(const std::string& phase) {
  EventRecorder::Batch batch = recorder_.takeBatch();
  base::Result<checkpoint::CheckpointResponse> answer = base::Error("no checkpoint");
  if (batch.unencodable) {
    answer = base::Error::wrap("marshal", *batch.unencodable);
  } else {
    // Durable and recorded before it is sent (durable.cpp).
    const std::string deliveryID = checkpoint::newUUIDv4();
    beforeCheckpoint(batch, deliveryID);
    answer = checkpoint_.SendEncodedCheckpoint(runCtx_, batch.batchSeq, batch.eventTexts(), batch.tokens,
                                               batch.iterations, batch.artifacts, phase, deliveryID);
  }
  FlushResult result;
  if (!answer.ok()) {
    log("run-proxy: checkpoint error: " + answer.error().text());
    // Moved only now: eventTexts() gave the sender views into the batch's own text, which had to
    // stay in place during the call.
    recorder_.restore(std::move(batch));
    return result;
  }
  checkpointAccepted(batch);
  result.answer = std::move(*answer);
  // 100 equals the default Limits::maxBatchEvents, so true means that at least one more full batch
  // is waiting.
  result.fullBatchLeft = recorder_.pendingEvents() >= 100;
  return result;
}

std::optional<std::string> Server::flushCheckpointWithPhase(const base::Context&, const std::string& phase) {
  FlushResult result = flushOnce(phase);
  return result.answer ? handleDirectives(&*result.answer) : std::nullopt;
}

// Only a JSON true stops the run; 1 or "true" does not. The harness is not aborted here: the
// caller does that when it gets a reason. A stop without a reason returns an engaged empty string,
// so test the optional and not the text.
std::optional<std::string> Server::handleDirectives(const checkpoint::CheckpointResponse* answer) {
  if (answer == nullptr) return std::nullopt;
  const boost::json::value* stop = answer->Directives.if_contains("stop");
  if (stop == nullptr || !stop->is_bool() || !stop->get_bool()) return std::nullopt;
  const std::string reason = stringMember(&answer->Directives, "reason");
  log("run-proxy: stop directive received (reason=" + reason + "), aborting harness");
  // Recorded after the batch that brought the answer has gone, so it waits for a later checkpoint
  // or the completion.
  appendEvent(NormalizedEvent{nextSeq(), "session_error",
                              boost::json::object{{"error", "harness.budget_exceeded"}, {"reason", reason}}});
  return reason;
}

std::vector<NormalizedEvent> Server::allEventsSnapshot() const { return recorder_.allEvents(); }

int64_t Server::tokensConsumed() const { return recorder_.tokensConsumed(); }

int64_t Server::iterationsConsumed() const { return recorder_.iterationsConsumed(); }

// The order of kFinalTextKeys is the priority: the first key with a non-empty string wins, and an
// empty one falls through to the next.
std::string extractFinalMessage(const boost::json::object* payload) {
  for (std::string_view key : harnessruntime::kFinalTextKeys) {
    std::string s = stringMember(payload, key);
    if (!s.empty()) return s;
  }
  return "";
}

}  // namespace travik::runproxy::server
