/*
 * Delivers runs whose proxy ended before the platform had everything, one entry of the runs
 * directory at a time. A spooled completion file is posted as it is; a run folder is claimed
 * first, then either its kept completion is posted or deliverJournal rebuilds the missing
 * checkpoints and a "failed" completion from the journal. Progress is recorded in the folder
 * around each send, so a later pass can go on from there with the same delivery ids. An entry is
 * removed only after its delivery succeeded; a failure is counted and reported, and the next entry
 * follows.
 */
#include "runproxy/journal/deliver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/quote.h"
#include "base/timefmt.h"
#include "harnessruntime/final_text.h"
#include "runproxy/journal/record.h"
#include "runproxy/journal/run_folder.h"

namespace travik::runproxy::journal {
namespace {

constexpr std::size_t kBatch = 100;

// Decodes in one pass, so a decoded percent sign is not read again: "%252F" gives "%2F", not "/".
// Other percent sequences are copied unchanged.
std::string unescapeFileName(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name.substr(i).starts_with("%2F")) {
      out += '/';
      i += 2;
    } else if (name.substr(i).starts_with("%25")) {
      out += '%';
      i += 2;
    } else {
      out += name[i];
    }
  }
  return out;
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is returned.
std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string nowWholeSecondsLocal() {
  base::Timestamp t = base::Timestamp::nowLocal();
  t.nanos = 0;
  return base::formatRFC3339(t);
}

// A file that cannot be examined counts as not old, so the report makes no claim about its age.
bool olderThan(const std::string& path, std::chrono::hours age) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return ::time(nullptr) - st.st_mtime > std::chrono::duration_cast<std::chrono::seconds>(age).count();
}

// The session id is not part of this; deliverJournal sets it once it has found it in the journal.
checkpoint::CheckpointClient clientFor(const DeliverOptions& o, const RunMeta& meta) {
  command::RunConfig cfg;
  cfg.APIURL = o.apiURL;
  cfg.SandboxToken = o.sandboxToken;
  cfg.RunID = meta.RunID;
  cfg.WrapperVersion = meta.WrapperVersion;
  cfg.Generation = meta.Generation;
  return checkpoint::CheckpointClient(cfg, o.client);
}

// Parallel lists: texts[i] is the event with number seqs[i]. The numbers rise strictly, which lets
// deliverJournal cut batches by comparing with a last number.
struct JournalEvents {
  std::vector<std::string> texts;
  std::vector<int64_t> seqs;
};

base::Result<JournalEvents> readJournal(const std::string& path) {
  JournalEvents out;
  auto read = forEachLine(path, [&](std::string_view line) {
    const int64_t seq = seqOfLine(line);
    // Lines without a positive number, or not above the last one kept, are skipped: 1, 2, 2, 3
    // keeps 1, 2, 3.
    if (seq <= 0 || (!out.seqs.empty() && seq <= out.seqs.back())) return true;
    out.texts.emplace_back(line);
    out.seqs.push_back(seq);
    return true;
  });
  if (!read.ok()) {
    // No journal means no events, not a failure: the run still gets its completion, with events
    // sent as null.
    if (const auto* os = read.error().as<base::OsError>(); os && os->errnum() == ENOENT) return out;
    return read.error();
  }
  return out;
}

// The checkpoints a journal-only run still owes, sent in order; then its completion,
// kept in the folder before it is sent.
base::Status deliverJournal(const base::Context& ctx, RunFolder& folder, const RunMeta& meta,
                            checkpoint::CheckpointClient& client, std::string& what) {
  TRAVIK_TRY_ASSIGN(std::vector<CheckpointIntent> intents, folder.readIntents());
  TRAVIK_TRY_ASSIGN(JournalEvents journal, readJournal(folder.journalPath()));
  int64_t accepted = 0;
  int64_t batch = 0;
  int64_t tokens = 0;
  int64_t iterations = 0;
  const CheckpointIntent* inFlight = nullptr;
  for (const CheckpointIntent& c : intents) {
    // Acceptance records count only for their last number; batch number and totals come from the
    // send records. With 100 sent, 100 accepted and 200 sent, accepted ends at 100 and the record
    // for 200 is in flight.
    if (c.Accepted) {
      accepted = std::max(accepted, c.LastSeq);
      continue;
    }
    batch = std::max(batch, c.BatchSeq);
    tokens = c.TokensConsumed;
    iterations = c.IterationsConsumed;
    inFlight = &c;
  }
  // The last send was confirmed after all, so nothing has to be repeated.
  if (inFlight != nullptr && inFlight->LastSeq <= accepted) inFlight = nullptr;

  // Checkpoints carry what the platform has not accepted, in order.
  std::vector<harnessruntime::NormalizedEvent> events;
  events.reserve(journal.texts.size());
  std::string sessionID;
  for (const std::string& text : journal.texts) {
    auto e = harnessruntime::decodeNormalizedEvent(text);
    // One undecodable event stops the delivery before anything is sent, and the folder stays. The
    // decoded events serve only to find the session id and the final assistant text.
    if (!e.ok()) return base::Error::wrap("read " + folder.journalPath(), e.error());
    if (e->Kind == "session_identity" && e->Payload) {
      if (const auto* id = e->Payload->if_contains("harnessSessionId"); id != nullptr && id->is_string())
        sessionID = std::string(id->get_string());
    }
    events.push_back(std::move(*e));
  }
  if (!sessionID.empty()) client.setHarnessSessionID(sessionID);
  base::UniqueFd record(
      ::open(folder.checkpointsPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  // Best effort: a record that cannot be opened or written does not stop the delivery.
  auto note = [&](const CheckpointIntent& c) {
    if (record) (void)base::writeAll(record.get(), encodeIntent(c), folder.checkpointsPath());
  };
  std::size_t next = 0;
  while (next < journal.seqs.size() && journal.seqs[next] <= accepted) ++next;
  int sent = 0;
  while (next < journal.seqs.size()) {
    CheckpointIntent c;
    // At most 100 events go into a new checkpoint: 250 open ones make batches of 100, 100 and 50.
    std::size_t end = std::min(journal.seqs.size(), next + kBatch);
    if (inFlight != nullptr) {
      // Sent again as it was, so the platform can drop it if it had it.
      c = *inFlight;
      end = next;
      while (end < journal.seqs.size() && journal.seqs[end] <= inFlight->LastSeq) ++end;
      inFlight = nullptr;
    } else {
      c.DeliveryID = checkpoint::newUUIDv4();
      c.BatchSeq = ++batch;
      c.LastSeq = journal.seqs[end - 1];
      c.TokensConsumed = tokens;
      c.IterationsConsumed = iterations;
      // Recorded before the send, so that a pass cut short here leaves the id for the next one to
      // repeat.
      note(c);
    }
    // The journal may hold none of the repeated checkpoint's events; it is then passed over, and
    // the next round starts a new batch.
    if (end == next) continue;
    std::vector<std::string_view> texts(journal.texts.begin() + static_cast<std::ptrdiff_t>(next),
                                        journal.texts.begin() + static_cast<std::ptrdiff_t>(end));
    auto answer = client.SendEncodedCheckpoint(ctx, c.BatchSeq, std::move(texts), c.TokensConsumed,
                                               c.IterationsConsumed, {}, "", c.DeliveryID);
    // The send record stays without an acceptance, so the next pass takes this checkpoint as in
    // flight.
    if (!answer.ok()) return answer.error();
    CheckpointIntent done;
    done.Accepted = true;
    done.LastSeq = c.LastSeq;
    note(done);
    ++sent;
    next = end;
  }

  checkpoint::CompletionRequest request;
  request.DeliveryID = checkpoint::newUUIDv4();
  request.TerminalState = "failed";
  // The completion carries the whole journal, including events already accepted in checkpoints.
  request.WrapperVersion = meta.WrapperVersion;
  // The journal's texts are the events as recorded: sent and hashed byte for byte.
  request.EventTexts.assign(journal.texts.begin(), journal.texts.end());
  request.TranscriptHash = checkpoint::TranscriptHashOfTexts(request.EventTexts);
  request.TokensConsumed = tokens;
  request.IterationsConsumed = iterations;
  request.FinalAssistantMessage = harnessruntime::latestAssistantText(events);
  request.ErrorDetails = boost::json::object{{"message", kEndedWithoutCompletion}};
  request.StartedAt = meta.StartedAt;
  request.EndedAt = nowWholeSecondsLocal();
  request.Generation = meta.Generation;
  request.HarnessSessionID = sessionID;
  TRAVIK_TRY_ASSIGN(std::string body, checkpoint::encodeCompletion(request));
  // Saved before posting: if the post fails, the next pass finds this body and sends the same
  // bytes, with the same delivery id and end time, instead of building a new one.
  TRAVIK_TRY(base::writeFileAtomic(folder.completionPath(), body, 0600));
  TRAVIK_TRY(client.SendCompletionBody(ctx, body));
  what = std::to_string(request.EventTexts.size()) + " journal events in " + std::to_string(sent) +
         " checkpoints and a completion";
  return base::okStatus();
}

}  // namespace

DeliverySummary deliverLeftBehind(const base::Context& ctx, const std::string& runsDir,
                                  const std::string& skip, const DeliverOptions& options,
                                  const LogFunc& report) {
  DeliverySummary summary;
  auto say = [&](const std::string& line) {
    if (report) report(line);
  };
  for (const std::string& path : scanRuns(runsDir).folders) {
    // Entries not reached when the context ends appear in none of the summary's counts.
    if (ctx.done()) break;
    if (path == skip) continue;
    std::string runID;
    std::string what;
    base::Status result = base::okStatus();
    // Lives outside the branches because the age check at the end of the round still asks it for
    // metaPath().
    std::optional<RunFolder> folder;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      // <run id>-completion.json of an older travik.
      const std::string name = baseName(path);
      // The suffix is cut before decoding: "a%2Fb-completion.json" belongs to run "a/b".
      runID = unescapeFileName(name.substr(0, name.size() - std::string_view("-completion.json").size()));
      auto body = base::readFile(path);
      // The body is already encoded, so the run id, needed for the URL, is all the metadata that
      // matters here.
      result = body.ok() ? clientFor(options, RunMeta{runID, "", 0, ""}).SendCompletionBody(ctx, *body)
                         : base::Status(body.error());
      if (result.ok()) {
        (void)::unlink(path.c_str());
        what = "its spooled completion";
      }
    } else {
      auto claimed = RunFolder::claim(path);
      if (!claimed.ok()) {
        if (claimed.error().self<FolderInUse>() != nullptr) {
          ++summary.inUse;
          say("run folder " + path + " belongs to a running run-proxy; left alone");
          continue;
        }
        result = claimed.error();
      } else {
        folder.emplace(std::move(*claimed));
        auto meta = folder->readMeta();
        if (!meta.ok()) {
          // Removed by its owner just before the lock was taken: nothing is left.
          if (::access(path.c_str(), F_OK) != 0) continue;
          result = meta.error();
        } else {
          runID = meta->RunID;
          auto client = clientFor(options, *meta);
          // A kept completion goes before the journal: deliverJournal writes it only after its
          // last checkpoint was accepted, leaving just this post to do.
          auto body = base::readFile(folder->completionPath());
          if (body.ok()) {
            result = client.SendCompletionBody(ctx, *body);
            what = "its kept completion";
          } else {
            result = deliverJournal(ctx, *folder, *meta, client, what);
          }
          if (result.ok()) {
            // A failed removal is only reported; the run still counts as delivered.
            if (auto removed = folder->remove(); !removed.ok())
              say("run folder " + path + " was delivered but not removed: " + removed.error().text());
          }
        }
      }
    }
    // The run id is still empty when the claim or the metadata failed, and the path then names the
    // run.
    const std::string name = runID.empty() ? path : base::quote(runID);
    if (result.ok()) {
      ++summary.delivered;
      say("delivered left-behind run " + name + ": " + what);
      continue;
    }
    ++summary.kept;
    std::string line =
        "left-behind run " + name + " not delivered, kept in " + path + ": " + result.error().text();
    // A folder's age is its run's: run.json is written once, when the run starts.
    if (olderThan(folder ? folder->metaPath() : path, options.staleAfter))
      line += " (older than 7 days, still kept)";
    say(line);
  }
  return summary;
}

}  // namespace travik::runproxy::journal
