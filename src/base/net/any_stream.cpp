#include "base/net/any_stream.h"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace travik::base::net {
namespace {

class TcpImpl final : public AnyStream::Impl {
 public:
  explicit TcpImpl(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  AnyStream::executor_type executor() override { return socket_.get_executor(); }
  void readSome(const AnyStream::BufferList<asio::mutable_buffer>& buffers,
                AnyStream::IoHandler handler) override {
    socket_.async_read_some(buffers, std::move(handler));
  }
  void writeSome(const AnyStream::BufferList<asio::const_buffer>& buffers,
                 AnyStream::IoHandler handler) override {
    socket_.async_write_some(buffers, std::move(handler));
  }
  void handshake(bool, AnyStream::Handler handler) override {
    asio::post(socket_.get_executor(), [h = std::move(handler)]() mutable { std::move(h)(ErrorCode()); });
  }
  SSL* nativeSsl() override { return nullptr; }
  asio::ip::tcp::socket& socket() override { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
};

class TlsImpl final : public AnyStream::Impl {
 public:
  TlsImpl(asio::ip::tcp::socket socket, asio::ssl::context& context) : stream_(std::move(socket), context) {}

  AnyStream::executor_type executor() override { return stream_.get_executor(); }
  void readSome(const AnyStream::BufferList<asio::mutable_buffer>& buffers,
                AnyStream::IoHandler handler) override {
    stream_.async_read_some(buffers, std::move(handler));
  }
  void writeSome(const AnyStream::BufferList<asio::const_buffer>& buffers,
                 AnyStream::IoHandler handler) override {
    stream_.async_write_some(buffers, std::move(handler));
  }
  void handshake(bool asServer, AnyStream::Handler handler) override {
    stream_.async_handshake(asServer ? asio::ssl::stream_base::server : asio::ssl::stream_base::client,
                            std::move(handler));
  }
  SSL* nativeSsl() override { return stream_.native_handle(); }
  asio::ip::tcp::socket& socket() override { return stream_.next_layer(); }

 private:
  asio::ssl::stream<asio::ip::tcp::socket> stream_;
};

}  // namespace

AnyStream AnyStream::tcp(asio::ip::tcp::socket socket) {
  return AnyStream(std::make_unique<TcpImpl>(std::move(socket)));
}

AnyStream AnyStream::tls(asio::ip::tcp::socket socket, asio::ssl::context& context) {
  return AnyStream(std::make_unique<TlsImpl>(std::move(socket), context));
}

void AnyStream::close() {
  if (!impl_) return;
  ErrorCode ignored;
  impl_->socket().close(ignored);
}

void AnyStream::shutdownSend() {
  if (!impl_ || impl_->nativeSsl() != nullptr) return;
  ErrorCode ignored;
  impl_->socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

std::string endpointText(const asio::ip::tcp::endpoint& endpoint) {
  // Appending rather than `"[" + s`: GCC 12 warns falsely about the latter at -O3.
  const bool v6 = endpoint.address().is_v6();
  std::string out;
  if (v6) out += '[';
  out += endpoint.address().to_string();
  out += v6 ? "]:" : ":";
  out += std::to_string(endpoint.port());
  return out;
}

}  // namespace travik::base::net
