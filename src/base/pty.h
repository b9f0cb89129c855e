// Pseudo-terminals: the owner of one PTY pair, for running an interactive program
// (a login shell, an editor) whose screen is relayed elsewhere.
//
//   TRAVIK_TRY_ASSIGN(Pty pty, Pty::create(24, 80));
//   SpawnOptions options;
//   options.argv = {"bash", "-l"};
//   options.pty = &pty;            // session leader, the slave as controlling terminal
//   options.closePtySlave = true;  // the parent keeps only the master
//   TRAVIK_TRY_ASSIGN(Child child, Child::spawn(options));
//   ... read and write pty.masterFd(), pty.resize(rows, cols) on a window change,
//   ... poll child.pidfd() and call child.tryWait() when it is readable.
//
// Both descriptors are close-on-exec, so no other child inherits the pair; the child
// given the PTY through SpawnOptions gets the slave as its standard streams. The master
// is blocking unless setNonBlocking(true) was called (an event loop needs it so).
//
// Once every slave descriptor is closed (the parent closed its copy and the shell and
// its jobs exited), Linux reports reads of the master as EIO; read() maps that to 0,
// the end of the terminal's output. Data the child wrote before exiting can still be
// read until then.
//
// Threads: a Pty is owned by one thread. resize() and write() may be called from another
// thread while one thread reads the master (they touch no state of the owner), but not
// while the owner moves, closes or destroys it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace travik::base {

struct WindowSize {
  unsigned short rows = 0;
  unsigned short cols = 0;
  bool operator==(const WindowSize&) const = default;
};

// Sets the window size of the terminal behind `fd` (master or slave) with TIOCSWINSZ.
// The kernel sends SIGWINCH to the terminal's foreground process group when the size
// changes. For callers that moved the master into an event loop of their own.
Status setWindowSize(int fd, WindowSize size);
Result<WindowSize> windowSize(int fd);

class Pty {
 public:
  // Opens a new pair with this window size. rows and cols must not be 0.
  static Result<Pty> create(unsigned short rows, unsigned short cols);

  Pty() = default;
  Pty(Pty&&) noexcept = default;
  Pty& operator=(Pty&&) noexcept = default;
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // -1 once released or closed.
  int masterFd() const { return master_.get(); }
  int slaveFd() const { return slave_.get(); }
  // The slave's device path, e.g. "/dev/pts/3".
  const std::string& slavePath() const { return slavePath_; }

  // Closes the parent's copy of the slave; the child given it keeps its own.
  void closeSlave() { slave_.reset(); }
  // Hands the master over (e.g. to an event loop's descriptor object). resize() and
  // the I/O members no longer work after this; use setWindowSize() on the fd.
  UniqueFd releaseMaster() { return std::move(master_); }

  Status setNonBlocking(bool on);
  Status resize(unsigned short rows, unsigned short cols);
  Result<WindowSize> size() const;

  // Reads what the terminal's programs wrote: the byte count, 0 once the terminal is
  // hung up (see above). A non-blocking master with nothing to read gives an OsError
  // with errnum EAGAIN. EINTR is retried.
  Result<std::size_t> read(char* buffer, std::size_t size);
  // Writes keyboard input. Blocking: all of data. Non-blocking: what fitted, maybe 0.
  Result<std::size_t> write(std::string_view data);

 private:
  UniqueFd master_;
  UniqueFd slave_;
  std::string slavePath_;
};

}  // namespace travik::base
