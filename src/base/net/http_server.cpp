/*
 * Opens the listening socket, accepts connections on a few I/O threads and takes the server down
 * in order. create() binds and listens, the route methods fill a table, and start() freezes that
 * table and launches the threads that run accept(); each socket it takes becomes a Connection on
 * its own strand. Core holds the shared state: mu guards the connection table and the handler
 * count, while the acceptors and the retry timer belong to acceptStrand. shutdown() stops
 * accepting, waits for handlers, closes connections and only then stops the threads.
 */
#include "base/net/http_server.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstring>
#include <future>
#include <system_error>
#include <thread>

#include "base/net/connection.h"
#include "base/net/init_static.h"
#include "base/net/resolve.h"
#include "base/net/server_core.h"
#include "base/net/tls_context.h"
#include "base/thread.h"

namespace travik::base::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using net::ErrorCode;

namespace {

// Runs fn on `executor` and waits for it: used only while the I/O threads run.
void runOn(const asio::any_io_executor& executor, std::function<void()> fn) {
  // fn and done are captured by reference, which holds because this thread waits below. The caller
  // must not itself be running on executor, or it would block the very work it waits for.
  std::promise<void> done;
  asio::post(executor, [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

// An empty host listens on every IPv4 address; of a name's several addresses the first is used.
Result<asio::ip::address> resolveListenAddress(const std::string& host) {
  ErrorCode ec;
  auto address = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  if (!ec) return address;
  // The same lookup as the client's, so "localhost" is loopback even without a hosts file.
  TRAVIK_TRY_ASSIGN(auto endpoints, net::lookupHost(host, 0));
  if (endpoints.empty()) return Error("lookup " + host + ": no such host");
  return endpoints.front().address();
}

// Descriptors kept free for the process itself (listeners, the event loop, log files,
// children's pipes) when the connection cap comes from the descriptor limit.
constexpr std::size_t kReservedDescriptors = 64;
constexpr std::size_t kDefaultMaxConnections = 1024;

// An explicit maxConnections is taken as it is. Otherwise the soft descriptor limit is shared out:
// 256 descriptors at 2 per connection leave 192 after the reserve, so 96 connections. A limit of
// 100 is too small for the reserve, so half of it, 50, is divided instead. The computed result
// stays between 1 and 1024.
std::size_t connectionCap(const ServerOptions& options) {
  if (options.maxConnections > 0) return options.maxConnections;
  std::size_t cap = kDefaultMaxConnections;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const std::size_t per = static_cast<std::size_t>(std::max(1, options.descriptorsPerConnection));
    const std::size_t soft = static_cast<std::size_t>(limit.rlim_cur);
    const std::size_t room = soft > 2 * kReservedDescriptors ? soft - kReservedDescriptors : soft / 2;
    cap = std::min(cap, std::max<std::size_t>(1, room / per));
  }
  return cap;
}

}  // namespace

Server::Core::Core(ServerOptions o)
    : options(std::move(o)),
      workers(options.maxWorkers, options.maxQueued),
      acceptStrand(asio::make_strand(ioc)),
      acceptor(acceptStrand),
      unixAcceptor(acceptStrand),
      acceptRetry(acceptStrand) {}

// Turns the weak entries into owning pointers under the lock, so callers can work on the
// connections after it is released without one being destroyed meanwhile. Expired entries are
// skipped.
std::vector<std::shared_ptr<net::Connection>> Server::Core::liveConnections() {
  std::vector<std::shared_ptr<net::Connection>> out;
  std::lock_guard<std::mutex> lock(mu);
  for (auto& [id, weak] : connections) {
    if (auto conn = weak.lock()) out.push_back(std::move(conn));
  }
  return out;
}

// Returns false only when the target cannot be parsed; a path without a route gives true with
// route null, which leaves room for the fallback. Paths match exactly after decoding, while the
// query stays encoded: "/a%20b?x=%31" gives the path "/a b" and the query "x=%31".
bool Server::Core::findRoute(std::string_view target, const Route*& route, std::string* path,
                             std::string* query) const {
  route = nullptr;
  std::string decoded;
  std::string rawQuery;
  if (auto origin = boost::urls::parse_origin_form(target)) {
    decoded = origin->path();
    rawQuery = std::string(origin->encoded_query());
  } else if (auto absolute = boost::urls::parse_absolute_uri(target)) {
    decoded = absolute->path();
    rawQuery = std::string(absolute->encoded_query());
  } else {
    return false;
  }
  if (auto found = routes.find(decoded); found != routes.end()) route = &found->second;
  if (path != nullptr) *path = std::move(decoded);
  if (query != nullptr) *query = std::move(rawQuery);
  return true;
}

// Gives 0 when the target cannot be parsed or when neither a route nor a fallback would serve it.
std::size_t Server::Core::bodyLimitFor(std::string_view target) const {
  const Route* route = nullptr;
  if (!findRoute(target, route)) return 0;
  if (route != nullptr) return route->maxBodyBytes;
  return fallback ? options.maxBodyBytes : 0;
}

// accept() calls this in the same strand handler that then adopts the socket, so two accepts
// cannot both take the last place.
bool Server::Core::full() {
  std::lock_guard<std::mutex> lock(mu);
  return connections.size() >= maxConnections;
}

void Server::Core::workStarted() {
  std::lock_guard<std::mutex> lock(mu);
  ++activeHandlers;
}

// Must pair with one workStarted(), since shutdown() waits on cv until the count is back to 0.
void Server::Core::workEnded() {
  std::lock_guard<std::mutex> lock(mu);
  --activeHandlers;
  cv.notify_all();
}

void Server::Core::adopt(net::AnyStream stream, asio::any_io_executor executor, std::string remote) {
  std::shared_ptr<net::Connection> conn;
  {
    std::lock_guard<std::mutex> lock(mu);
    std::uint64_t id = nextConnection++;
    conn = std::make_shared<net::Connection>(*this, std::move(stream), executor, std::move(remote), id);
    connections.emplace(id, conn);
  }
  // The table keeps only a weak pointer; this lambda owns the connection until start() has run on
  // its strand.
  asio::post(executor, [conn] { conn->start(); });
}

// Starts one asynchronous accept whose handler starts the next, so one is pending at a time. It
// runs on acceptStrand, and an open Unix acceptor is used in place of the TCP one.
void Server::Core::accept() {
  auto onError = [this] {
    // Out of descriptors and the like: try again shortly instead of spinning.
    acceptRetry.expires_after(std::chrono::milliseconds(50));
    // closeAcceptor() cancels the timer, which arrives here as an error and ends the retries.
    acceptRetry.async_wait([this](const ErrorCode& e) {
      if (!e) accept();
    });
  };
  if (unixAcceptor.is_open()) {
    auto socket = std::make_shared<asio::local::stream_protocol::socket>(asio::make_strand(ioc));
    unixAcceptor.async_accept(*socket, [this, socket, onError](const ErrorCode& ec) {
      // Closing the acceptor also completes the pending accept. Returning here ends the chain and
      // drops a socket that came in during shutdown.
      if (!unixAcceptor.is_open() || shuttingDown) return;
      if (ec) return onError();
      if (full()) {
        ErrorCode ignored;
        socket->close(ignored);
        return accept();
      }
      asio::any_io_executor executor = socket->get_executor();
      adopt(net::AnyStream::unixSocket(std::move(*socket)), executor, "unix");
      accept();
    });
    return;
  }
  auto socket = std::make_shared<tcp::socket>(asio::make_strand(ioc));
  acceptor.async_accept(*socket, [this, socket, onError](const ErrorCode& ec) {
    if (!acceptor.is_open() || shuttingDown) return;
    if (ec) return onError();
    ErrorCode ignored;
    if (full()) {
      // Beyond the cap a connection is closed at once, before it costs anything more:
      // those already open keep being served, and the backlog keeps moving.
      socket->close(ignored);
      return accept();
    }
    socket->set_option(tcp::no_delay(true), ignored);
    // The peer may be gone already, so the form that reports an error instead of throwing is used.
    std::string remote = net::endpointText(socket->remote_endpoint(ignored));
    asio::any_io_executor executor = socket->get_executor();
    adopt(tls ? net::AnyStream::tls(std::move(*socket), *tls) : net::AnyStream::tcp(std::move(*socket)),
          executor, std::move(remote));
    accept();
  });
}

void Server::Core::closeAcceptor() {
  ErrorCode ignored;
  acceptor.close(ignored);
  if (unixAcceptor.is_open()) {
    unixAcceptor.close(ignored);
    // Remove the socket file only while it is still ours: another server may have
    // replaced it since.
    struct stat st {};
    if (::lstat(options.unixSocketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
        st.st_dev == unixDevice && st.st_ino == unixInode) {
      ::unlink(options.unixSocketPath.c_str());
    }
  }
  acceptRetry.cancel();
}

namespace {

// Failures after bind() remove the socket file again, so that it does not block a later attempt. A
// file already at the path is left alone and makes bind() fail.
Status listenUnix(Server::Core& core) {
  const std::string& path = core.options.unixSocketPath;
  const std::string where = "listen unix " + path;
  using local = asio::local::stream_protocol;
  // A path that does not fit a socket address (a long home folder) is an error like any
  // other; the endpoint's constructor would throw.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return Error(where + ": bind: invalid argument");
  ErrorCode ec;
  core.unixAcceptor.open(local(), ec);
  if (ec) return Error(where + ": socket: " + ec.message());
  // On Linux the mode of a socket's inode before bind() is the mode of the file that
  // bind() creates (less the umask), so the file is never more open than asked; chmod
  // afterwards sets it exactly.
  (void)::fchmod(core.unixAcceptor.native_handle(), core.options.unixSocketMode);
  core.unixAcceptor.bind(local::endpoint(path), ec);
  if (ec) return Error(where + ": bind: " + ec.message());
  if (::chmod(path.c_str(), core.options.unixSocketMode) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return Error(where + ": chmod: " + std::strerror(err));
  }
  // closeAcceptor() compares this identity with the file at the path before removing it.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    core.unixDevice = st.st_dev;
    core.unixInode = st.st_ino;
  }
  core.unixAcceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    ::unlink(path.c_str());
    return Error(where + ": listen: " + ec.message());
  }
  return okStatus();
}

}  // namespace

Server::Server(std::unique_ptr<Core> core) : core_(std::move(core)) {}

// Without an earlier shutdown() the destructor performs one with no grace for running handlers.
Server::~Server() {
  if (!core_->stopped) (void)shutdown(std::chrono::milliseconds(0));
}

// The socket already listens when this returns, so clients can connect and wait in the backlog
// until start(). An error on the way destroys core and closes its acceptor with it.
Result<std::unique_ptr<Server>> Server::create(ServerOptions options) {
  if (options.ioThreads < 1) options.ioThreads = 1;
  const std::string where = "listen tcp " + options.host + ":" + std::to_string(options.port);
  if (options.tlsCertFile.empty() != options.tlsKeyFile.empty()) {
    return Error(where + ": both a TLS certificate and a key are needed for HTTPS");
  }
  auto core = std::make_unique<Core>(options);
  core->maxConnections = connectionCap(options);
  if (!options.tlsCertFile.empty()) {
    TRAVIK_TRY_ASSIGN(core->tls, net::serverTlsContext(options.tlsCertFile, options.tlsKeyFile));
  }
  if (!options.unixSocketPath.empty()) {
    TRAVIK_TRY(listenUnix(*core));
    return std::unique_ptr<Server>(new Server(std::move(core)));
  }
  auto address = resolveListenAddress(options.host);
  if (!address) return Error::wrap(where, address.error());
  tcp::endpoint endpoint(*address, options.port);
  ErrorCode ec;
  core->acceptor.open(endpoint.protocol(), ec);
  if (ec) return Error(where + ": socket: " + ec.message());
  // A failure to set these options is not fatal: bind() overwrites ec.
  core->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  // "::" serves IPv4 too (as mapped addresses), whatever the system's default.
  if (address->is_v6()) core->acceptor.set_option(asio::ip::v6_only(false), ec);
  core->acceptor.bind(endpoint, ec);
  if (ec) return Error(where + ": bind: " + ec.message());
  core->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(where + ": listen: " + ec.message());
  // With port 0 the system picks one, so the real number is read back from the socket.
  core->port = core->acceptor.local_endpoint(ec).port();
  return std::unique_ptr<Server>(new Server(std::move(core)));
}

void Server::route(std::string path, Handler handler, RouteOptions options) {
  if (core_->started) return;  // the table is read without a lock once started
  // Registering a path again replaces its earlier entry, even one of another kind. Of the three
  // handler slots this fills the first; routeStream() and routeUpgrade() fill the others.
  core_->routes[std::move(path)] = Core::Route{std::move(handler), nullptr, nullptr,
                                               options.maxBodyBytes.value_or(core_->options.maxBodyBytes)};
}

void Server::routeStream(std::string path, StreamHandler handler, RouteOptions options) {
  if (core_->started) return;
  core_->routes[std::move(path)] = Core::Route{nullptr, std::move(handler), nullptr,
                                               options.maxBodyBytes.value_or(core_->options.maxBodyBytes)};
}

void Server::routeUpgrade(std::string path, UpgradeHandler handler, RouteOptions options) {
  if (core_->started) return;
  core_->routes[std::move(path)] = Core::Route{nullptr, nullptr, std::move(handler),
                                               options.maxBodyBytes.value_or(core_->options.maxBodyBytes)};
}

void Server::setFallback(Handler handler) {
  if (core_->started) return;
  core_->fallback = std::move(handler);
}

std::uint16_t Server::port() const { return core_->port; }

std::size_t Server::maxConnections() const { return core_->maxConnections; }

Status Server::start() {
  Core& core = *core_;
  if (core.started || core.stopped) return Error("http: server already started");
  core.started = true;
  // Keeps run() from returning while no operation is pending; shutdown() releases it.
  core.work.emplace(asio::make_work_guard(core.ioc));
  asio::post(core.acceptStrand, [&core] { core.accept(); });
  for (int i = 0; i < core.options.ioThreads; ++i) {
    auto started = startThread("an I/O thread", [&core] {
      // After an exception run() may be called again without a restart, so the thread goes on with
      // the remaining handlers. A normal return, after ioc.stop(), ends it.
      for (;;) {
        try {
          core.ioc.run();
          return;
        } catch (...) {
          // A throwing completion handler must not take the server's I/O down with it.
          net::logCaught("a completion handler on an I/O thread");
        }
      }
    });
    if (!started.ok()) {
      // A process limit: serve with the threads there are, or fail without any.
      if (!core.ioThreads.empty()) break;
      (void)shutdown(std::chrono::milliseconds(0));
      return Error::wrap("http", started.error());
    }
    core.ioThreads.push_back(std::move(*started));
  }
  return okStatus();
}

void Server::stopAccepting() {
  Core& core = *core_;
  if (core.stopped || core.shuttingDown) return;
  // Set before the acceptor closes, so an accept that completes in between is turned away.
  core.shuttingDown = true;
  if (!core.started) {
    core.closeAcceptor();
    return;
  }
  // Waiting here means that an accept handler already running has adopted its connection, so the
  // list below includes it.
  runOn(core.acceptStrand, [&core] { core.closeAcceptor(); });
  for (auto& conn : core.liveConnections()) {
    asio::post(conn->executor(), [conn] { conn->closeIfIdle(); });
  }
}

// Polls every 10 ms, asking each connection on its own strand. The state is tested before the
// deadline, so even a grace of 0 makes one check.
bool Server::finishRequests(std::chrono::milliseconds grace) {
  Core& core = *core_;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  stopAccepting();
  if (core.stopped || !core.started) return true;
  for (;;) {
    bool busy = false;
    for (auto& conn : core.liveConnections()) {
      runOn(conn->executor(), [&] { busy = conn->requestInProgress(); });
      if (busy) break;
    }
    if (!busy) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Must be called from outside the I/O threads, as it waits for work on them and joins them.
Status Server::shutdown(std::chrono::milliseconds grace) {
  Core& core = *core_;
  if (core.stopped) return okStatus();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  stopAccepting();
  // Set after stopAccepting(), which would return without closing anything if stopped were already
  // true.
  core.stopped = true;
  if (!core.started) return okStatus();
  {
    // The grace runs from the start of the call: if stopAccepting() took 1 s of 5 s, 4 s remain
    // here.
    std::unique_lock<std::mutex> lock(core.mu);
    core.cv.wait_until(lock, deadline, [&] { return core.activeHandlers == 0; });
  }
  // Closing before cancelling: a handler woken by its cancelled Context must find its
  // connection gone rather than finish its response after the grace period.
  for (auto& conn : core.liveConnections()) {
    runOn(conn->executor(), [conn] { conn->close(); });
  }
  core.root.cancel();
  // Joined before ioc.stop(), so handlers have running I/O threads behind their connections until
  // they end.
  core.workers.join();
  core.work.reset();
  // Makes run() return even with handlers still queued, so the joins below do not wait for
  // leftover work.
  core.ioc.stop();
  for (auto& t : core.ioThreads) t.join();
  core.ioThreads.clear();
  return okStatus();
}

}  // namespace travik::base::http
