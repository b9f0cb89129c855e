// The run's record on disk, as the run server uses it: the folder and journal made at
// start, each event appended before it is published, checkpoints held to the journal's
// group commit, the journal's size limit, and the delivery of runs that earlier
// processes left behind. The completion's part is in completion.cpp.
#include "base/quote.h"
#include "base/thread.h"
#include "base/timefmt.h"
#include "runproxy/journal/deliver.h"
#include "runproxy/server/server.h"
#include "runtimepath/runtimepath.h"

namespace travik::runproxy::server {

std::string Server::runsDir() const {
  if (!options_.runsDir.empty()) return options_.runsDir;
  auto dir = runtimepath::RunsDir();
  return dir.ok() ? *dir : "";
}

journal::RunMeta Server::runMeta() const {
  journal::RunMeta meta;
  meta.RunID = cfg_.RunID;
  meta.WrapperVersion = cfg_.WrapperVersion;
  meta.Generation = cfg_.Generation;
  std::lock_guard lock(mu_);
  base::Timestamp t = startedAt_;
  t.nanos = 0;
  t.offsetSeconds = base::Timestamp::nowLocal().offsetSeconds;
  meta.StartedAt = base::formatRFC3339(t);
  return meta;
}

void Server::startRecord() {
  const std::string dir = runsDir();
  if (dir.empty()) {
    log("warning: run-proxy: the run keeps no journal: " + runtimepath::RunsDir().error().text());
    return;
  }
  const journal::RunsUsage usage = journal::scanRuns(dir);
  log("run-proxy: runs folder " + dir + " holds " + std::to_string(usage.bytes) + " bytes in " +
      std::to_string(usage.folders.size()) + " left-behind runs");
  record_ = journal::RunRecord::start(dir, runMeta(), options_.journal,
                                      [this](const std::string& line) { log(line); });
  if (!record_) return;
  broadcaster_.setReplay(record_->replayOpener());
  // Each event reaches the journal before it is pending or published.
  recorder_.setObserver(
      [this](const NormalizedEvent& event, std::string_view json) { recordEvent(event.Seq, json); });
}

void Server::recordEvent(int64_t seq, std::string_view json) {
  if (record_) (void)record_->append(seq, json);  // failures are logged once by the journal
}

namespace {

int64_t lastSeqOf(const EventRecorder::Batch& batch) {
  const std::vector<std::string_view> texts = batch.eventTexts();
  return texts.empty() ? 0 : journal::seqOfLine(texts.back());
}

}  // namespace

void Server::beforeCheckpoint(const EventRecorder::Batch& batch, const std::string& deliveryID) {
  // On the sender's thread: the wait for the journal's next commit holds up only the
  // checkpoints, which thus go out at the journal's pace while events flow.
  if (record_)
    record_->beforeCheckpoint(
        {deliveryID, batch.batchSeq, lastSeqOf(batch), batch.tokens, batch.iterations, false});
}

void Server::checkpointAccepted(const EventRecorder::Batch& batch) {
  if (const int64_t last = lastSeqOf(batch); record_ && last > 0) record_->checkpointAccepted(last);
}

bool Server::journalFull() const { return record_ && record_->journal().full(); }

RunOutcome Server::journalLimitOutcome(const base::Context& ctx, const SessionRef& ref) {
  (void)adapter_.Abort(ctx, ref);
  appendEvent(NormalizedEvent{
      nextSeq(), "session_error",
      boost::json::object{{"error", "harness.budget_exceeded"}, {"reason", "journal_limit_exceeded"}}});
  return RunOutcome{"failed", std::nullopt, "",
                    base::Error("run journal reached its limit of " +
                                std::to_string(options_.journal.maxBytes) + " bytes")};
}

bool Server::keepCompletion(const std::string& body, bool late) {
  if (!record_ && late && !runsDir().empty()) {
    record_ = journal::RunRecord::start(runsDir(), runMeta(), options_.journal,
                                        [this](const std::string& line) { log(line); });
  }
  return record_ && record_->keepCompletion(body);
}

void Server::startLeftBehindDelivery() {
  const std::string dir = runsDir();
  if (dir.empty()) return;
  journal::DeliverOptions o;
  o.apiURL = cfg_.APIURL;
  o.sandboxToken = cfg_.SandboxToken;
  o.client = options_.checkpoint;
  const std::string own = record_ ? record_->folderPath() : "";
  auto started = base::startThread(
      "the delivery of left-behind runs",
      [this, dir, own, o] {
        // Done however it ends: the shutdown waits for it a while.
        try {
          (void)journal::deliverLeftBehind(leftBehindCtx_, dir, own, o,
                                           [this](const std::string& line) { log("run-proxy: " + line); });
        } catch (...) {
          log("run-proxy: the delivery of left-behind runs ended by an exception: " +
              base::currentExceptionText());
        }
        leftBehindDone_ = true;
      },
      [this](const std::string& line) { log("run-proxy: " + line); });
  if (!started.ok()) {
    log("warning: run-proxy: " + started.error().text());
    return;
  }
  leftBehind_ = std::move(*started);
}

void Server::logRecordSummary() const {
  if (!record_) return;
  const journal::Journal& j = record_->journal();
  log("run-proxy: event journal: " + std::to_string(j.lastSeq()) + " events, " + std::to_string(j.bytes()) +
      " bytes, " + std::to_string(j.syncCount()) + " fdatasyncs");
}

void Server::stopLeftBehindDelivery() {
  if (!leftBehind_.joinable()) return;
  // A delivery under way gets a little time to finish before it is cut off; what it
  // did not deliver stays on disk for the next start.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!leftBehindDone_.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  leftBehindCtx_.cancel();
  leftBehind_.join();
}

}  // namespace travik::runproxy::server
