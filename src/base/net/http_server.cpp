#include "base/net/http_server.h"

#include "base/net/init_static.h"

#include <netdb.h>

#include <future>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "base/net/connection.h"
#include "base/net/server_core.h"
#include "base/net/tls_context.h"

namespace travik::base::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using net::ErrorCode;

namespace {

// Runs fn on `executor` and waits for it: used only while the I/O threads run.
void runOn(const asio::any_io_executor& executor, std::function<void()> fn) {
  std::promise<void> done;
  asio::post(executor, [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

Result<asio::ip::address> resolveListenAddress(const std::string& host) {
  ErrorCode ec;
  auto address = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  if (!ec) return address;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  net::initStatic();
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0 || list == nullptr) {
    if (list != nullptr) ::freeaddrinfo(list);
    return Error("lookup " + host + ": no such host");
  }
  tcp::endpoint ep;
  std::memcpy(ep.data(), list->ai_addr, list->ai_addrlen);
  ep.resize(list->ai_addrlen);
  ::freeaddrinfo(list);
  return ep.address();
}

}  // namespace

Server::Core::Core(ServerOptions o)
    : options(std::move(o)), acceptor(asio::make_strand(ioc)), acceptRetry(acceptor.get_executor()) {}

std::vector<std::shared_ptr<net::Connection>> Server::Core::liveConnections() {
  std::vector<std::shared_ptr<net::Connection>> out;
  std::lock_guard<std::mutex> lock(mu);
  for (auto& [id, weak] : connections) {
    if (auto conn = weak.lock()) out.push_back(std::move(conn));
  }
  return out;
}

void Server::Core::accept() {
  auto socket = std::make_shared<tcp::socket>(asio::make_strand(ioc));
  acceptor.async_accept(*socket, [this, socket](const ErrorCode& ec) {
    if (!acceptor.is_open() || shuttingDown) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly instead of spinning.
      acceptRetry.expires_after(std::chrono::milliseconds(50));
      acceptRetry.async_wait([this](const ErrorCode& e) {
        if (!e) accept();
      });
      return;
    }
    ErrorCode ignored;
    socket->set_option(tcp::no_delay(true), ignored);
    std::string remote = net::endpointText(socket->remote_endpoint(ignored));
    asio::any_io_executor executor = socket->get_executor();
    net::AnyStream stream = tls ? net::AnyStream::tls(std::move(*socket), *tls) : net::AnyStream::tcp(std::move(*socket));
    std::shared_ptr<net::Connection> conn;
    {
      std::lock_guard<std::mutex> lock(mu);
      std::uint64_t id = nextConnection++;
      conn = std::make_shared<net::Connection>(*this, std::move(stream), executor, std::move(remote), id);
      connections.emplace(id, conn);
    }
    asio::post(executor, [conn] { conn->start(); });
    accept();
  });
}

Server::Server(std::unique_ptr<Core> core) : core_(std::move(core)) {}

Server::~Server() {
  if (core_->started && !core_->stopped) (void)shutdown(std::chrono::milliseconds(0));
}

Result<std::unique_ptr<Server>> Server::create(ServerOptions options) {
  if (options.ioThreads < 1) options.ioThreads = 1;
  const std::string where = "listen tcp " + options.host + ":" + std::to_string(options.port);
  if (options.tlsCertFile.empty() != options.tlsKeyFile.empty()) {
    return Error(where + ": both a TLS certificate and a key are needed for HTTPS");
  }
  auto core = std::make_unique<Core>(options);
  if (!options.tlsCertFile.empty()) {
    TRAVIK_TRY_ASSIGN(core->tls, net::serverTlsContext(options.tlsCertFile, options.tlsKeyFile));
  }
  auto address = resolveListenAddress(options.host);
  if (!address) return Error::wrap(where, address.error());
  tcp::endpoint endpoint(*address, options.port);
  ErrorCode ec;
  core->acceptor.open(endpoint.protocol(), ec);
  if (ec) return Error(where + ": socket: " + ec.message());
  core->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  core->acceptor.bind(endpoint, ec);
  if (ec) return Error(where + ": bind: " + ec.message());
  core->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(where + ": listen: " + ec.message());
  core->port = core->acceptor.local_endpoint(ec).port();
  return std::unique_ptr<Server>(new Server(std::move(core)));
}

void Server::route(std::string path, Handler handler) {
  if (core_->started) return;  // the table is read without a lock once started
  core_->routes[std::move(path)] = std::move(handler);
}

void Server::setFallback(Handler handler) {
  if (core_->started) return;
  core_->fallback = std::move(handler);
}

std::uint16_t Server::port() const { return core_->port; }

Status Server::start() {
  Core& core = *core_;
  if (core.started || core.stopped) return Error("http: server already started");
  core.started = true;
  core.work.emplace(asio::make_work_guard(core.ioc));
  asio::post(core.acceptor.get_executor(), [&core] { core.accept(); });
  for (int i = 0; i < core.options.ioThreads; ++i) {
    core.ioThreads.emplace_back([&core] {
      for (;;) {
        try {
          core.ioc.run();
          return;
        } catch (...) {
          // A throwing completion handler must not take the server's I/O down with it.
        }
      }
    });
  }
  return okStatus();
}

Status Server::shutdown(std::chrono::milliseconds grace) {
  Core& core = *core_;
  if (core.stopped) return okStatus();
  core.stopped = true;
  core.shuttingDown = true;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  if (!core.started) {
    ErrorCode ignored;
    core.acceptor.close(ignored);
    return okStatus();
  }
  runOn(core.acceptor.get_executor(), [&core] {
    ErrorCode ignored;
    core.acceptor.close(ignored);
    core.acceptRetry.cancel();
  });
  for (auto& conn : core.liveConnections()) {
    asio::post(conn->executor(), [conn] { conn->closeIfIdle(); });
  }
  {
    std::unique_lock<std::mutex> lock(core.mu);
    core.cv.wait_until(lock, deadline, [&] { return core.activeHandlers == 0; });
  }
  // Closing before cancelling: a handler woken by its cancelled Context must find its
  // connection gone rather than finish its response after the grace period.
  for (auto& conn : core.liveConnections()) {
    runOn(conn->executor(), [conn] { conn->close(); });
  }
  core.root.cancel();
  core.workers.join();
  core.work.reset();
  core.ioc.stop();
  for (auto& t : core.ioThreads) t.join();
  core.ioThreads.clear();
  return okStatus();
}

}  // namespace travik::base::http
