/*
 * Joins a run's folder, its journal and its file of checkpoint lines into one object that the run
 * writes through. Around each checkpoint, beforeCheckpoint() records the delivery and
 * checkpointAccepted() adds a second line to the same file. At the end keepCompletion() stores the
 * body, and completionAccepted() deletes the folder with everything in it.
 */
#include "runproxy/journal/record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace travik::runproxy::journal {

std::unique_ptr<RunRecord> RunRecord::start(const std::string& runsDir, const RunMeta& meta,
                                            JournalOptions options, LogFunc log) {
  auto warn = [&](const base::Error& e) {
    if (log) log("warning: run-proxy: the run keeps no journal: " + e.text());
    return nullptr;
  };
  auto folder = RunFolder::create(runsDir, meta);
  if (!folder.ok()) return warn(folder.error());
  auto journal = Journal::open(folder->journalPath(), options, log);
  if (!journal.ok()) return warn(journal.error());
  const std::string intentsPath = folder->checkpointsPath();
  base::UniqueFd intents(
      ::open(intentsPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!intents) return warn(base::osError("open", intentsPath, errno));
  // log is moved only here, because warn() uses it by reference up to the last check.
  return std::unique_ptr<RunRecord>(
      new RunRecord(std::move(*folder), std::move(*journal), std::move(intents), std::move(log)));
}

RunRecord::RunRecord(RunFolder folder, std::shared_ptr<Journal> journal, base::UniqueFd intents, LogFunc log)
    : folder_(std::move(folder)),
      journal_(std::move(journal)),
      intents_(std::move(intents)),
      log_(std::move(log)) {}

// Members are destroyed in reverse order, so folder_, which holds the lock, goes last.
RunRecord::~RunRecord() = default;

void RunRecord::writeIntent(const CheckpointIntent& intent) {
  // The first failure stops later writes, so a line cut short stays last in the file, where
  // readIntents() drops it.
  if (intentsFailed_.load()) return;
  // Written, not synced: a killed process loses none of it, and a lost line costs only a
  // repeated checkpoint under a new deliveryId.
  if (auto written = base::writeAll(intents_.get(), encodeIntent(intent), folder_.checkpointsPath());
      !written.ok() && !intentsFailed_.exchange(true) && log_) {
    log_("run-proxy: checkpoint record failed: " + written.error().text());
  }
}

void RunRecord::beforeCheckpoint(const CheckpointIntent& intent, bool syncJournal) {
  // The journal comes first, so that the recorded delivery names events already on disk. If the
  // sync fails, the delivery is recorded all the same.
  if (syncJournal) (void)journal_->syncThrough(intent.LastSeq);  // a failure is the journal's to log
  writeIntent(intent);
}

void RunRecord::checkpointAccepted(int64_t lastSeq) {
  CheckpointIntent accepted;
  accepted.Accepted = true;
  accepted.LastSeq = lastSeq;
  writeIntent(accepted);
}

bool RunRecord::keepCompletion(const std::string& body) {
  // Keeps the folder from being removed while the body is being written into it. A failed sync
  // does not stop the body from being kept.
  std::lock_guard lock(completionMu_);
  (void)journal_->sync();
  if (auto written = base::writeFileAtomic(folder_.completionPath(), body, 0600); !written.ok()) {
    if (log_) log_("run-proxy: completion spool failed: " + written.error().text());
    return false;
  }
  return true;
}

void RunRecord::completionAccepted() {
  std::lock_guard lock(completionMu_);
  if (auto removed = folder_.remove(); !removed.ok() && log_)
    log_("run-proxy: run folder removal failed: " + removed.error().text());
}

sse::ReplayOpener RunRecord::replayOpener() const {
  // The opener holds a share of the journal and not this record, so it may outlive the record.
  std::shared_ptr<const Journal> journal = journal_;
  return [journal] { return Journal::openReader(journal); };
}

}  // namespace travik::runproxy::journal
