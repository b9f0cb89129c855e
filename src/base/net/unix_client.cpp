/*
 * Performs one request and answer over a fresh non-blocking Unix-domain socket. unixRoundTrip
 * connects, sends the whole request, then reads in a loop until frame reports a whole answer, the
 * peer closes or the size limit is reached. When the socket would block it sleeps in waitFor,
 * which also watches the Context. Cancelling shuts the socket down, so the send and receive steps
 * ask the Context before blaming the socket.
 */
#include "base/net/unix_client.h"

#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/fd.h"

namespace travik::base::net {
namespace {

Error sysError(const std::string& op, const std::string& path, int err) {
  return Error(op + " unix " + path + ": " + std::strerror(err));
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Waits until fd is ready for `events`, the Context ends, or its deadline passes.
Status waitFor(const Context& ctx, int fd, short events) {
  for (;;) {
    if (auto err = ctx.err()) return *err;
    int timeout = -1;  // cancellation wakes the poll by shutting the socket down
    if (auto left = ctx.remaining()) {
      // The cast rounds down, so 1 ms is added: with 0.4 ms left the poll sleeps 1 ms instead of
      // spinning on a time-out of 0.
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count() + 1;
      timeout = static_cast<int>(std::min<long long>(ms, 1 << 30));
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, timeout);
    // Errors and hang-ups count as ready too; the caller's next socket call reports them.
    if (n > 0) return okStatus();
    if (n < 0 && errno != EINTR) return Error(std::string("poll: ") + std::strerror(errno));
  }
}

// Checks for `events` on fd without sleeping until `spin` has passed, letting other
// threads run between checks; true once ready.
bool readyWithin(int fd, short events, std::chrono::microseconds spin) {
  if (spin.count() <= 0) return false;
  const auto until = std::chrono::steady_clock::now() + spin;
  do {
    pollfd p{fd, events, 0};
    if (::poll(&p, 1, 0) > 0) return true;
    ::sched_yield();
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

}  // namespace

Result<std::string> unixRoundTrip(const Context& ctx, const UnixExchange& exchange) {
  const std::string& path = exchange.path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Error("dial unix " + path + ": connect: path too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return sysError("dial", path, errno);
  // Declared after fd and so destroyed before it: the registration is gone before the descriptor
  // is closed and its number can be reused.
  Context::Registration wake = ctx.onCancel([raw = fd.get()] { ::shutdown(raw, SHUT_RDWR); });
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) {
      return Error("dial unix " + path + ": connect: " + lowerFirst(std::strerror(errno)));
    }
    TRAVIK_TRY(waitFor(ctx, fd.get(), POLLOUT));
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return Error("dial unix " + path + ": connect: " + lowerFirst(std::strerror(err)));
  }
  std::size_t sent = 0;
  while (sent < exchange.request.size()) {
    // With MSG_NOSIGNAL a closed peer gives EPIPE here instead of a SIGPIPE, which by default ends
    // the process.
    ssize_t n =
        ::send(fd.get(), exchange.request.data() + sent, exchange.request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      TRAVIK_TRY(waitFor(ctx, fd.get(), POLLOUT));
      continue;
    }
    if (auto err = ctx.err()) return *err;
    return sysError("write", path, errno);
  }
  std::string answer;
  char buf[16384];
  bool spun = false;
  for (;;) {
    if (exchange.frame && !answer.empty()) {
      // frame is given everything received so far, not just the new bytes; what follows the whole
      // answer is dropped.
      std::size_t whole = exchange.frame(answer);
      if (whole > 0 && whole <= answer.size()) {
        answer.resize(whole);
        return answer;
      }
    }
    // Tested after frame, so a whole answer of exactly maxAnswerBytes passes. It also keeps the
    // length given to recv above 0, where a result of 0 would look like the peer closing.
    if (answer.size() >= exchange.maxAnswerBytes) {
      return Error("read unix " + path + ": answer larger than " + std::to_string(exchange.maxAnswerBytes) +
                   " bytes");
    }
    ssize_t n = ::recv(fd.get(), buf, std::min(sizeof buf, exchange.maxAnswerBytes - answer.size()), 0);
    if (n > 0) {
      answer.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      // The shutdown done on cancellation also makes recv return 0; the Context tells it from the
      // peer's close.
      if (auto err = ctx.err()) return *err;
      return answer;
    }
    if (errno == EAGAIN || errno == EINTR) {
      // Spins at most once per call, before the first sleep; later gaps go straight to waitFor.
      if (!spun) {
        spun = true;
        if (readyWithin(fd.get(), POLLIN, exchange.spin)) continue;
      }
      TRAVIK_TRY(waitFor(ctx, fd.get(), POLLIN));
      continue;
    }
    if (auto err = ctx.err()) return *err;
    return sysError("read", path, errno);
  }
}

}  // namespace travik::base::net
