// Reading, publishing and removing files; temporary directories.
//
// Everything the program writes for itself goes through writeFileAtomic: a reader of
// the target sees either its old content or the complete new content, never a part.
// That holds for readers in other processes too, as long as every writer of the path
// uses this function (rename replaces the name in one step).
//
// Errors read like Go's ("open /x/y: no such file or directory") and carry an OsError
// node with the errno (see base/oserror.h).
//
// Thread safety: all functions may be called from any thread. Two threads publishing
// the same path at once is safe; the last rename wins. A TempDir is one owner, used by
// one thread at a time.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/oserror.h"

namespace travik::base {

Result<std::string> readFile(const std::string& path);

// Writes all of `data` to fd, retrying after EINTR and short writes; errors name `path`.
Status writeAll(int fd, std::string_view data, const std::string& path);

// Writes `data` to a new file beside `path` (named tempPrefix, or "." + the base name
// of `path` when empty, then random characters, then tempSuffix), flushes it to disk and
// renames it over `path`. The file is created with `mode` (less the umask; with
// exactMode, `mode` itself, for replacing a file whose permissions must be kept). On any
// failure the temporary file is removed and `path` is left as it was.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600,
                       std::string_view tempPrefix = "", std::string_view tempSuffix = ".tmp",
                       bool exactMode = false);

// writeFileAtomic without the flushes to disk: a reader still sees the old or the whole
// new content, but a crash of the machine (not of the writer) may lose the new one. For
// records rewritten often that only have to outlive the writer's own crash.
Status replaceFile(const std::string& path, std::string_view data, mode_t mode = 0600);

// The steps of writeFileAtomic one by one, for callers whose errors name the step that
// failed: create() a temporary file, write() the data (flushed to disk), close() it,
// then commit() it over the target. Until commit() succeeds the destructor removes the
// temporary file. One owner, used by one thread at a time.
class AtomicFile {
 public:
  // Creates "<dir>/<prefix><random digits><suffix>" exclusively, with `mode` (less the
  // umask), so that it is never a file someone else made.
  static Result<AtomicFile> create(const std::string& dir, std::string_view prefix, std::string_view suffix,
                                   mode_t mode = 0600);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // The temporary file's path.
  const std::string& path() const { return path_; }

  // Sets the file's mode exactly, whatever the umask took away at create().
  Status setMode(mode_t mode);
  Status write(std::string_view data);
  // A failed close can mean the data never reached the file (NFS, quotas).
  Status close();
  // Renames the (closed) file over `target` and makes the rename durable.
  Status commit(const std::string& target);

 private:
  friend Status replaceFile(const std::string& path, std::string_view data, mode_t mode);
  AtomicFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;       // -1 once closed
  std::string path_;  // empty once committed or moved from
};

// Creates `path` and any missing parents (each with `mode`, less the umask); succeeds
// when `path` is already a directory. Existing levels keep their modes.
Status ensureDir(const std::string& path, mode_t mode = 0700);

// Removes `path` and everything below it without following symbolic links. A path that
// does not exist is not an error.
Status removeAll(const std::string& path);

// $TMPDIR when set and non-empty, else "/tmp".
std::string tempDirectory();

// Owner of a directory made by mkdtemp under tempDirectory(); the directory and all it
// contains are removed when the owner is destroyed (errors ignored) or by remove().
class TempDir {
 public:
  // The directory is named `prefix` followed by random characters.
  static Result<TempDir> create(std::string_view prefix);

  TempDir() = default;
  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  // Empty once removed or moved from.
  const std::string& path() const { return path_; }
  Status remove();

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace travik::base
