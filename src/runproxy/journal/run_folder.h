// RunFolder: the folder of one run under the runtime tree, runs/<run id as a file name>/
// (0700), which holds what the run must not lose until the platform has its completion:
//
//   lock              held with flock(LOCK_EX) for as long as the owner lives
//   run.json          RunMeta: who the run was (written once, at creation)
//   events.jsonl      the event journal (journal.h), one compact JSON event per line
//   checkpoints.jsonl one line per checkpoint before it is sent, one per acceptance
//   completion.json   the completion body, written before its first attempt
//
// A folder whose lock cannot be taken belongs to a live process and is left alone. The
// sandbox token is never written here; whoever delivers a folder brings its own.
//
// One owner per RunFolder, used by one thread at a time; distinct folders are
// independent. The lock is released when the owner is destroyed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace travik::runproxy::journal {

struct RunMeta {
  std::string RunID;
  std::string WrapperVersion;
  int64_t Generation = 0;
  std::string StartedAt;  // RFC 3339, whole seconds, local offset
};

// The error of a folder whose lock another process holds.
class FolderInUse final : public base::ErrorNode {
 public:
  explicit FolderInUse(std::string path) : path_(std::move(path)) {}
  std::string text() const override { return "run folder " + path_ + " is in use by a running run-proxy"; }

 private:
  std::string path_;
};

// One line of checkpoints.jsonl.
struct CheckpointIntent {
  std::string DeliveryID;  // empty for an acceptance line
  int64_t BatchSeq = 0;
  int64_t LastSeq = 0;  // the highest seq the checkpoint carries (or carried)
  int64_t TokensConsumed = 0;
  int64_t IterationsConsumed = 0;
  bool Accepted = false;
};

class RunFolder {
 public:
  // Creates <runsDir>/<escaped run id>/ and takes its lock. A folder of the same run id
  // that an earlier process left behind is first renamed aside (to be delivered like any
  // other left-behind run); one whose owner still runs is an error (FolderInUse).
  static base::Result<RunFolder> create(const std::string& runsDir, const RunMeta& meta);
  // Takes the lock of an existing folder without waiting (FolderInUse when held).
  static base::Result<RunFolder> claim(const std::string& path);

  RunFolder(RunFolder&&) noexcept = default;
  RunFolder& operator=(RunFolder&&) noexcept = default;

  const std::string& path() const { return path_; }
  std::string journalPath() const { return path_ + "/events.jsonl"; }
  std::string checkpointsPath() const { return path_ + "/checkpoints.jsonl"; }
  std::string completionPath() const { return path_ + "/completion.json"; }
  std::string metaPath() const { return path_ + "/run.json"; }

  base::Result<RunMeta> readMeta() const;
  // Every complete line of checkpoints.jsonl, oldest first (none when it is missing).
  base::Result<std::vector<CheckpointIntent>> readIntents() const;
  // Removes the folder and all it holds; the lock goes with it.
  base::Status remove();

 private:
  RunFolder(std::string path, base::UniqueFd lock) : path_(std::move(path)), lock_(std::move(lock)) {}
  std::string path_;
  base::UniqueFd lock_;
};

std::string encodeIntent(const CheckpointIntent& intent);

// The folders under runsDir (full paths, sorted), and the total bytes of the files in
// them; a missing runsDir holds none.
struct RunsUsage {
  std::vector<std::string> folders;
  uint64_t bytes = 0;
};
RunsUsage scanRuns(const std::string& runsDir);

}  // namespace travik::runproxy::journal
