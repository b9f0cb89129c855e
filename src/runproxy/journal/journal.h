// Journal: the append-only event journal of one run (events.jsonl in its RunFolder). Each
// recorded event is one line, the event's compact JSON exactly as it is hashed and sent.
//
// Group commit: append() writes each line at once (so a killed process loses nothing the
// kernel has), and the data is made durable (fdatasync) by sync(), which the run calls
// before each checkpoint and before the completion, and by the journal's own committer
// thread every commitInterval while appended lines are not yet durable.
//
// A failed write or sync (disk full, permissions) is reported once through the log
// callback with its cause; from then on the journal takes nothing more and the run goes
// on from memory. A journal that would pass maxBytes takes nothing more either and says
// so through full().
//
// Threads: append() from one thread at a time (the run loop); sync(), the getters and
// readers from any thread. mu_ guards the file's write position and the seek index; the
// committer's fdatasync runs outside it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "runproxy/sse/replay.h"

namespace travik::runproxy::journal {

struct JournalOptions {
  std::chrono::milliseconds commitInterval{250};
  uint64_t maxBytes = uint64_t{1} << 30;
};

using LogFunc = std::function<void(const std::string& line)>;

class Journal {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens `path` for appending (created 0600 when missing).
  static base::Result<std::shared_ptr<Journal>> open(const std::string& path, JournalOptions options,
                                                     LogFunc log);
  ~Journal();  // stops the committer; appended lines stay in the kernel's hands
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  enum class Append { ok, failed, full };
  // Appends one event (its compact JSON, no line feed) as one line. Seqs must rise.
  Append append(int64_t seq, std::string_view json);
  // Makes every appended line durable; ok at once when nothing is waiting.
  base::Status sync();
  // Makes the lines through `seq` durable at the journal's pace: at once when a commit is
  // due, else by waiting (at most commitInterval) for the committer's next one. Callers
  // that sync often (before each checkpoint) keep the fdatasyncs at one per interval.
  base::Status syncThrough(int64_t seq);
  // Whether commitInterval has passed since the last sync (a caller that syncs per
  // checkpoint holds frequent checkpoints to the journal's pace with it).
  bool commitDue() const;
  Clock::time_point lastSync() const;

  // The first failure, once there was one.
  std::optional<base::Error> failure() const;
  bool full() const { return full_.load(); }
  uint64_t bytes() const { return written_.load(); }
  int64_t lastSeq() const { return lastSeq_.load(); }
  // The seq of the last line that is durable (0: none yet).
  int64_t durableSeq() const { return durableSeq_.load(); }
  int64_t syncCount() const { return syncs_.load(); }
  const std::string& path() const { return path_; }

  // A reader of the journal's frames for one replay; it keeps the journal alive and
  // reads the file through a descriptor of its own, only up to what append() had written.
  static std::unique_ptr<sse::ReplayReader> openReader(std::shared_ptr<const Journal> journal);

 private:
  Journal(std::string path, base::UniqueFd fd, uint64_t size, JournalOptions options, LogFunc log);
  void fail(const base::Error& error);
  base::Status commitLocked();  // holds syncMu_
  void committerLoop();
  // The offset of the line holding `seq`'s nearest indexed predecessor, and its seq.
  std::pair<uint64_t, int64_t> seekPoint(int64_t seq) const;

  const std::string path_;
  const base::UniqueFd fd_;
  const JournalOptions options_;
  const LogFunc log_;

  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> synced_{0};
  std::atomic<int64_t> lastSeq_{0};
  std::atomic<int64_t> durableSeq_{0};
  std::atomic<int64_t> syncs_{0};
  std::atomic<bool> full_{false};
  std::atomic<bool> failed_{false};

  mutable std::mutex mu_;
  std::string line_;                                 // guarded by mu_: append's buffer
  std::vector<std::pair<int64_t, uint64_t>> index_;  // guarded by mu_: (seq, offset) every 256 lines
  int64_t linesSinceIndex_ = 0;                      // guarded by mu_
  std::optional<base::Error> failure_;               // guarded by mu_
  Clock::time_point lastSync_{};                     // guarded by mu_ (epoch: never)
  bool stopping_ = false;                            // guarded by mu_
  std::condition_variable wake_;                     // with mu_: lines to commit, or stopping
  std::condition_variable durable_;                  // with mu_: durableSeq_ moved, or the journal failed
  std::mutex syncMu_;                                // one fdatasync at a time, never taken under mu_
  std::thread committer_;

  friend class JournalReader;
};

// Calls `line` for each complete line of the journal file at `path`, in order, reading
// it in pieces of about 64 KiB; a last line without its line feed (cut short by a crash)
// is left out. Stops early when `line` returns false.
base::Status forEachLine(const std::string& path, const std::function<bool(std::string_view)>& line);

// The seq of an event's compact JSON line ({"seq":N,...}), or 0 when it has none.
int64_t seqOfLine(std::string_view line);

}  // namespace travik::runproxy::journal
