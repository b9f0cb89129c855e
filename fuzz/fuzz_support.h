// What the fuzz targets share: a check that names its line and aborts (libFuzzer keeps
// the input); the cuts that feed one input to an incremental reader in pieces of
// changing sizes, so that a target can compare a piecewise read with a whole one; and
// loopback socket calls that go on when libFuzzer's timer signal interrupts them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace travik::fuzz {

inline void check(bool condition, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  if (condition) return;
  std::fprintf(stderr, "check failed at %s:%d\n", file, line);
  std::abort();
}

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// `input` cut into pieces of 1 to 8 bytes, the sizes taken from the input's own bytes so
// that every input is cut its own way (and the same way on every run).
inline std::vector<std::string_view> pieces(std::string_view input) {
  std::vector<std::string_view> out;
  size_t at = 0;
  for (size_t i = 0; at < input.size(); ++i) {
    const size_t n = 1 + static_cast<unsigned char>(input[i % input.size()]) % 8;
    out.push_back(input.substr(at, n));
    at += out.back().size();
  }
  return out;
}

// read(2), again while interrupted.
inline ssize_t readSome(int fd, char* buffer, size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Sends all of `bytes` unless the peer stops taking them; false then.
inline bool sendAll(int fd, std::string_view bytes) {
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// A connected socket to 127.0.0.1:port.
inline int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  check(fd >= 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Interrupted, the connection goes on being made: wait for it.
    check(errno == EINTR);
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0) check(errno == EINTR);
    int error = 0;
    socklen_t length = sizeof error;
    check(::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0);
  }
  return fd;
}

}  // namespace travik::fuzz
