/*
 * Decides which file a command name stands for and whether it may be run. lookPath() puts its
 * candidates through checkExecutable() and takes the first that passes, while failures come back
 * as an ExecError wrapping the reason. executablePath() stands apart and only reads a link.
 */
#include "base/lookpath.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "base/oserror.h"
#include "base/quote.h"

namespace travik::base {

ExecError::ExecError(std::string name, Error cause, bool notFound)
    : name_(std::move(name)), cause_(std::move(cause)), notFound_(notFound) {}

std::string ExecError::text() const { return "exec: " + quote(name_) + ": " + cause_.text(); }

namespace {

// Go's rule: a directory is not executable; otherwise ask the kernel with the effective
// ids, falling back to the mode bits where that question cannot be asked.
std::optional<Error> checkExecutable(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return osError("stat", file, errno);
  if (S_ISDIR(st.st_mode)) return Error(errnoText(EISDIR));
  if (::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0) return std::nullopt;
  // Just these two errors lead on to the mode bits, where an execute bit for owner, group or
  // others is enough.
  if (errno != ENOSYS && errno != EPERM) return Error(errnoText(errno));
  if (st.st_mode & 0111) return std::nullopt;
  return Error(errnoText(EACCES));
}

}  // namespace

Result<std::string> lookPath(std::string_view name) {
  std::string file(name);
  if (file.find('/') != std::string::npos) {
    if (std::optional<Error> err = checkExecutable(file)) return Error::make<ExecError>(file, *err, false);
    return file;
  }
  const char* pathEnv = ::getenv("PATH");
  std::string_view dirs = pathEnv != nullptr ? pathEnv : "";
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    // "/bin:" leaves an empty rest, which would end the loop before the current directory was
    // tried.
    if (colon != std::string_view::npos && dirs.empty()) dirs = ".";  // trailing ':' is "."
    std::string candidate = dir.empty() || dir == "." ? file : dir == "/" ? "/" + file : dir + "/" + file;
    // A result that holds a value is an error, so the search moves on.
    if (checkExecutable(candidate)) continue;
    // This ends the search, even if a later absolute directory also has the program.
    if (candidate[0] != '/') {
      return Error::make<ExecError>(file, Error("cannot run executable found relative to current directory"),
                                    false);
    }
    return candidate;
  }
  return Error::make<ExecError>(file, Error("executable file not found in $PATH"), true);
}

std::string executablePath() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return "";
    // readlink cuts long paths silently and adds no terminator, so a completely filled buffer may
    // hold a truncated path and is doubled for another try.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace travik::base
