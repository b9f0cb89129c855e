// A blocking WebSocket client (Beast's) over TCP or TLS, for the WebSocket tests and the
// echo benchmark. Each program includes it from one source only: that source then holds
// its instantiations of Beast's client stream.
//
// A watchdog shuts the socket down after `bound`, so a server that never answers fails
// the test instead of hanging it.
#pragma once

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace travik::nettest {

namespace wsasio = boost::asio;
namespace wsbeast = boost::beast;

struct WsReceived {
  bool text = false;
  std::string data;
};

template <class NextLayer>
class BasicWsClient {
 public:
  using Stream = wsbeast::websocket::stream<NextLayer>;
  using Fields = std::vector<std::pair<std::string, std::string>>;

  template <class... Args>
  explicit BasicWsClient(std::chrono::milliseconds bound, Args&... args) : ws_(ioc_, args...) {
    watchdog_ = std::thread([this, bound] {
      std::unique_lock<std::mutex> lock(mu_);
      if (!cv_.wait_for(lock, bound, [this] { return done_; })) {
        auto& socket = wsbeast::get_lowest_layer(ws_);
        if (socket.is_open()) ::shutdown(socket.native_handle(), SHUT_RDWR);
      }
    });
  }
  ~BasicWsClient() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
      cv_.notify_all();
    }
    watchdog_.join();
  }
  BasicWsClient(const BasicWsClient&) = delete;
  BasicWsClient& operator=(const BasicWsClient&) = delete;

  // Connects to 127.0.0.1:port and asks for the upgrade of `target` with these extra
  // fields; response() then holds the server's answer.
  wsbeast::error_code connect(std::uint16_t port, const std::string& target, const Fields& fields = {}) {
    wsbeast::error_code ec;
    wsasio::ip::tcp::endpoint endpoint(wsasio::ip::make_address("127.0.0.1"), port);
    wsbeast::get_lowest_layer(ws_).connect(endpoint, ec);
    if (ec) return ec;
    wsbeast::get_lowest_layer(ws_).set_option(wsasio::ip::tcp::no_delay(true));
    if constexpr (!std::is_same_v<NextLayer, wsasio::ip::tcp::socket>) {
      SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), "localhost");
      ws_.next_layer().handshake(wsasio::ssl::stream_base::client, ec);
      if (ec) return ec;
    }
    ws_.set_option(
        wsbeast::websocket::stream_base::decorator([fields](wsbeast::websocket::request_type& req) {
          for (const auto& [name, value] : fields) req.set(name, value);
        }));
    ws_.handshake(response_, "localhost", target, ec);
    return ec;
  }

  const wsbeast::websocket::response_type& response() const { return response_; }

  wsbeast::error_code write(bool text, std::string_view data) {
    wsbeast::error_code ec;
    ws_.text(text);
    ws_.write(wsasio::buffer(data.data(), data.size()), ec);
    return ec;
  }

  wsbeast::error_code read(WsReceived& out) {
    wsbeast::error_code ec;
    wsbeast::flat_buffer buffer;
    ws_.read(buffer, ec);
    if (ec) return ec;
    out.text = ws_.got_text();
    out.data = wsbeast::buffers_to_string(buffer.data());
    return ec;
  }

  wsbeast::error_code close(std::uint16_t code, const std::string& reason) {
    wsbeast::error_code ec;
    wsbeast::websocket::close_reason why(code);
    why.reason = reason;
    ws_.close(why, ec);
    return ec;
  }

  // The close frame received, after a read failed with websocket::error::closed.
  const wsbeast::websocket::close_reason& closeReason() const { return ws_.reason(); }
  Stream& stream() { return ws_; }

 private:
  wsasio::io_context ioc_;
  Stream ws_;
  wsbeast::websocket::response_type response_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watchdog_;
};

using WsClient = BasicWsClient<wsasio::ip::tcp::socket>;
using TlsWsClient = BasicWsClient<wsasio::ssl::stream<wsasio::ip::tcp::socket>>;

// A client TLS context that trusts `caFile` and checks the name "localhost".
inline std::unique_ptr<wsasio::ssl::context> wsClientTls(const std::string& caFile) {
  auto context = std::make_unique<wsasio::ssl::context>(wsasio::ssl::context::tls_client);
  context->load_verify_file(caFile);
  context->set_verify_mode(wsasio::ssl::verify_peer);
  context->set_verify_callback(wsasio::ssl::host_name_verification("localhost"));
  return context;
}

}  // namespace travik::nettest
