// UpgradedConnection: a server connection after a protocol switch (WebSocket).
//
// The stream carries the bytes read after the request's head as a prefix of its first
// reads. The connection stays known to its server until this object is destroyed, so the
// server's shutdown still closes it: the new owner registers a closer for that, which
// runs on the connection's strand. The owner must release this before the server that
// accepted the connection is destroyed.
//
// Internal to src/base/net. Threads: strand-only, like the stream.
#pragma once

#include <functional>
#include <memory>

#include "base/net/any_stream.h"
#include "base/net/http_server.h"

namespace travik::base::net {
class Connection;
}

namespace travik::base::http {

struct UpgradedConnection {
  net::AnyStream stream;
  net::asio::any_io_executor executor;  // the connection's strand
  std::chrono::milliseconds writeStallTimeout{0};
  // Strand: called when the server closes the connection (shutdown); must close the
  // socket, which ends every operation in flight.
  void setCloser(std::function<void()> closer);

  std::shared_ptr<net::Connection> connection;  // keeps it registered with the server
};

}  // namespace travik::base::http
