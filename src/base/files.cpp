/*
 * Reads, publishes and deletes files with direct system calls, and reports a failure that matters
 * to the caller through osError. Publishing runs in a fixed order: create a temporary file beside
 * the target, write, close, rename over the target. AtomicFile's fd_ and path_ record what is
 * still owned, so an early return at any step lets the destructor clean up. Removal of trees,
 * including those a TempDir owns, goes through the recursive removeAllAt.
 */
#include "base/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/fd.h"

namespace travik::base {
namespace {

// Unpredictable enough that two writers (or an attacker guessing names in a shared
// directory) rarely collide; O_EXCL catches the rest.
std::string randomDigits() {
  uint32_t value = 0;
  // GRND_NONBLOCK makes the call fail instead of waiting while the kernel's random pool is not
  // ready. The fallback then mixes clock, counter and process id; the counter separates two calls
  // that read the same clock tick.
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
    static std::atomic<uint32_t> counter{0};
    value = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
            (counter.fetch_add(1) * 2654435761u) ^ static_cast<uint32_t>(::getpid());
  }
  return std::to_string(value);
}

// Splits "a/b/c" into "a/b" and "c"; a name without a slash lives in ".".
std::pair<std::string, std::string> splitPath(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  // For "/x" the slash is at 0 and substr(0, 0) would be empty, so the directory is given as "/".
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

Status removeAllAt(int parentFd, const char* name, const std::string& display) {
  // Unlinking comes first, so a symbolic link is removed itself and its target is left alone.
  if (::unlinkat(parentFd, name, 0) == 0 || errno == ENOENT) return okStatus();
  // Linux answers EISDIR for a directory; other kernels say EPERM.
  if (errno != EISDIR && errno != EPERM) return osError("unlinkat", display, errno);
  // O_NOFOLLOW makes the open fail if the name has become a symbolic link since the unlink, so the
  // walk cannot leave the tree.
  int dirFd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) {
    if (errno == ENOENT) return okStatus();
    return osError("openfdat", display, errno);
  }
  DIR* dir = ::fdopendir(dirFd);
  if (dir == nullptr) {
    // Saved because close may overwrite errno. After a successful fdopendir the stream owns dirFd,
    // and closedir closes it.
    int err = errno;
    ::close(dirFd);
    return osError("fdopendir", display, err);
  }
  // Names are collected first: removing entries while readdir walks the same stream
  // may skip some.
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno tells the two apart.
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  Status status;
  if (errno != 0) status = osError("readdirent", display, errno);
  for (const std::string& child : names) {
    if (!status.ok()) break;
    // The child is resolved against the open directory; the joined path serves only the error
    // text.
    status = removeAllAt(::dirfd(dir), child.c_str(), display + "/" + child);
  }
  ::closedir(dir);
  if (!status.ok()) return status;
  if (::unlinkat(parentFd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return osError("unlinkat", display, errno);
  }
  return okStatus();
}

}  // namespace

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("write", path, errno);
    }
    // If write takes 4 of 10 bytes, the next pass starts at byte 4 with 6 left.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return okStatus();
}

Result<std::string> readFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return osError("open", path, errno);
  std::string out;
  struct stat st;
  // The size is only a reservation hint. The loop below reads until end of file, so a file that
  // grows or reports size 0 is still read whole.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("read", path, errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<AtomicFile> AtomicFile::create(const std::string& dir, std::string_view prefix,
                                      std::string_view suffix, mode_t mode) {
  const std::string base = dir == "/" ? "/" : dir + "/";
  for (int attempt = 0;; ++attempt) {
    std::string path = base + std::string(prefix) + randomDigits() + std::string(suffix);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return AtomicFile(fd, std::move(path));
    // Only a name that is already taken is retried, with fresh digits; attempts 0 to 100 allow 101
    // names.
    if (errno != EEXIST || attempt >= 100) return osError("open", path, errno);
  }
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  // The source must give up both members, or its destructor would close the descriptor and unlink
  // the file now owned here.
  other.fd_ = -1;
  other.path_.clear();
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

Status AtomicFile::setMode(mode_t mode) {
  // Works on the open descriptor, so it has to come before close().
  if (::fchmod(fd_, mode) != 0) return osError("chmod", path_, errno);
  return okStatus();
}

Status AtomicFile::write(std::string_view data) {
  TRAVIK_TRY(writeAll(fd_, data, path_));
  // The rename must not publish a name whose data a crash could still lose.
  if (::fsync(fd_) != 0) return osError("sync", path_, errno);
  return okStatus();
}

Status AtomicFile::close() {
  const int fd = fd_;
  // Cleared before the call so that the destructor never closes the same number again, even when
  // close fails. path_ stays set, so the file is still unlinked.
  fd_ = -1;
  if (::close(fd) != 0) return osError("close", path_, errno);
  return okStatus();
}

Status AtomicFile::commit(const std::string& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) return osError("rename", path_ + " " + target, errno);
  // The temporary name is gone after the rename, so the destructor must not unlink it.
  path_.clear();
  // Makes the rename itself durable; the publication has happened whatever this says.
  UniqueFd dirFd(::open(splitPath(target).first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd) ::fsync(dirFd.get());
  return okStatus();
}

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       std::string_view tempPrefix, std::string_view tempSuffix, bool exactMode) {
  auto [dir, base] = splitPath(path);
  // For "conf/app.json" the file is "conf/.app.json", then digits, then the suffix. Sharing the
  // target's directory keeps the rename within one file system in the usual case.
  const std::string prefix = tempPrefix.empty() ? "." + base : std::string(tempPrefix);
  TRAVIK_TRY_ASSIGN(AtomicFile file, AtomicFile::create(dir, prefix, tempSuffix, mode));
  // Done before the data is written, so the content is never present under the wrong mode. With
  // umask 022, a mode of 0666 is created as 0644 and set back to 0666 here.
  if (exactMode) TRAVIK_TRY(file.setMode(mode));
  TRAVIK_TRY(file.write(data));
  TRAVIK_TRY(file.close());
  return file.commit(path);
}

Status replaceFile(const std::string& path, std::string_view data, mode_t mode) {
  auto [dir, base] = splitPath(path);
  TRAVIK_TRY_ASSIGN(AtomicFile file, AtomicFile::create(dir, "." + base, ".tmp", mode));
  // Calls writeAll and rename directly because AtomicFile's write() and commit() would add the
  // flushes this function avoids.
  TRAVIK_TRY(writeAll(file.fd_, data, file.path()));
  TRAVIK_TRY(file.close());
  if (::rename(file.path_.c_str(), path.c_str()) != 0) {
    return osError("rename", file.path_ + " " + path, errno);
  }
  file.path_.clear();
  return okStatus();
}

Status ensureDir(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return okStatus();
    return osError("mkdir", path, ENOTDIR);
  }
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  // Makes the parent first. "a/b/" gives end 3 and start 2, so the recursion gets "a"; "/a" gives
  // start 1 and stops, as the root needs no creating.
  if (start > 1) TRAVIK_TRY(ensureDir(path.substr(0, start - 1), mode));
  if (::mkdir(path.c_str(), mode) != 0) {
    // Kept because the lstat below may overwrite errno, and the mkdir error is the one to report.
    int err = errno;
    // Another thread or process may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return okStatus();
    return osError("mkdir", path, err);
  }
  return okStatus();
}

Status removeAll(const std::string& path) {
  if (path.empty()) return okStatus();
  return removeAllAt(AT_FDCWD, path.c_str(), path);
}

std::string tempDirectory() {
  const char* dir = ::getenv("TMPDIR");
  return dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
}

Result<TempDir> TempDir::create(std::string_view prefix) {
  std::string dir = tempDirectory();
  if (prefix.find('/') != std::string_view::npos) {
    return Error("mkdirtemp " + std::string(prefix) + ": pattern contains path separator");
  }
  std::string pattern = (dir.back() == '/' ? dir : dir + "/") + std::string(prefix);
  // mkdtemp replaces the X characters in place, so buf ends up holding the real path while pattern
  // stays intact for the error text.
  std::string buf = pattern + "XXXXXX";
  if (::mkdtemp(buf.data()) == nullptr) return osError("mkdirtemp", pattern + "*", errno);
  return TempDir(std::move(buf));
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  // Without this check a self-move would delete the directory it is meant to keep.
  if (this != &other) {
    (void)remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() { (void)remove(); }

Status TempDir::remove() {
  if (path_.empty()) return okStatus();
  Status status = removeAll(path_);
  // On failure the path is kept, so a later remove() or the destructor tries again.
  if (status.ok()) path_.clear();
  return status;
}

}  // namespace travik::base
