// UniqueFd: the sole owner of one file descriptor.
//
// The descriptor is closed when the owner is destroyed or reset; release() hands it
// back to the caller without closing it. Move-only. A UniqueFd is not synchronised:
// one thread at a time uses a given owner, while distinct owners are independent.
#pragma once

namespace travik::base {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership; the caller now closes the descriptor.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes the owned descriptor (if any) and takes `fd`. A close error is ignored
  // here: callers that must know whether buffered data reached the file close a
  // released descriptor themselves.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace travik::base
