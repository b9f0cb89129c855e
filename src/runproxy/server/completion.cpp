// The edges of a turn: the agent's questions and their replies, native session
// artifacts, and the completion record (with its spool file when the platform cannot
// take it).
#include <unistd.h>

#include <cstdio>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "harnessruntime/final_text.h"
#include "runproxy/server/server.h"
#include "runtimepath/runtimepath.h"

namespace travik::runproxy::server {

namespace {

// A null object, a missing key and a value of another type all give "", so callers test for
// emptiness alone.
std::string stringMember(const boost::json::object* o, std::string_view key) {
  const boost::json::value* v = o == nullptr ? nullptr : o->if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

boost::json::array answersJSON(const std::vector<std::vector<std::string>>& answers) {
  boost::json::array rows;
  for (const auto& row : answers) {
    boost::json::array r;
    for (const auto& a : row) r.emplace_back(a);
    rows.emplace_back(std::move(r));
  }
  return rows;
}

// Whole seconds with the local offset.
std::string wholeSecondsLocal(base::Timestamp t) {
  // The offset is the one in force now, even for a time taken earlier in the run, and the fraction
  // is dropped rather than rounded.
  base::Timestamp local = base::Timestamp::nowLocal();
  t.nanos = 0;
  t.offsetSeconds = local.offsetSeconds;
  return base::formatRFC3339(t);
}

}  // namespace

void logLine(const std::string& line) { base::logLine(line); }

// Goes through the deferred buffer instead of straight out, so lines held back by logDeferred come
// out before this one and the log keeps its order.
void Server::log(const std::string& line) const {
  std::lock_guard lock(logMu_);
  base::appendLogLine(deferredLog_, line);
  base::writeLogText(deferredLog_);
  deferredLog_.clear();
}

// Holds lines in memory until 64 KiB have gathered or until log or flushLog writes them out; a
// caller that needs its line out at once uses log.
void Server::logDeferred(const std::string& line) const {
  std::lock_guard lock(logMu_);
  base::appendLogLine(deferredLog_, line);
  if (deferredLog_.size() >= 64 * 1024) {
    base::writeLogText(deferredLog_);
    deferredLog_.clear();
  }
}

void Server::flushLog() const {
  std::lock_guard lock(logMu_);
  base::writeLogText(deferredLog_);
  deferredLog_.clear();
}

// Records the agent's request first, then decides by its requestType: an answerable question moves
// the turn to awaitingAnswer, while the other cases add a session_error event and leave the state
// as it was.
Server::QuestionResult Server::handleAgentQuestion(const base::Context& ctx, const SessionRef&,
                                                   TurnState state, NormalizedEvent event) {
  // A copy, because the event is moved into appendEvent below while its fields are still needed
  // afterwards.
  const std::optional<boost::json::object> payload = event.Payload;
  const boost::json::object* p = payload ? &*payload : nullptr;
  const std::string requestType = stringMember(p, "requestType");
  appendEvent(std::move(event));
  auto error = [&](boost::json::object fields) {
    // Seq 0 means not yet numbered; EventRecorder::record puts the next number in its place.
    appendEvent(NormalizedEvent{0, "session_error", std::move(fields)});
  };
  if (requestType == "question") {
    const std::string questionID = stringMember(p, "questionId");
    const boost::json::value* questions = p == nullptr ? nullptr : p->if_contains("questions");
    const bool hasQuestions =
        questions != nullptr && questions->is_array() && !questions->get_array().empty();
    // Both parts are needed: the ID is what a reply is matched against, and an empty or non-array
    // question list leaves nothing to answer.
    if (!questionID.empty() && hasQuestions) {
      if (cfg_.Interactive) {
        // The loop sends the "idle" checkpoint and acts on its stop directive.
        setPendingQuestion(questionID, static_cast<int64_t>(questions->get_array().size()));
        return {TurnState::awaitingAnswer, std::nullopt, true};
      }
      error(
          {{"error", "harness.question_unsupported"},
           {"message",
            "The agent asked a clarifying question, but this run is non-interactive (e.g. Slack/GitLab) and "
            "cannot wait for answers. Aborting so a final reply can still be delivered."},
           {"questionId", questionID}});
      return {state, "failed"};
    }
    error({{"error", "harness.question_invalid"},
           {"message", "The agent asked a question without a request id or question body."}});
    return {state, "failed"};
  }
  if (requestType == "permission") {
    // A missing key becomes JSON null, so the error event has requestId and permission members in
    // either case.
    auto copy = [&](std::string_view key) -> boost::json::value {
      const boost::json::value* v = p == nullptr ? nullptr : p->if_contains(key);
      return v == nullptr ? boost::json::value(nullptr) : *v;
    };
    error({{"error", "harness.permission_unsupported"},
           {"message",
            "The agent requested a permission approval which travik cannot answer. Aborting the run."},
           {"requestType", requestType},
           {"requestId", copy("requestId")},
           {"permission", copy("permission")}});
    return {state, "failed"};
  }
  // An absent or non-string requestType ends here too, as an empty type. Unlike the failures
  // above, this one returns no outcome.
  error({{"error", "harness.question_unknown_type"},
         {"message",
          "The agent emitted an unsupported question request (type=" + base::quote(requestType) + ")."}});
  return {state, std::nullopt};
}

// One question can be pending at a time; a new one replaces the one before it, together with its
// count.
void Server::setPendingQuestion(const std::string& id, int64_t count) {
  std::lock_guard lock(mu_);
  pendingQuestion_ = std::make_pair(id, count);
}

// False when nothing is pending as well as when the ID belongs to another question, so a late
// reply to a replaced question does not match.
bool Server::matchPendingQuestion(const std::string& id) {
  std::lock_guard lock(mu_);
  return pendingQuestion_ && pendingQuestion_->first == id;
}

void Server::clearPendingQuestion() {
  std::lock_guard lock(mu_);
  pendingQuestion_.reset();
}

// Hands the answers to the adapter within replyBound. On failure it returns before anything is
// recorded, marked or cleared, so the question is still pending and the same ID still matches.
bool Server::deliverQuestionReply(const base::Context& ctx, const SessionRef& ref,
                                  const replies::QueueItem& command) {
  harnessruntime::Reply reply;
  reply.ReplyID = command.CommandID;
  reply.QuestionID = command.QuestionID;
  reply.Answers = command.Answers;
  auto sent = adapter_.SendReply(base::Context::withTimeout(ctx, options_.replyBound), ref, reply);
  if (!sent.ok()) {
    log("run-proxy: question reply failed: " + sent.error().text());
    return false;
  }
  // Recorded only after the adapter took the reply, so the transcript shows no answer that failed
  // to go out.
  appendEvent(NormalizedEvent{0, "human_reply",
                              boost::json::object{{"commandId", command.CommandID},
                                                  {"questionId", command.QuestionID},
                                                  {"answers", answersJSON(command.Answers)},
                                                  {"text", humanReplySummary(command.Answers)},
                                                  {"source", "web"},
                                                  {"generation", cfg_.Generation}}});
  // The loop records the delivered state (in the queue's order) and sends the
  // "generating" checkpoint.
  (void)commands_->MarkDelivered(command.CommandID);
  clearPendingQuestion();
  return true;
}

// Joins the choices of one answer with commas and the answers with a middle dot, with a dash for
// an empty one: {{"a", "b"}, {}, {"c"}} becomes "a, b · — · c". No answers at all give an empty
// string.
std::string humanReplySummary(const std::vector<std::vector<std::string>>& answers) {
  std::string out;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (i > 0) out += " \u00b7 ";
    if (answers[i].empty()) {
      out += "\u2014";
      continue;
    }
    for (std::size_t j = 0; j < answers[i].size(); ++j) {
      if (j > 0) out += ", ";
      out += answers[i][j];
    }
  }
  return out;
}

// Does nothing for a harness without session export. A failed export is only logged, and the
// artifact set earlier, if there is one, stays in place.
void Server::exportArtifact(const base::Context& ctx, const SessionRef& ref) {
  if (!adapter_.Capabilities().SupportsSessionExport) return;
  auto exported = adapter_.ExportSession(ctx, ref);
  if (!exported.ok()) {
    log("run-proxy: session export failed: " + exported.error().text());
    return;
  }
  // lastSeq is read after the export has returned, so it also counts events recorded while the
  // export ran.
  recorder_.setArtifact(checkpoint::makeNativeArtifact(*exported, cfg_.WrapperVersion, recorder_.lastSeq()));
}

// Asks git for the project's current commit. No project path, a command that could not be run and
// a failing git all give "", so the completion goes out without a commit rather than not at all.
std::string Server::attestHeadCommit(const base::Context&) {
  if (cfg_.ProjectPath.empty()) return "";
  base::SpawnOptions options;
  options.argv = {"git", "rev-parse", "HEAD"};
  options.cwd = cfg_.ProjectPath;
  auto result =
      base::run(base::Context::withTimeout(base::Context::background(), std::chrono::seconds(5)), options);
  if (!result.ok()) {
    log("run-proxy: attestation rev-parse HEAD failed: " + result.error().text());
    return "";
  }
  if (!result->success()) {
    log("run-proxy: attestation rev-parse HEAD failed: " + result->describe());
    return "";
  }
  // git ends the hash with a newline, which must not get into the record.
  return std::string(base::trimSpace(result->out));
}

// Gathers the final record from the recorder, the server's state and the outcome, sends it once
// from here, and falls back to the spool file when sending fails. It works on background contexts,
// so the end of the run's own context does not stop the delivery.
void Server::deliverCompletion(const base::Context&, const RunOutcome& outcome) {
  checkpoint::CompletionRequest request;
  base::Timestamp startedAt;
  // The events as recorded, byte for byte: the completion and the checkpoints carry the
  // same text, and the hash is taken over it.
  request.EventTexts = recorder_.transcriptTexts();
  request.TokensConsumed = recorder_.tokensConsumed();
  request.IterationsConsumed = recorder_.iterationsConsumed();
  request.Artifacts = recorder_.completionArtifacts();
  {
    // The lock covers just these two copies; hashing, the git call and the network send that
    // follow would otherwise hold up other users of mu_ for seconds.
    std::lock_guard lock(mu_);
    startedAt = startedAt_;
    request.HarnessSessionID = sessionID_;
  }
  // Needs EventTexts filled above, since the hash covers exactly the texts that are sent.
  request.TranscriptHash = checkpoint::TranscriptHashOfTexts(request.EventTexts);
  request.StartedAt = wholeSecondsLocal(startedAt);
  request.EndedAt = wholeSecondsLocal(base::Timestamp::nowUTC());
  request.HeadCommit = attestHeadCommit(base::Context::background());
  request.TerminalState = outcome.terminalState;
  request.FinalAssistantMessage = outcome.finalText;
  // The terminal record and the error are optional in the outcome; when absent, their request
  // fields keep their defaults.
  if (outcome.record) request.LastTerminalRecord = *outcome.record;
  if (outcome.error) request.ErrorDetails = boost::json::object{{"message", outcome.error->text()}};
  request.Generation = cfg_.Generation;
  // Filled here rather than by the client, so the spooled body is the one that was sent.
  request.DeliveryID = checkpoint::newUUIDv4();
  request.WrapperVersion = cfg_.WrapperVersion;
  auto sent = checkpoint_.SendCompletion(
      base::Context::withTimeout(base::Context::background(), options_.completionBound), request);
  if (sent.ok()) {
    // Published only once the completion was accepted; the failure path below returns without it.
    broadcaster_.PublishDone();
    return;
  }
  log("run-proxy: completion delivery failed: " + sent.error().text());
  auto body = checkpoint::encodeCompletion(request);
  // Encoding can fail as well, and then there is no body to spool.
  if (body.ok()) spoolCompletion(*body);
}

// Writes the encoded completion to a file of its own for this run. Each failing step logs its
// reason and returns false.
bool Server::spoolCompletion(const std::string& body) {
  std::string dir = options_.spoolDir;
  // A configured spoolDir wins; without one the file goes into the runs folder under the runtime
  // root.
  if (dir.empty()) {
    auto root = runtimepath::Root();
    if (!root.ok()) {
      log("run-proxy: completion spool failed: " + root.error().text());
      return false;
    }
    dir = *root + "/runs";
  }
  // Folder and file are open to their owner alone (0700 and 0600), because the body holds the
  // whole transcript.
  if (auto made = base::ensureDir(dir, 0700); !made.ok()) {
    log("run-proxy: completion spool failed: " + made.error().text());
    return false;
  }
  // The name depends only on the run ID, so spooling the same run again goes to the same path.
  const std::string path = dir + "/" + base::escapeFileName(cfg_.RunID) + "-completion.json";
  if (auto written = base::writeFileAtomic(path, body, 0600); !written.ok()) {
    log("run-proxy: completion spool failed: " + written.error().text());
    return false;
  }
  log("run-proxy: completion spooled to " + path);
  return true;
}

// Synthetic and removed text parts are never the answer; the adapter's tracker knows them.
std::string latestAssistantMessage(const std::vector<NormalizedEvent>& events) {
  return harnessruntime::latestAssistantText(events);
}

// Copies known fields, each only if it has the expected type: {"reason": "stop", "tokens": 5,
// "messageID": ""} with rawType "x" yields just rawType and reason. Without a payload the record
// holds rawType alone.
boost::json::object buildTerminalRecord(const boost::json::object* payload, const std::string& rawType) {
  boost::json::object record;
  record["rawType"] = rawType;
  if (payload == nullptr) return record;
  if (const auto* v = payload->if_contains("reason"); v != nullptr && v->is_string()) record["reason"] = *v;
  if (const auto* v = payload->if_contains("tokens"); v != nullptr && v->is_object()) record["tokens"] = *v;
  for (const char* key : {"messageID", "sessionID", "snapshot"}) {
    std::string s = stringMember(payload, key);
    if (!s.empty()) record[key] = s;
  }
  return record;
}

}  // namespace travik::runproxy::server
