// The client side of a one-request-per-connection protocol on a Unix-domain stream
// socket (the daemon's control socket): connect, write the request, read until a whole
// answer has arrived or the peer closes.
//
// Threads: any; each call uses its own connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace travik::base::net {

struct UnixExchange {
  std::string path;
  std::string request;
  // The length of a whole answer once one has arrived in `received`, else 0. Empty:
  // read until the peer closes.
  std::function<std::size_t(std::string_view received)> frame;
  std::size_t maxAnswerBytes = 16 << 20;
  // How long to keep checking for the answer, yielding the CPU between checks, before
  // sleeping until it arrives. A local daemon answers within a fraction of a millisecond,
  // and waking a caller that went to sleep costs about as much again.
  std::chrono::microseconds spin{0};
};

// The answer (what arrived when the peer closed, if frame never found a whole one).
// Errors read like "dial unix PATH: connect: no such file or directory", "write unix
// PATH: ...", "read unix PATH: ...", or the Context's error when it ends first.
Result<std::string> unixRoundTrip(const Context& ctx, const UnixExchange& exchange);

}  // namespace travik::base::net
