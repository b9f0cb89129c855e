/*
 * Appends run events to a file one line at a time, makes them durable in batches and reads them
 * back as replay frames. append() writes and wakes the committer thread; that thread, sync() and
 * syncThrough() all end in commitLocked(), one at a time under syncMu_, with mu_ taken inside it
 * for short moments. Readers share no lock with a running sync: they stop at written_ and find
 * their start through the seek index. Once failed_ or full_ is set it stays set, and append()
 * refuses further lines.
 */
#include "runproxy/journal/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>

#include "base/files.h"
#include "base/thread.h"
#include "runproxy/sse/broadcaster.h"

namespace travik::runproxy::journal {
namespace {

constexpr int64_t kIndexEvery = 256;
constexpr std::size_t kPiece = 64 * 1024;

}  // namespace

// Reads the number right after the fixed prefix without parsing the JSON, so {"seq":42,...} gives
// 42. Other spacing or another first key gives 0, and so does a number too large for int64_t,
// since from_chars then reports an error.
int64_t seqOfLine(std::string_view line) {
  constexpr std::string_view kPrefix = "{\"seq\":";
  if (!line.starts_with(kPrefix)) return 0;
  int64_t seq = 0;
  const char* first = line.data() + kPrefix.size();
  const auto [end, ec] = std::from_chars(first, line.data() + line.size(), seq);
  return ec == std::errc() && end != first ? seq : 0;
}

base::Result<std::shared_ptr<Journal>> Journal::open(const std::string& path, JournalOptions options,
                                                     LogFunc log) {
  // An existing file is continued, each write landing at its end. O_NOFOLLOW makes the open fail
  // when the path itself is a symbolic link.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return base::osError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::osError("stat", path, errno);
  std::shared_ptr<Journal> journal(
      new Journal(path, std::move(fd), static_cast<uint64_t>(st.st_size), options, std::move(log)));
  // The thread gets a plain pointer. A shared one would keep the journal alive while its own
  // thread runs, and the destructor that stops the thread would never be reached.
  TRAVIK_TRY_ASSIGN(journal->committer_,
                    base::startThread(
                        "the journal committer", [j = journal.get()] { j->committerLoop(); },
                        [j = journal.get()](const std::string& line) {
                          if (j->log_) j->log_("run-proxy: " + line);
                        }));
  return journal;
}

Journal::Journal(std::string path, base::UniqueFd fd, uint64_t size, JournalOptions options, LogFunc log)
    : path_(std::move(path)), fd_(std::move(fd)), options_(options), log_(std::move(log)) {
  // What the file already holds counts as durable but gets no index entry, and lastSeq_ stays 0
  // until the first append here.
  written_ = size;
  synced_ = size;
}

Journal::~Journal() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (committer_.joinable()) committer_.join();
}

// Keeps and logs only the first error. Callers must not hold mu_, which is locked here. failure_
// is filled before failed_ turns true, so whoever has seen failed_ may dereference failure()
// unchecked.
void Journal::fail(const base::Error& error) {
  {
    std::lock_guard lock(mu_);
    if (failure_) return;
    failure_ = error;
  }
  failed_ = true;
  if (log_) log_("run-proxy: event journal failed: " + error.text() + "; the run goes on from memory");
}

Journal::Append Journal::append(int64_t seq, std::string_view json) {
  if (failed_.load()) return Append::failed;
  if (full_.load()) return Append::full;
  std::unique_lock lock(mu_);
  const uint64_t at = written_.load();
  // The line feed counts too: with maxBytes 100 and 90 bytes written, 9 bytes of JSON fit and 10
  // do not. full_ then stays set, so a shorter event cannot slip in later and leave a hole before
  // it.
  if (at + json.size() + 1 > options_.maxBytes) {
    full_ = true;
    return Append::full;
  }
  line_.assign(json);
  line_ += '\n';
  // On failure written_ does not move, so readers stop before whatever part of the line reached
  // the file.
  if (auto written = base::writeAll(fd_.get(), line_, path_); !written.ok()) {
    lock.unlock();
    fail(written.error());
    return Append::failed;
  }
  // The 1st, 257th, 513th line appended here and so on are indexed by the offset where they start.
  if (linesSinceIndex_++ % kIndexEvery == 0) index_.emplace_back(seq, at);
  written_ = at + line_.size();
  lastSeq_ = seq;
  // If earlier lines were still waiting, the committer is already timing them and needs no
  // wake-up.
  const bool wasSynced = synced_.load() == at;
  lock.unlock();
  if (wasSynced) wake_.notify_one();  // the committer starts its interval
  return Append::ok;
}

base::Status Journal::sync() {
  std::lock_guard one(syncMu_);
  return commitLocked();
}

base::Status Journal::commitLocked() {
  if (failed_.load()) return *failure();
  uint64_t target = 0;
  int64_t seq = 0;
  {
    // Both values are read under one lock so that they describe the same line. Lines appended
    // while fdatasync runs are left for the next commit to count as durable.
    std::lock_guard lock(mu_);
    target = written_.load();
    seq = lastSeq_.load();
  }
  if (synced_.load() >= target) return base::okStatus();
  if (::fdatasync(fd_.get()) != 0) {
    const base::Error error = base::osError("fdatasync", path_, errno);
    fail(error);
    durable_.notify_all();
    return error;
  }
  ++syncs_;
  synced_ = target;
  durableSeq_ = seq;
  {
    // durableSeq_ is set before mu_ is taken, so a waiter in syncThrough() either sees it in its
    // check or is already waiting when the notify comes.
    std::lock_guard lock(mu_);
    lastSync_ = Clock::now();
  }
  durable_.notify_all();
  return base::okStatus();
}

// A seq that was never appended does not hang the caller: once a commit is due, commitLocked()
// finds nothing waiting and returns ok.
base::Status Journal::syncThrough(int64_t seq) {
  for (;;) {
    if (failed_.load()) return *failure();
    if (durableSeq_.load() >= seq) return base::okStatus();
    {
      std::lock_guard one(syncMu_);
      // Checked under syncMu_ because another thread may have committed while this one waited for
      // it. lastSync_ is then fresh, and the wait below ends at once if that commit covered seq.
      if (commitDue()) return commitLocked();
    }
    // Not due yet: the committer makes it durable when it is.
    std::unique_lock lock(mu_);
    durable_.wait_until(lock, lastSync_ + options_.commitInterval,
                        [&] { return failed_.load() || durableSeq_.load() >= seq; });
  }
}

bool Journal::commitDue() const {
  std::lock_guard lock(mu_);
  return Clock::now() - lastSync_ >= options_.commitInterval;
}

Journal::Clock::time_point Journal::lastSync() const {
  std::lock_guard lock(mu_);
  return lastSync_;
}

std::optional<base::Error> Journal::failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

void Journal::committerLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // Wake-ups can come without cause, so each one leads back to these checks. After a failure
    // only the destructor ends the loop.
    if (failed_.load() || synced_.load() >= written_.load()) {
      wake_.wait(lock);
      continue;
    }
    // Lines wait: they become durable at most commitInterval after the last sync.
    const auto due = lastSync_ + options_.commitInterval;
    // Time counts from the last sync, not from the line: at 250 ms, a line appended 100 ms after a
    // sync waits 150 ms more, and one after a quiet second is committed at once.
    if (Clock::now() < due) {
      wake_.wait_until(lock, due);
      continue;
    }
    // commitDue() and commitLocked() lock mu_ themselves, so keeping it here would deadlock.
    lock.unlock();
    {
      // Whoever syncs first at the due time commits; the other finds it done.
      std::lock_guard one(syncMu_);
      if (commitDue()) (void)commitLocked();
    }
    lock.lock();
  }
}

// With entries for seqs 1, 257 and 513, asking for 300 finds 513 as the first beyond it and steps
// back to 257. A seq before the first entry starts at offset 0, which covers lines the file had
// when it was opened.
std::pair<uint64_t, int64_t> Journal::seekPoint(int64_t seq) const {
  std::lock_guard lock(mu_);
  auto it = std::upper_bound(index_.begin(), index_.end(), seq,
                             [](int64_t s, const std::pair<int64_t, uint64_t>& e) { return s < e.first; });
  if (it == index_.begin()) return {0, 0};
  --it;
  return {it->second, it->first};
}

// Reads the journal through its own descriptor, with pread, from where the last call
// stopped (or from the nearest indexed line before the asked position).
class JournalReader final : public sse::ReplayReader {
 public:
  JournalReader(std::shared_ptr<const Journal> journal, base::UniqueFd fd)
      : keep_(std::move(journal)), journal_(*keep_), fd_(std::move(fd)) {}

  base::Result<sse::ReplayPiece> appendFrames(int64_t after, std::size_t maxBytes,
                                              std::string& out) override {
    if (!fd_) return base::Error("the event journal cannot be read");
    // A call that carries on where the last one ended keeps offset_ and pending_; another position
    // drops them and seeks.
    if (after != nextAfter_) {
      offset_ = journal_.seekPoint(after + 1).first;
      pending_.clear();
    }
    const uint64_t end = journal_.bytes();
    int64_t last = after;
    const std::size_t start = out.size();
    for (;;) {
      // Whole lines of pending_, then the next piece of the file.
      std::string_view rest(pending_);
      std::size_t used = 0;
      // The limit is checked before each line, so the last frame may pass it: with 1000 and frames
      // of 600 bytes, two are added.
      while (out.size() - start < maxBytes) {
        const auto nl = rest.find('\n', used);
        if (nl == std::string_view::npos) break;
        const std::string_view line = rest.substr(used, nl - used);
        used = nl + 1;
        const int64_t seq = seqOfLine(line);
        // A seek may land before the asked position; the lines up to it are passed over here.
        if (seq <= last) continue;
        // If 10 was the last seq and this line has 15, the result is {10, 15}. pending_ is not
        // trimmed on this path, so the next call has to seek.
        if (seq != last + 1) {
          // A hole in the journal: what lies in it is the caller's gap to name.
          nextAfter_ = kSeek;
          return sse::ReplayPiece{last, seq};
        }
        if (!sse::appendFrameOfEventJSON(out, line))
          return base::Error("the event journal holds a malformed line");
        last = seq;
      }
      // What stays is unread lines beyond the limit or the start of an unfinished one; a line
      // longer than kPiece grows here over several reads.
      pending_.erase(0, used);
      if (out.size() - start >= maxBytes || offset_ >= end) break;
      const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(kPiece, end - offset_));
      const std::size_t had = pending_.size();
      pending_.resize(had + want);
      const ssize_t n = ::pread(fd_.get(), pending_.data() + had, want, static_cast<off_t>(offset_));
      if (n <= 0) {
        pending_.resize(had);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::osError("read", journal_.path(), errno);
        break;
      }
      pending_.resize(had + static_cast<std::size_t>(n));
      offset_ += static_cast<uint64_t>(n);
    }
    nextAfter_ = last;
    return sse::ReplayPiece{last, 0};
  }

 private:
  const std::shared_ptr<const Journal> keep_;
  const Journal& journal_;
  base::UniqueFd fd_;
  uint64_t offset_ = 0;  // the next byte to read
  std::string pending_;  // bytes read and not yet taken, from a line's start
  static constexpr int64_t kSeek = INT64_MIN;
  int64_t nextAfter_ = kSeek;  // the position the next call continues from without a seek
};

// A failed open is not reported here: the reader is still made, and its appendFrames() returns the
// error.
std::unique_ptr<sse::ReplayReader> Journal::openReader(std::shared_ptr<const Journal> journal) {
  base::UniqueFd fd(::open(journal->path_.c_str(), O_RDONLY | O_CLOEXEC));
  return std::make_unique<JournalReader>(std::move(journal), std::move(fd));
}

base::Status forEachLine(const std::string& path, const std::function<bool(std::string_view)>& line) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::osError("open", path, errno);
  std::string buf;
  for (;;) {
    const std::size_t had = buf.size();
    buf.resize(had + kPiece);
    const ssize_t n = ::read(fd.get(), buf.data() + had, kPiece);
    if (n < 0) {
      buf.resize(had);
      if (errno == EINTR) continue;
      return base::osError("read", path, errno);
    }
    buf.resize(had + static_cast<std::size_t>(n));
    if (n == 0) return base::okStatus();  // what is left has no line feed
    std::size_t used = 0;
    for (;;) {
      const auto nl = buf.find('\n', used);
      if (nl == std::string::npos) break;
      // The view points into buf and holds only during the call. Stopping early returns ok as
      // well, so a callback that needs to tell the two apart must remember it.
      if (!line(std::string_view(buf).substr(used, nl - used))) return base::okStatus();
      used = nl + 1;
    }
    buf.erase(0, used);
  }
}

}  // namespace travik::runproxy::journal
