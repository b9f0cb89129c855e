/*
 * Takes commands posted over HTTP, holds the unfinished ones in arrival order and reports each
 * status change to the run loop. A POST is decoded, given defaults, checked and only then looked
 * up and stored under the mutex. Two containers share the state: pending_ has the full records
 * still to be handled, while seen_ remembers every accepted id, so a retry is answered instead of
 * queued twice. Each status change is written to changes_ under the lock that made it, and the
 * wake-up callback runs after the lock is released. Next only looks; a command leaves pending_
 * when it is marked, cancelled or removed.
 */
#include "runproxy/replies/queue.h"

#include "base/json_reader.h"
#include "base/strings.h"
#include "runproxy/sse/cors.h"

namespace travik::runproxy::replies {
namespace {

// The headers are set before writeHeader, which sends them with the status. The message gets a
// line feed, and nosniff keeps a browser from reading the text as another type.
void plainError(base::http::ResponseWriter& w, int status, std::string_view message) {
  w.headers().set("Content-Type", "text/plain; charset=utf-8");
  w.headers().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  (void)w.write(std::string(message) + "\n");
}

// {"accepted":true,"item":...[,"queue":[...]]} and a line feed, status 200.
void writeAnswer(base::http::ResponseWriter& w, const QueueItem& item, const std::vector<QueueItem>* queue) {
  base::json::Writer json;
  json.beginObject();
  json.key("accepted");
  json.boolean(true);
  json.key("item");
  writeJSON(json, item);
  // A null queue leaves the member out, as for a repeated command; an empty queue is still
  // written, as an empty array.
  if (queue != nullptr) {
    json.key("queue");
    json.beginArray();
    for (const QueueItem& q : *queue) writeJSON(json, q);
    json.endArray();
  }
  json.endObject();
  std::string body = json.take();
  body += '\n';
  w.headers().set("Content-Type", "application/json");
  w.writeHeader(200);
  (void)w.write(body);
}

void writeQueue(base::http::ResponseWriter& w, const std::vector<QueueItem>& queue) {
  base::json::Writer json;
  json.beginObject();
  json.key("queue");
  json.beginArray();
  for (const QueueItem& q : queue) writeJSON(json, q);
  json.endArray();
  json.endObject();
  std::string body = json.take();
  body += '\n';
  w.headers().set("Content-Type", "application/json");
  w.writeHeader(200);
  (void)w.write(body);
}

// A missing or null member leaves out empty. Nulls further in keep their place: [["a",null],null]
// becomes one row of "a" and an empty string, then an empty row, which validateCommandPayload
// refuses in a question_reply.
base::Status readAnswers(const base::json::ObjectReader& r, std::vector<std::vector<std::string>>& out) {
  const boost::json::value* v = r.find("answers");
  if (v == nullptr || v->is_null()) return base::okStatus();
  const base::Error mismatch("json: cannot unmarshal " + std::string(base::json::typeWord(*v)) +
                             " into field QueueItem.answers of type [][]string");
  if (!v->is_array()) return mismatch;
  for (const boost::json::value& row : v->get_array()) {
    std::vector<std::string>& entries = out.emplace_back();
    if (row.is_null()) continue;
    if (!row.is_array()) return mismatch;
    for (const boost::json::value& entry : row.get_array()) {
      if (entry.is_null()) {
        entries.emplace_back();
      } else if (entry.is_string()) {
        entries.emplace_back(entry.get_string());
      } else {
        return mismatch;
      }
    }
  }
  return base::okStatus();
}

// Both "queued" and "accepted" count as open, so Remove can still cancel a command in either
// state.
bool isFinal(const std::string& status) {
  return status == kDelivered || status == kCancelled || status == kFailed;
}

}  // namespace

void writeJSON(base::json::Writer& w, const QueueItem& item) {
  auto optional = [&w](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    w.key(key);
    w.string(value);
  };
  w.beginObject();
  w.key("commandId");
  w.string(item.CommandID);
  optional("type", item.Type);
  optional("text", item.Text);
  optional("choiceKey", item.ChoiceKey);
  optional("mode", item.Mode);
  w.key("status");
  w.string(item.Status);
  optional("error", item.Error);
  optional("questionId", item.QuestionID);
  if (!item.Answers.empty()) {
    w.key("answers");
    w.beginArray();
    for (const auto& row : item.Answers) {
      w.beginArray();
      for (const auto& entry : row) w.string(entry);
      w.endArray();
    }
    w.endArray();
  }
  w.endObject();
}

base::Result<QueueItem> decodeQueueItem(std::string_view body) {
  TRAVIK_TRY_ASSIGN(boost::json::value v, base::json::parseFirst(body));
  TRAVIK_TRY_ASSIGN(base::json::ObjectReader r, base::json::ObjectReader::from(v, "QueueItem"));
  QueueItem item;
  TRAVIK_TRY(r.string("commandId", item.CommandID));
  TRAVIK_TRY(r.string("type", item.Type));
  TRAVIK_TRY(r.string("text", item.Text));
  TRAVIK_TRY(r.string("choiceKey", item.ChoiceKey));
  TRAVIK_TRY(r.string("mode", item.Mode));
  TRAVIK_TRY(r.string("status", item.Status));
  TRAVIK_TRY(r.string("error", item.Error));
  TRAVIK_TRY(r.string("questionId", item.QuestionID));
  TRAVIK_TRY(readAnswers(r, item.Answers));
  return item;
}

// The type is looked at before the mode, so a question_reply needs its question id and answers
// even in mode "end". The limits are inclusive: 64 rows pass, 65 are refused.
std::optional<std::string> validateCommandPayload(const QueueItem& item) {
  if (item.Type == "question_reply") {
    if (base::trimSpace(item.QuestionID).empty()) return "questionId is required for question_reply";
    if (item.Answers.empty()) return "answers matrix is required for question_reply";
    if (item.Answers.size() > kMaxAnswerRows) {
      return "answers matrix exceeds " + std::to_string(kMaxAnswerRows) + " questions";
    }
    for (std::size_t i = 0; i < item.Answers.size(); ++i) {
      const auto& row = item.Answers[i];
      const std::string at = "answers[" + std::to_string(i) + "]";
      if (row.empty()) return at + " is empty";
      if (row.size() > kMaxAnswerEntries)
        return at + " exceeds " + std::to_string(kMaxAnswerEntries) + " entries";
      for (std::size_t j = 0; j < row.size(); ++j) {
        // size() counts bytes, so text outside ASCII reaches the limit with fewer than 4096
        // characters.
        if (row[j].size() > kMaxAnswerBytes) {
          return at + "[" + std::to_string(j) + "] exceeds " + std::to_string(kMaxAnswerBytes) + " bytes";
        }
      }
    }
    return std::nullopt;
  }
  if (item.Mode == "end") return std::nullopt;
  // Text of nothing but white space counts as missing, while the choice key is only tested for
  // being empty.
  if (base::trimSpace(item.Text).empty() && item.ChoiceKey.empty()) return "text or choiceKey is required";
  return std::nullopt;
}

CommandQueue::CommandQueue(std::string allowedOrigin) : allowedOrigin_(std::move(allowedOrigin)) {}

std::shared_ptr<CommandQueue> NewCommandQueue(std::string allowedOrigin) {
  return std::make_shared<CommandQueue>(std::move(allowedOrigin));
}

void CommandQueue::setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

// The caller holds mu_ and has the new status in item already. Appending under the same lock as
// the status change is what makes the order of changes_ the order of the changes themselves.
void CommandQueue::changedLocked(const QueueItem& item, bool byRequest) {
  changes_.push_back(StatusChange{item, byRequest});
}

// Must be called without mu_: the mutex is not recursive, so a callback that calls TakeChanges or
// Next on this thread would otherwise deadlock.
void CommandQueue::changed() {
  if (onChange_) onChange_();
}

std::vector<StatusChange> CommandQueue::TakeChanges() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<StatusChange> out;
  // The swap empties changes_ in the same step, so each change is handed out once and none added
  // meanwhile is lost.
  out.swap(changes_);
  return out;
}

// pending_ is searched first because its copy still has the texts and answers; the one in seen_
// lacks them. The caller holds mu_.
std::optional<QueueItem> CommandQueue::recordLocked(const std::string& commandID) const {
  for (const QueueItem& q : pending_) {
    if (q.CommandID == commandID) return q;
  }
  auto it = seen_.find(commandID);
  if (it == seen_.end()) return std::nullopt;
  return it->second;
}

// With a queued A, an interrupt B and an end C pending, this returns C, then B once C is finished,
// then A, but only when idle. Until a command is finished, repeated calls return the same one
// unless a higher priority arrives.
std::optional<QueueItem> CommandQueue::Next(bool idle) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const QueueItem& q : pending_) {
    if (q.Mode == "end") return q;
  }
  for (const QueueItem& q : pending_) {
    if (q.Mode == "interrupt") return q;
  }
  if (idle && !pending_.empty()) return pending_.front();
  return std::nullopt;
}

std::optional<QueueItem> CommandQueue::finish(const std::string& commandID, const char* status,
                                              const std::string& error) {
  std::optional<QueueItem> out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = seen_.find(commandID);
    // An unknown id changes nothing and wakes nobody.
    if (it == seen_.end()) return std::nullopt;
    // Copied before the erase below, so the reported record still has its texts if the command was
    // pending. The dereference holds because the id was just found in seen_.
    QueueItem record = *recordLocked(commandID);
    record.Status = status;
    if (!error.empty()) record.Error = error;
    // Once the command has left pending_, recordLocked answers from seen_, so the outcome has to
    // be stored there too.
    it->second.Status = record.Status;
    it->second.Error = record.Error;
    for (auto p = pending_.begin(); p != pending_.end(); ++p) {
      if (p->CommandID == commandID) {
        pending_.erase(p);
        // The erase invalidates p, so the loop must end here; an id is pending at most once, as
        // ServeHTTP does not queue a known one again.
        break;
      }
    }
    changedLocked(record, false);
    out = std::move(record);
  }
  changed();
  return out;
}

std::optional<QueueItem> CommandQueue::MarkDelivered(const std::string& commandID) {
  return finish(commandID, kDelivered, "");
}
std::optional<QueueItem> CommandQueue::MarkFailed(const std::string& commandID) {
  return finish(commandID, kFailed, "");
}
std::optional<QueueItem> CommandQueue::MarkFailedWithError(const std::string& commandID,
                                                           const std::string& message) {
  return finish(commandID, kFailed, message);
}

std::vector<QueueItem> CommandQueue::CancelAll() {
  std::vector<QueueItem> out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Iterates over copies, so pending_ stays unchanged until it is cleared as a whole.
    for (QueueItem q : pending_) {
      q.Status = kCancelled;
      seen_[q.CommandID].Status = kCancelled;
      changedLocked(q, false);
      out.push_back(std::move(q));
    }
    pending_.clear();
  }
  // One wake-up covers the whole batch; with nothing pending there is none.
  if (!out.empty()) changed();
  return out;
}

void CommandQueue::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  // Commands already pending stay there; only the POST path looks at this flag.
  closed_ = true;
}

std::optional<QueueItem> CommandQueue::SnapshotEntry(const std::string& commandID) {
  std::lock_guard<std::mutex> lock(mu_);
  return recordLocked(commandID);
}

std::vector<QueueItem> CommandQueue::snapshotLocked() const {
  return std::vector<QueueItem>(pending_.begin(), pending_.end());
}

void CommandQueue::ServeHTTP(base::http::ServerRequest& req, base::http::ResponseWriter& w) {
  sse::setCORSHeaders(w.headers(), req.headers, allowedOrigin_);
  if (req.method == "GET") {
    std::vector<QueueItem> queue;
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue = snapshotLocked();
    }
    return writeQueue(w, queue);
  }
  if (req.method == "OPTIONS") {
    w.headers().set("Access-Control-Allow-Methods", "POST, DELETE, OPTIONS");
    w.headers().set("Access-Control-Allow-Headers", "Content-Type, Idempotency-Key");
    w.writeHeader(204);
    return;
  }
  if (req.method != "POST") return plainError(w, 405, "method not allowed");

  // Checked before parsing, so an oversized body is never decoded; exactly 65536 bytes still pass.
  if (req.body.size() > kMaxCommandBody) return plainError(w, 400, "commandId is required");
  auto decoded = decodeQueueItem(req.body);
  if (!decoded.ok() || decoded->CommandID.empty()) return plainError(w, 400, "commandId is required");
  QueueItem item = std::move(*decoded);
  // A body with just a commandId and a text thus becomes a queued prompt.
  if (item.Type.empty()) item.Type = "prompt";
  if (item.Mode.empty()) item.Mode = kQueued;
  if (item.Mode != "queued" && item.Mode != "interrupt" && item.Mode != "end") {
    return plainError(w, 400, "invalid mode");
  }
  if (auto message = validateCommandPayload(item)) return plainError(w, 400, *message);

  if (item.CommandID.size() > kMaxCommandIDBytes) {
    return plainError(w, 400, "commandId exceeds " + std::to_string(kMaxCommandIDBytes) + " bytes");
  }

  std::unique_lock<std::mutex> lock(mu_);
  // This comes before the closed and full checks, so a client that retries gets its stored record
  // even after Close or with a full queue. The retry's own content is not compared with the first.
  if (seen_.count(item.CommandID) != 0) {
    QueueItem stored = *recordLocked(item.CommandID);
    lock.unlock();
    return writeAnswer(w, stored, nullptr);
  }
  if (closed_) {
    lock.unlock();
    return plainError(w, 409, "the run has ended");
  }
  // Nothing has been stored yet, so a refused id stays unknown and can be sent again once there is
  // room.
  if (pending_.size() >= kMaxPendingCommands) {
    lock.unlock();
    return plainError(w, 400,
                      "too many pending commands (at most " + std::to_string(kMaxPendingCommands) + ")");
  }
  // Overwrites any status the client sent: mode "queued" starts as "queued", "interrupt" and "end"
  // start as "accepted".
  item.Status = item.Mode == kQueued ? kQueued : kAccepted;
  // The fields go by position, so a change to the order in QueueItem must be repeated here. Text,
  // choice key, question id and answers stay empty, as this entry outlives the pending one.
  seen_[item.CommandID] = QueueItem{item.CommandID, item.Type, "", "", item.Mode, item.Status, "", "", {}};
  pending_.push_back(item);
  changedLocked(item, true);
  // Taken under the lock that added the command, so the answer's queue includes it; the response
  // is written after unlocking, so a slow client does not block the queue.
  std::vector<QueueItem> queue = snapshotLocked();
  lock.unlock();
  changed();
  writeAnswer(w, item, &queue);
}

void CommandQueue::Remove(base::http::ServerRequest& req, base::http::ResponseWriter& w) {
  sse::setCORSHeaders(w.headers(), req.headers, allowedOrigin_);
  if (req.method != "POST") return plainError(w, 405, "method not allowed");
  // The same bound as /command: a page or process on this machine must not make the
  // run proxy hold an arbitrarily large body.
  if (req.body.size() > kMaxCommandBody) return plainError(w, 400, "commandId is required");
  std::string commandID;
  {
    auto v = base::json::parseFirst(req.body);
    if (!v.ok()) return plainError(w, 400, "commandId is required");
    auto r = base::json::ObjectReader::from(*v, "removeRequest");
    // The order matters: r is used only after it is known to be ok.
    if (!r.ok() || !r->string("commandId", commandID).ok() || commandID.empty()) {
      return plainError(w, 400, "commandId is required");
    }
  }
  std::unique_lock<std::mutex> lock(mu_);
  auto it = seen_.find(commandID);
  if (it == seen_.end()) {
    lock.unlock();
    return plainError(w, 404, "404 page not found");
  }
  QueueItem item = *recordLocked(commandID);
  // Removing a finished command still answers 200 with its stored record, but records no change
  // and wakes nobody, so a repeated request does no harm.
  const bool cancel = !isFinal(item.Status);
  if (cancel) {
    item.Status = kCancelled;
    it->second.Status = kCancelled;
    for (auto p = pending_.begin(); p != pending_.end(); ++p) {
      if (p->CommandID == commandID) {
        pending_.erase(p);
        break;
      }
    }
    changedLocked(item, true);
  }
  std::vector<QueueItem> queue = snapshotLocked();
  lock.unlock();
  if (cancel) changed();
  writeAnswer(w, item, &queue);
}

}  // namespace travik::runproxy::replies
