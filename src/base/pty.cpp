/*
 * Opens a pseudo-terminal pair, sets its window size and moves bytes through the master end. The
 * steps of creation depend on their order: the master must be granted and unlocked before the
 * slave can be opened. Resizing and size queries pass the master's descriptor to the free
 * functions, and failed system calls come back as errors carrying their errno.
 */
#include "base/pty.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "base/oserror.h"

namespace travik::base {

Status setWindowSize(int fd, WindowSize size) {
  struct winsize ws = {};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) return osError("ioctl", "TIOCSWINSZ", errno);
  return okStatus();
}

Result<WindowSize> windowSize(int fd) {
  struct winsize ws = {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return osError("ioctl", "TIOCGWINSZ", errno);
  return WindowSize{ws.ws_row, ws.ws_col};
}

Result<Pty> Pty::create(unsigned short rows, unsigned short cols) {
  if (rows == 0 || cols == 0) {
    return errorf("pty: invalid window size %ux%u", static_cast<unsigned>(rows), static_cast<unsigned>(cols));
  }
  // An early return below destroys this object, and its UniqueFd members close whatever was opened
  // so far.
  Pty pty;
  // O_NOCTTY: a parent that happens to be a session leader without a terminal must not
  // acquire this one.
  pty.master_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pty.master_) return osError("open", "/dev/ptmx", errno);
  if (::grantpt(pty.master_.get()) != 0) return osError("grantpt", "", errno);
  if (::unlockpt(pty.master_.get()) != 0) return osError("unlockpt", "", errno);
  char name[PATH_MAX];
  // ptsname_r returns the error number itself, so err is reported instead of errno.
  if (int err = ::ptsname_r(pty.master_.get(), name, sizeof name); err != 0)
    return osError("ptsname", "", err);
  pty.slavePath_ = name;
#ifdef TIOCGPTPEER
  // Opening the peer through the master is immune to a /dev/pts that is not the
  // master's devpts instance (containers that mount their own).
  pty.slave_.reset(::ioctl(pty.master_.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
#endif
  // Still empty when TIOCGPTPEER is not defined at build time or the running kernel rejects it;
  // the slave is then opened by path.
  if (!pty.slave_) pty.slave_.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pty.slave_) return osError("open", name, errno);
  TRAVIK_TRY(pty.resize(rows, cols));
  return pty;
}

Status Pty::setNonBlocking(bool on) {
  int flags = ::fcntl(master_.get(), F_GETFL);
  if (flags < 0) return osError("fcntl", "", errno);
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
  // O_NONBLOCK changes.
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (::fcntl(master_.get(), F_SETFL, flags) != 0) return osError("fcntl", "", errno);
  return okStatus();
}

Status Pty::resize(unsigned short rows, unsigned short cols) {
  return setWindowSize(master_.get(), WindowSize{rows, cols});
}

Result<WindowSize> Pty::size() const { return windowSize(master_.get()); }

Result<std::size_t> Pty::read(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(master_.get(), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EIO) return std::size_t{0};
    return osError("read", slavePath_, errno);
  }
}

Result<std::size_t> Pty::write(std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(master_.get(), data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The terminal takes no more for now. If 4 of 10 bytes went in before this, 4 is returned and
    // the caller must resend from offset 4.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // A return of 0 sets no errno, so EIO stands in for it; retrying instead could loop forever.
    return osError("write", slavePath_, n < 0 ? errno : EIO);
  }
  return done;
}

}  // namespace travik::base
