/*
 * Creates, locks, reads and removes the folder that holds one run's files, and lists what lies
 * under the runs directory. A RunFolder comes from create() for a new run or claim() for an
 * existing folder, and both take the lock before handing it out. The encode functions and
 * readMeta() and readIntents() are two sides of one format, so their keys must change together.
 * scanRuns() takes no locks and therefore lists folders of live runs too.
 */
#include "runproxy/journal/run_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"

namespace travik::runproxy::journal {
namespace {

// Opens (creating) <dir>/lock and takes its lock without waiting.
base::Result<base::UniqueFd> lockFolder(const std::string& dir) {
  // The lock belongs to the open descriptor, so the kernel drops it when the process dies, and a
  // leftover lock file blocks nobody. O_CLOEXEC keeps a program started by exec from holding it
  // on.
  const std::string path = dir + "/lock";
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return base::osError("open", path, errno);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // A type of its own lets callers tell a folder in use from a real error.
    if (errno == EWOULDBLOCK) return base::Error::make<FolderInUse>(dir);
    return base::osError("flock", path, errno);
  }
  return fd;
}

std::string encodeMeta(const RunMeta& m) {
  base::json::Writer w;
  w.beginObject();
  w.key("runId");
  w.string(m.RunID);
  w.key("wrapperVersion");
  w.string(m.WrapperVersion);
  w.key("generation");
  w.integer(m.Generation);
  w.key("startedAt");
  w.string(m.StartedAt);
  w.endObject();
  return w.take();
}

}  // namespace

// Writes one of two shapes, told apart by readIntents() through the key acceptedSeq: an acceptance
// of 42 is just {"acceptedSeq":42}, while a delivery carries all five of its fields. The line feed
// marks the line as complete.
std::string encodeIntent(const CheckpointIntent& c) {
  base::json::Writer w;
  w.beginObject();
  if (c.Accepted) {
    w.key("acceptedSeq");
    w.integer(c.LastSeq);
  } else {
    w.key("deliveryId");
    w.string(c.DeliveryID);
    w.key("batchSeq");
    w.integer(c.BatchSeq);
    w.key("lastSeq");
    w.integer(c.LastSeq);
    w.key("tokensConsumed");
    w.integer(c.TokensConsumed);
    w.key("iterationsConsumed");
    w.integer(c.IterationsConsumed);
  }
  w.endObject();
  std::string line = w.take();
  line += '\n';
  return line;
}

base::Result<RunFolder> RunFolder::create(const std::string& runsDir, const RunMeta& meta) {
  TRAVIK_TRY(base::ensureDir(runsDir, 0700));
  const std::string path = runsDir + "/" + base::escapeFileName(meta.RunID);
  // mkdir both tests and creates in one step, so two processes cannot both believe they made the
  // folder.
  if (::mkdir(path.c_str(), 0700) != 0) {
    if (errno != EEXIST) return base::osError("mkdir", path, errno);
    // Left by an earlier process of the same run: moved aside under its own lock, so that
    // this run starts a journal of its own and the old one is delivered as it stands.
    TRAVIK_TRY_ASSIGN(RunFolder old, claim(path));
    // Time and process id keep the names apart: run r moved at second 1000 by process 42 becomes
    // r.left-1000-42. The lock moves with the folder, but old still holds the former path, so
    // old.remove() after the rename would hit the new run's folder.
    const std::string aside =
        path + ".left-" + std::to_string(::time(nullptr)) + "-" + std::to_string(::getpid());
    if (::rename(path.c_str(), aside.c_str()) != 0) return base::osError("rename", path, errno);
    if (::mkdir(path.c_str(), 0700) != 0) return base::osError("mkdir", path, errno);
  }
  auto lock = lockFolder(path);
  if (!lock.ok()) {
    (void)base::removeAll(path);
    return lock.error();
  }
  RunFolder folder(path, std::move(*lock));
  if (auto written = base::writeFileAtomic(folder.metaPath(), encodeMeta(meta), 0600); !written.ok()) {
    // A folder that cannot say whose it is would only be left behind for nothing.
    (void)folder.remove();
    return written.error();
  }
  return folder;
}

// Creates the lock file if the folder has none, but fails if the folder itself is missing. The
// lock is held through the returned object.
base::Result<RunFolder> RunFolder::claim(const std::string& path) {
  TRAVIK_TRY_ASSIGN(base::UniqueFd lock, lockFolder(path));
  return RunFolder(path, std::move(lock));
}

base::Result<RunMeta> RunFolder::readMeta() const {
  TRAVIK_TRY_ASSIGN(std::string text, base::readFile(metaPath()));
  auto v = base::json::parseFirst(text);
  if (!v.ok()) return base::Error::wrap("read " + metaPath(), v.error());
  auto r = base::json::ObjectReader::from(*v, "RunMeta");
  if (!r.ok()) return base::Error::wrap("read " + metaPath(), r.error());
  RunMeta m;
  TRAVIK_TRY(r->string("runId", m.RunID));
  TRAVIK_TRY(r->string("wrapperVersion", m.WrapperVersion));
  TRAVIK_TRY(r->integer("generation", m.Generation));
  TRAVIK_TRY(r->string("startedAt", m.StartedAt));
  // Well-formed JSON is not enough: without a run id nobody could tell whose folder this is.
  if (m.RunID.empty()) return base::Error("read " + metaPath() + ": runId is empty");
  return m;
}

// Returns the lines in file order, which carries meaning: delivery to 10, acceptance of 10,
// delivery to 20 shows that the last one had no recorded answer.
base::Result<std::vector<CheckpointIntent>> RunFolder::readIntents() const {
  std::vector<CheckpointIntent> out;
  auto text = base::readFile(checkpointsPath());
  if (!text.ok()) {
    // No file means no checkpoint was recorded, which is an empty list and not an error.
    if (const auto* os = text.error().as<base::OsError>(); os && os->errnum() == ENOENT) return out;
    return text.error();
  }
  std::string_view rest(*text);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    if (nl == std::string_view::npos) break;  // a line cut short by a crash
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    auto v = base::json::parseFirst(line);
    // A line that does not parse or lacks the expected shape is skipped, so one bad line does not
    // cost the others.
    if (!v.ok() || !v->is_object()) continue;
    auto r = base::json::ObjectReader::from(*v, "CheckpointIntent");
    if (!r.ok()) continue;
    CheckpointIntent c;
    if (v->as_object().contains("acceptedSeq")) {
      c.Accepted = true;
      if (!r->integer("acceptedSeq", c.LastSeq).ok()) continue;
    } else if (!r->string("deliveryId", c.DeliveryID).ok() || !r->integer("batchSeq", c.BatchSeq).ok() ||
               !r->integer("lastSeq", c.LastSeq).ok() ||
               !r->integer("tokensConsumed", c.TokensConsumed).ok() ||
               !r->integer("iterationsConsumed", c.IterationsConsumed).ok()) {
      continue;
    }
    out.push_back(std::move(c));
  }
  return out;
}

base::Status RunFolder::remove() {
  // The lock is released only after the deletion, so that no other process claims a half-deleted
  // folder. It is released even when the deletion fails.
  base::Status removed = base::removeAll(path_);
  lock_.reset();
  return removed;
}

// Adds up file sizes and collects what may need delivery. A folder with a 100-byte journal beside
// a 50-byte x-completion.json gives 150 bytes and two entries. A runs directory that cannot be
// opened gives an empty result.
RunsUsage scanRuns(const std::string& runsDir) {
  RunsUsage usage;
  DIR* dir = ::opendir(runsDir.c_str());
  if (dir == nullptr) return usage;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = runsDir + "/" + name;
    struct stat st {};
    // lstat does not follow symbolic links, so a link is neither counted nor listed.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      usage.bytes += static_cast<uint64_t>(st.st_size);
      // A completion spooled by an older travik, beside the folders.
      if (name.ends_with("-completion.json")) usage.folders.push_back(path);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    // Listed before it is opened, so a folder whose contents cannot be read still appears, only
    // without its bytes.
    usage.folders.push_back(path);
    if (DIR* sub = ::opendir(path.c_str())) {
      while (dirent* f = ::readdir(sub)) {
        struct stat fs {};
        // Only files directly in the folder count; deeper directories are not entered.
        if (::fstatat(::dirfd(sub), f->d_name, &fs, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(fs.st_mode))
          usage.bytes += static_cast<uint64_t>(fs.st_size);
      }
      ::closedir(sub);
    }
  }
  ::closedir(dir);
  // readdir gives no fixed order; sorting makes the result the same for the same contents.
  std::sort(usage.folders.begin(), usage.folders.end());
  return usage;
}

}  // namespace travik::runproxy::journal
