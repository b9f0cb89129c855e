#include "commands/task.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/oserror.h"
#include "base/quote.h"
#include "commands/output.h"
#include "process/env.h"
#include "process/ipc.h"

namespace travik::commands {

base::Status RunTaskList() {
  TRAVIK_TRY_ASSIGN(const process::IPCResponse response, process::SendCommand("list", ""));
  if (!response.Success) return base::Error("daemon returned error: " + response.Error);
  // Re-encoded as a free-form value: keys in byte order, whole numbers without fraction.
  TRAVIK_TRY_ASSIGN(std::string text, base::json::encode(response.Data.value_or(nullptr), 2));
  // A reply without data was encoded as null, so the output is still valid JSON.
  text += '\n';
  return writeStdout(text);
}

base::Status taskAction(const std::string& action, const std::string& name) {
  TRAVIK_TRY_ASSIGN(const process::IPCResponse response, process::SendCommand(action, name));
  if (!response.Success) return base::Error("daemon returned error: " + response.Error);
  return writeStdout("task " + base::quote(name) + ": " + action + " ok\n");
}

namespace {

// The last `lines` lines of the file open at fd (a last line without a line feed counts),
// read backwards from its end; `found` says how many there were.
std::string tailOf(int fd, int64_t lines, int64_t& found) {
  found = 0;
  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (size <= 0 || lines <= 0) return {};
  std::string tail;  // the bytes from `from` to the end
  off_t from = size;
  char last = 0;
  (void)!::pread(fd, &last, 1, size - 1);
  int64_t feeds = last == '\n' ? -1 : 0;  // the final line feed ends the last line, not another
  while (from > 0) {
    const off_t want = std::min<off_t>(from, 64 * 1024);
    std::string block(static_cast<size_t>(want), '\0');
    const ssize_t n = ::pread(fd, block.data(), block.size(), from - want);
    if (n != want) break;
    from -= want;
    for (size_t i = block.size(); i-- > 0;) {
      if (block[i] != '\n') continue;
      if (++feeds == lines) {
        found = lines;
        return block.substr(i + 1) + tail;
      }
    }
    tail = block + tail;
  }
  found = feeds + 1;
  return tail;
}

ino_t inodeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// Copies what fd holds from its position on to standard output.
base::Status drain(int fd) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    TRAVIK_TRY(writeStdout(std::string(buf, static_cast<size_t>(n))));
  }
}

}  // namespace

base::Status RunTaskLogs(const std::string& name, int64_t lines, bool follow) {
  TRAVIK_TRY_ASSIGN(const std::string dir, process::LogDir());
  const std::string path = process::taskLogFile(dir, name);
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return base::Error::wrap("failed to open log file " + path, base::osError("open", path, errno));
  }
  int64_t found = 0;
  std::string text = tailOf(fd.get(), lines, found);
  if (found < lines) {
    // The rest from before the last rotation.
    if (base::UniqueFd older(::open((path + ".1").c_str(), O_RDONLY | O_CLOEXEC)); older) {
      int64_t more = 0;
      text = tailOf(older.get(), lines - found, more) + text;
    }
  }
  TRAVIK_TRY(writeStdout(text));
  if (!follow) return {};
  (void)::lseek(fd.get(), 0, SEEK_END);
  for (;;) {
    TRAVIK_TRY(drain(fd.get()));
    // Rotated: the old file is complete under its new name before the new one appears,
    // so what it got last is read before the new file is followed from its start.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_ino != inodeOf(fd.get())) {
      base::UniqueFd next(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (next) {
        TRAVIK_TRY(drain(fd.get()));
        fd = std::move(next);
        continue;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace travik::commands
