// CommandQueue: the commands a user sends from the browser during an interactive run
// (prompts, interrupts, question replies, end), accepted over HTTP at /command, withdrawn
// at /command/remove, de-duplicated by the client's commandId and handed to the run loop
// by priority. Every accepted command stays in `seen` with its latest status for the
// life of the process.
//
// Threads: the HTTP handlers run on the server's worker threads, the run-loop
// operations (Next, the Mark* forms, CancelAll, SnapshotEntry) on the loop's thread;
// all take mu_ for their whole duration, and nothing waits while holding it. The loop
// learns of changes through one wake-up (setOnChange) and takes them, in order, with
// TakeChanges.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "base/net/http_server.h"

namespace travik::runproxy::replies {

// Statuses; "delivered", "failed" and "cancelled" are final.
inline constexpr const char* kQueued = "queued";
inline constexpr const char* kAccepted = "accepted";
inline constexpr const char* kDelivered = "delivered";
inline constexpr const char* kFailed = "failed";
inline constexpr const char* kCancelled = "cancelled";

// Both the stored record and its JSON form: members in this order, the optional ones
// (all but commandId and status) left out when empty.
struct QueueItem {
  std::string CommandID;
  std::string Type;  // "prompt" or "question_reply" (others are handled as prompts)
  std::string Text;
  std::string ChoiceKey;
  std::string Mode;  // "queued", "interrupt" or "end"
  std::string Status;
  std::string Error;
  std::string QuestionID;
  std::vector<std::vector<std::string>> Answers;
};

void writeJSON(base::json::Writer& w, const QueueItem& item);
// Reads a request body leniently; fails on a value that is not an object (or null) or a
// member of the wrong type.
base::Result<QueueItem> decodeQueueItem(std::string_view body);

// The payload checks of a new command; the message of the first failure, or nothing.
std::optional<std::string> validateCommandPayload(const QueueItem& item);

inline constexpr std::size_t kMaxCommandBody = 65536;
inline constexpr std::size_t kMaxAnswerRows = 64;
inline constexpr std::size_t kMaxAnswerEntries = 64;
inline constexpr std::size_t kMaxAnswerBytes = 4096;

// Bounds of the queue: a longer commandId, or a new command while this many are
// pending, is refused (400) and leaves no trace.
inline constexpr std::size_t kMaxCommandIDBytes = 256;
inline constexpr std::size_t kMaxPendingCommands = 1000;

// One change of a command's status, as the queue made it: the record with its new status,
// and whether a request made it (new, removed) rather than the run loop.
struct StatusChange {
  QueueItem item;
  bool byRequest = false;
};

class CommandQueue {
 public:
  explicit CommandQueue(std::string allowedOrigin);

  // The run loop's wake-up: called after every change of the queue (a new command, a
  // status change), from the thread that made it, without the queue's lock held. Set it
  // before the endpoints serve.
  void setOnChange(std::function<void()> onChange);
  // Every status change since the last call, in the order the queue made them (new
  // commands included), so that the loop records them in that order: a final status is
  // never followed by an earlier one.
  std::vector<StatusChange> TakeChanges();

  // The command to handle next, left in pending: the first "end", else the first
  // "interrupt", else (only when idle) the first pending command.
  std::optional<QueueItem> Next(bool idle);
  std::optional<QueueItem> MarkDelivered(const std::string& commandID);
  std::optional<QueueItem> MarkFailed(const std::string& commandID);
  std::optional<QueueItem> MarkFailedWithError(const std::string& commandID, const std::string& message);
  // Cancels everything pending; the cancelled records in arrival order.
  std::vector<QueueItem> CancelAll();
  std::optional<QueueItem> SnapshotEntry(const std::string& commandID);
  // The run is over: a new command is refused from now on (409 "the run has ended");
  // a repeated one still gets its stored record.
  void Close();

  // /command (GET, POST, OPTIONS) and /command/remove (POST): blocking handlers.
  void ServeHTTP(base::http::ServerRequest& req, base::http::ResponseWriter& w);
  void Remove(base::http::ServerRequest& req, base::http::ResponseWriter& w);

 private:
  std::optional<QueueItem> finish(const std::string& commandID, const char* status, const std::string& error);
  std::vector<QueueItem> snapshotLocked() const;
  // The stored record of a command (its full record while pending), or nothing.
  std::optional<QueueItem> recordLocked(const std::string& commandID) const;
  void changedLocked(const QueueItem& item, bool byRequest);
  void changed();

  const std::string allowedOrigin_;
  std::function<void()> onChange_;

  std::mutex mu_;
  // Every command ever accepted, by id: once it is no longer pending, only what its
  // answer shows besides the texts (type, mode, status, error).
  std::map<std::string, QueueItem> seen_;  // guarded by mu_
  std::deque<QueueItem> pending_;          // guarded by mu_, arrival order, full records
  std::vector<StatusChange> changes_;      // guarded by mu_
  bool closed_ = false;                    // guarded by mu_
};

std::shared_ptr<CommandQueue> NewCommandQueue(std::string allowedOrigin);

}  // namespace travik::runproxy::replies
