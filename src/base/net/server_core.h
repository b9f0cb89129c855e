// Server::Core: the state an HTTP server shares with its connections.
//
// Declaration order is destruction order in reverse, and it matters: connections may
// be destroyed while the io_context is torn down, and they then still unregister
// themselves from `connections` and use `mu`, so those come first.
//
// Internal to src/base/net. Threads: as marked per member.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/net/http_server.h"
#include "base/net/worker_pool.h"

namespace travik::base::net {
class Connection;
class AnyStream;

// Logs "http: <where> threw: <text>" for the exception in flight; call it only in a
// catch block. What the server survives is still a bug worth a line.
void logCaught(std::string_view where);
}  // namespace travik::base::net

namespace travik::base::http {

struct Server::Core {
  // One route: exactly one of the three handlers is set.
  struct Route {
    Handler blocking;
    StreamHandler stream;
    UpgradeHandler upgrade;
    std::size_t maxBodyBytes = 0;
  };

  ServerOptions options;
  std::size_t maxConnections = 0;  // fixed at create()
  std::uint16_t port = 0;
  std::unordered_map<std::string, Route> routes;  // fixed once started
  Handler fallback;                               // fixed once started; may be empty

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::uint64_t, std::weak_ptr<net::Connection>> connections;  // guarded by mu
  std::uint64_t nextConnection = 1;                                     // guarded by mu
  int activeHandlers = 0;                                               // guarded by mu

  std::atomic<bool> shuttingDown{false};
  // Parent of every request's Context: cancelling it cancels all handlers at once.
  Context root = Context::withCancel(Context::background());
  net::WorkerPool workers;
  std::unique_ptr<boost::asio::ssl::context> tls;

  boost::asio::io_context ioc;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  boost::asio::any_io_executor acceptStrand;
  // Exactly one is open: TCP, or a Unix-domain socket at options.unixSocketPath.
  boost::asio::ip::tcp::acceptor acceptor;
  boost::asio::local::stream_protocol::acceptor unixAcceptor;
  dev_t unixDevice = 0;  // the socket file's identity, to remove only our own
  ino_t unixInode = 0;
  boost::asio::steady_timer acceptRetry;  // on acceptStrand
  std::vector<std::thread> ioThreads;
  bool started = false;  // controlling thread only
  bool stopped = false;  // controlling thread only

  explicit Core(ServerOptions o);
  // Work that shutdown() waits for: a running handler, an open stream. Any thread.
  void workStarted();
  void workEnded();
  void accept();         // on acceptStrand
  bool full();           // the connection cap is reached; any thread
  void closeAcceptor();  // on acceptStrand
  void adopt(net::AnyStream stream, boost::asio::any_io_executor executor, std::string remote);
  std::vector<std::shared_ptr<net::Connection>> liveConnections();
  // The route of a request target (origin or absolute form), or null; `path` gets its
  // decoded path, `query` its raw query. False: the target does not parse. Any thread.
  bool findRoute(std::string_view target, const Route*& route, std::string* path = nullptr,
                 std::string* query = nullptr) const;
  // The most body bytes a request to `target` may carry before it is routed.
  std::size_t bodyLimitFor(std::string_view target) const;
};

}  // namespace travik::base::http
