// RunRecord: what one live run keeps on disk until the platform has its completion: the
// run's folder (its lock held), the event journal, one line per checkpoint before it is
// sent and one per acceptance, and the completion body before its first attempt. The run
// server holds one; every failure here is logged once and the run goes on from memory.
//
// Threads: append and the checkpoint calls from the run loop; the completion calls from
// the thread that ends the run; replayOpener's readers from the broadcaster's thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "runproxy/journal/journal.h"
#include "runproxy/journal/run_folder.h"
#include "runproxy/sse/replay.h"

namespace travik::runproxy::journal {

class RunRecord {
 public:
  // The record of a new run under runsDir; nullptr (after a warning through `log`) when
  // its folder or journal cannot be made: the run then goes on from memory alone.
  static std::unique_ptr<RunRecord> start(const std::string& runsDir, const RunMeta& meta,
                                          JournalOptions options, LogFunc log);
  ~RunRecord();

  Journal::Append append(int64_t seq, std::string_view json) { return journal_->append(seq, json); }
  // Whether the journal may take its next commit now (see Journal::commitDue).
  bool commitDue() const { return journal_->commitDue(); }
  // Before a checkpoint is sent: its events durable (synced now unless `syncJournal` is
  // false because they already are), its delivery recorded.
  void beforeCheckpoint(const CheckpointIntent& intent, bool syncJournal = true);
  void checkpointAccepted(int64_t lastSeq);
  // The completion body, published atomically in the folder before its first attempt;
  // false (logged) when it could not be kept.
  bool keepCompletion(const std::string& body);
  // The platform has the completion: the folder goes.
  void completionAccepted();

  const std::string& folderPath() const { return folder_.path(); }
  std::string completionPath() const { return folder_.completionPath(); }
  const Journal& journal() const { return *journal_; }
  sse::ReplayOpener replayOpener() const;

 private:
  RunRecord(RunFolder folder, std::shared_ptr<Journal> journal, base::UniqueFd intents, LogFunc log);
  void writeIntent(const CheckpointIntent& intent);

  RunFolder folder_;
  std::shared_ptr<Journal> journal_;
  base::UniqueFd intents_;
  const LogFunc log_;
  std::atomic<bool> intentsFailed_{false};
  std::mutex completionMu_;  // the completion calls; never held with the journal's locks
};

}  // namespace travik::runproxy::journal
