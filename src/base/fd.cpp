#include "base/fd.h"

#include <unistd.h>

namespace travik::base {

void UniqueFd::reset(int fd) {
  // Linux releases the descriptor even when close fails (EINTR included), so retrying
  // could close a descriptor another thread has just been given.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

}  // namespace travik::base
