// The run's event log: numbering, recording, token and iteration accounting, and the
// checkpoint flush with its stop directive.
#include <algorithm>
#include <climits>
#include <cmath>

#include "base/json_writer.h"
#include "base/timefmt.h"
#include "harnessruntime/final_text.h"
#include "runproxy/server/server.h"

namespace travik::runproxy::server {

namespace {

// The most events one checkpoint carries: its body stays well within what the platform
// takes, however long the journal's group commit let them gather.
constexpr int64_t kMaxBatchEvents = 100;

const boost::json::value* member(const boost::json::object* o, std::string_view key) {
  return o == nullptr ? nullptr : o->if_contains(key);
}

std::string stringMember(const boost::json::object* o, std::string_view key) {
  const boost::json::value* v = member(o, key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::optional<double> numberMember(const boost::json::object* o, std::string_view key) {
  const boost::json::value* v = member(o, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->to_number<double>();
}

}  // namespace

int64_t Server::nextSeq() {
  std::lock_guard lock(mu_);
  return ++seq_;
}

void Server::appendEvent(NormalizedEvent event) {
  if (event.Seq == 0) event.Seq = nextSeq();
  if (event.CreatedAt.isZero()) event.CreatedAt = base::Timestamp::nowUTC();
  // The event is written out once: the log and the next checkpoint keep that text and
  // the stream's frame carries its payload part. Only this thread appends and publishes,
  // so the order stays the seq order.
  base::json::Writer w;
  harnessruntime::writeJSON(w, event);
  const std::string_view json = w.ok() ? w.view() : std::string_view();
  const std::string_view payload = sse::payloadOfEventJSON(json);
  if (payload.empty()) {
    // A payload JSON cannot hold (NaN, infinities): the frame and the log take their own
    // ways, and checkpoints fail to encode until it is gone, as for any such value.
    recordEvent(event.Seq, harnessruntime::encodeJSON(event));
    broadcaster_.Publish(event);
    std::lock_guard lock(mu_);
    if (pendingEnds_.empty()) pendingFirstSeq_ = event.Seq;
    allEvents_.append(event);
    pendingTexts_.append(allEvents_.text(allEvents_.size() - 1));
    pendingEnds_.push_back(pendingTexts_.size());
    if (!pendingError_)
      pendingError_ = w.ok() ? base::Error("json: cannot encode event") : w.status().error();
    return;
  }
  recordEvent(event.Seq, json);  // on disk before anyone sees it
  broadcaster_.PublishFrame(event.Seq, event.Kind, payload);
  std::lock_guard lock(mu_);
  if (pendingEnds_.empty()) pendingFirstSeq_ = event.Seq;
  allEvents_.appendText(json);
  pendingTexts_.append(json);
  pendingEnds_.push_back(pendingTexts_.size());
}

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

Server::ProcessResult Server::processEvent(const base::Context& ctx, const SessionRef& ref,
                                           NormalizedEvent event) {
  const std::string kind = event.Kind;
  // Only the kinds that end the run read the payload after it is recorded; a text delta
  // (most events) takes its two members first instead of a copy of the whole payload.
  const bool ends = kind == "session_error" || kind == "harness_crashed" || kind == "session_complete";
  const std::optional<boost::json::object> payload = ends ? event.Payload : std::nullopt;
  const boost::json::object* p = payload ? &*payload : nullptr;
  std::optional<double> deltaTokens;
  std::string deltaMessageID;
  if (kind == "message_delta" && event.Payload) {
    deltaTokens = numberMember(&*event.Payload, "tokensConsumed");
    if (deltaTokens) deltaMessageID = stringMember(&*event.Payload, "messageID");
  }
  appendEvent(std::move(event));
  if (kind == "tool_result") {
    int64_t tokens = 0;
    int64_t iterations = 0;
    {
      std::lock_guard lock(mu_);
      iterations = ++iterationsConsumed_;
      tokens = tokensConsumed_;
    }
    if (auto violation = policy_.CheckBetweenTurns(tokens, iterations)) {
      (void)adapter_.Abort(ctx, ref);
      appendEvent(NormalizedEvent{
          nextSeq(), "session_error",
          boost::json::object{{"error", "harness.budget_exceeded"}, {"reason", violation->Reason}}});
      return {"budget_exceeded", std::nullopt, "", true};
    }
  } else if (kind == "message_delta") {
    if (const auto n = deltaTokens; n && *n > 0 && std::isfinite(*n)) {
      const auto add = static_cast<int64_t>(std::trunc(*n));
      std::lock_guard lock(mu_);
      tokensConsumed_ += add;
      if (!deltaMessageID.empty()) countedTokens_[deltaMessageID] += add;
    }
  } else if (kind == "session_error") {
    return {"failed", buildTerminalRecord(p, "session_error"), "", true};
  } else if (kind == "harness_crashed") {
    return {"harness_crashed", buildTerminalRecord(p, "harness_crashed"), "", true};
  } else if (kind == "session_complete") {
    reconcileTurnTokens(p);
    return {"succeeded", buildTerminalRecord(p, "session_complete"), extractFinalMessage(p), true};
  }
  if (policy_.DeadlineExceeded()) {
    (void)adapter_.Abort(ctx, ref);
    appendEvent(NormalizedEvent{nextSeq(), "session_error",
                                boost::json::object{{"error", "harness.walltime_exceeded"}}});
    return {"budget_exceeded", std::nullopt, "", true};
  }
  return {};
}

void Server::reconcileTurnTokens(const boost::json::object* payload) {
  const boost::json::value* tokens = member(payload, "tokens");
  const int64_t total =
      harnessruntime::TokenTotal(tokens != nullptr && tokens->is_object() ? &tokens->get_object() : nullptr);
  if (total < 1) return;
  const std::string messageID = stringMember(payload, "messageID");
  std::lock_guard lock(mu_);
  const int64_t counted = messageID.empty() ? 0 : countedTokens_[messageID];
  if (counted < total) tokensConsumed_ += total - counted;
  if (!messageID.empty()) countedTokens_[messageID] = total;
}

std::optional<std::string> Server::flushCheckpointWithPhase(const base::Context& ctx,
                                                            const std::string& phase) {
  return flushCheckpointThrough(ctx, phase, INT64_MAX);
}

std::optional<std::string> Server::flushCheckpointThrough(const base::Context& ctx, const std::string& phase,
                                                          int64_t throughSeq) {
  // Batches of at most kMaxBatchEvents, until the events through throughSeq are sent or
  // one fails; the first is sent even with nothing pending, and makes the journal
  // durable when the flush is not held to its group commit.
  for (bool first = true;; first = false) {
    bool delivered = false;
    if (auto stop = sendCheckpointBatch(ctx, phase, throughSeq, first && throughSeq == INT64_MAX, delivered))
      return stop;
    if (!delivered) return std::nullopt;
    std::lock_guard lock(mu_);
    if (pendingEnds_.empty() || pendingFirstSeq_ > throughSeq) return std::nullopt;
  }
}

std::optional<std::string> Server::sendCheckpointBatch(const base::Context& ctx, const std::string& phase,
                                                       int64_t throughSeq, bool syncJournal, bool& delivered) {
  delivered = false;
  int64_t batch = 0;
  std::string texts;
  std::vector<std::size_t> ends;
  std::optional<base::Error> unencodable;
  std::vector<checkpoint::NativeArtifact> artifacts;
  int64_t tokens = 0;
  int64_t iterations = 0;
  int64_t firstSeq = 0;
  {
    std::lock_guard lock(mu_);
    batch = ++batchSeq_;
    firstSeq = pendingFirstSeq_;
    // Pending events have consecutive seqs from pendingFirstSeq_.
    const int64_t upTo = throughSeq == INT64_MAX ? INT64_MAX : throughSeq - firstSeq + 1;
    const std::size_t take = pendingEnds_.empty()
                                 ? 0
                                 : static_cast<std::size_t>(std::clamp<int64_t>(
                                       upTo, 0, std::min<int64_t>(kMaxBatchEvents, pendingEnds_.size())));
    if (take == pendingEnds_.size()) {
      texts.swap(pendingTexts_);
      ends.swap(pendingEnds_);
    } else {
      const std::size_t cut = take == 0 ? 0 : pendingEnds_[take - 1];
      texts.assign(pendingTexts_, 0, cut);
      pendingTexts_.erase(0, cut);
      ends.assign(pendingEnds_.begin(), pendingEnds_.begin() + static_cast<std::ptrdiff_t>(take));
      pendingEnds_.erase(pendingEnds_.begin(), pendingEnds_.begin() + static_cast<std::ptrdiff_t>(take));
      for (std::size_t& end : pendingEnds_) end -= cut;
      pendingFirstSeq_ = firstSeq + static_cast<int64_t>(take);
    }
    unencodable.swap(pendingError_);
    artifacts.swap(pendingArtifacts_);
    tokens = tokensConsumed_;
    iterations = iterationsConsumed_;
  }
  const int64_t lastSeq = ends.empty() ? 0 : firstSeq + static_cast<int64_t>(ends.size()) - 1;
  const std::string deliveryID = checkpoint::newUUIDv4();
  base::Result<checkpoint::CheckpointResponse> answer = base::Error("no checkpoint");
  if (unencodable) {
    answer = base::Error::wrap("marshal", *unencodable);
  } else {
    std::vector<std::string_view> events;
    events.reserve(ends.size());
    std::size_t start = 0;
    for (std::size_t end : ends) {
      events.push_back(std::string_view(texts).substr(start, end - start));
      start = end;
    }
    if (record_) {
      // A checkpoint held to the group commit carries only what is durable already.
      record_->beforeCheckpoint({deliveryID, batch, lastSeq, tokens, iterations, false}, syncJournal);
    }
    answer = checkpoint_.SendEncodedCheckpoint(ctx, batch, std::move(events), tokens, iterations, artifacts,
                                               phase, deliveryID);
  }
  if (answer.ok()) {
    delivered = true;
    if (record_ && lastSeq > 0) record_->checkpointAccepted(lastSeq);
    return handleDirectives(&*answer);
  }
  log("run-proxy: checkpoint error: " + answer.error().text());
  // The batch stays pending, ahead of what was recorded meanwhile.
  std::lock_guard lock(mu_);
  if (lastSeq > 0) pendingFirstSeq_ = firstSeq;
  const std::size_t shift = texts.size();
  texts.append(pendingTexts_);
  for (std::size_t end : pendingEnds_) ends.push_back(shift + end);
  pendingTexts_.swap(texts);
  pendingEnds_.swap(ends);
  if (!unencodable) unencodable.swap(pendingError_);
  pendingError_.swap(unencodable);
  artifacts.insert(artifacts.end(), pendingArtifacts_.begin(), pendingArtifacts_.end());
  pendingArtifacts_.swap(artifacts);
  return std::nullopt;
}

std::optional<std::string> Server::handleDirectives(const checkpoint::CheckpointResponse* answer) {
  if (answer == nullptr) return std::nullopt;
  const boost::json::value* stop = answer->Directives.if_contains("stop");
  if (stop == nullptr || !stop->is_bool() || !stop->get_bool()) return std::nullopt;
  const std::string reason = stringMember(&answer->Directives, "reason");
  log("run-proxy: stop directive received (reason=" + reason + "), aborting harness");
  appendEvent(NormalizedEvent{nextSeq(), "session_error",
                              boost::json::object{{"error", "harness.budget_exceeded"}, {"reason", reason}}});
  return reason;
}

std::vector<NormalizedEvent> Server::allEventsSnapshot() const {
  std::lock_guard lock(mu_);
  return allEvents_.decodeAll();
}

int64_t Server::tokensConsumed() const {
  std::lock_guard lock(mu_);
  return tokensConsumed_;
}

int64_t Server::iterationsConsumed() const {
  std::lock_guard lock(mu_);
  return iterationsConsumed_;
}

std::string extractFinalMessage(const boost::json::object* payload) {
  for (std::string_view key : harnessruntime::kFinalTextKeys) {
    std::string s = stringMember(payload, key);
    if (!s.empty()) return s;
  }
  return "";
}

}  // namespace travik::runproxy::server
