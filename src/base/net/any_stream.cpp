/*
 * Puts plain sockets, TLS streams and streams with bytes already read behind one interface. The
 * factories at the end wrap a socket in an implementation that AnyStream then owns, and reads,
 * writes and handshakes are forwarded to it with a type-erased handler. Operations with nothing to
 * wait for post their handler to the stream's executor instead of calling it. Moving an AnyStream
 * moves only the owning pointer, so the socket and TLS objects keep their addresses.
 */
#include "base/net/any_stream.h"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <type_traits>

namespace travik::base::net {
namespace {

// A plain socket: TCP or Unix-domain.
template <class Socket>
class SocketImpl final : public AnyStream::Impl {
 public:
  explicit SocketImpl(Socket socket) : socket_(std::move(socket)) {}

  AnyStream::executor_type executor() override { return socket_.get_executor(); }
  void readSome(const AnyStream::BufferList<asio::mutable_buffer>& buffers,
                AnyStream::IoHandler handler) override {
    // The memory behind the buffers must stay valid until the handler runs.
    socket_.async_read_some(buffers, std::move(handler));
  }
  void writeSome(const AnyStream::BufferList<asio::const_buffer>& buffers,
                 AnyStream::IoHandler handler) override {
    socket_.async_write_some(buffers, std::move(handler));
  }
  void handshake(bool, AnyStream::Handler handler) override {
    // Posting keeps the handler from running inside the initiating call, as Asio's asynchronous
    // operations promise. The lambda is mutable because the handler is moved from when it is
    // called.
    asio::post(socket_.get_executor(), [h = std::move(handler)]() mutable { std::move(h)(ErrorCode()); });
  }
  SSL* nativeSsl() override { return nullptr; }
  asio::ip::tcp::socket* tcpSocket() override {
    // A run-time test would not compile here: the address of a Unix-domain socket does not convert
    // to the return type.
    if constexpr (std::is_same_v<Socket, asio::ip::tcp::socket>) {
      return &socket_;
    } else {
      return nullptr;
    }
  }
  void close() override {
    ErrorCode ignored;
    socket_.close(ignored);
  }
  void shutdownSend() override {
    ErrorCode ignored;
    socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  }

 private:
  Socket socket_;
};

// Serves `prefix` to the first reads, then reads from the inner stream.
class PrefixImpl final : public AnyStream::Impl {
 public:
  PrefixImpl(std::unique_ptr<AnyStream::Impl> inner, std::string prefix)
      : inner_(std::move(inner)), prefix_(std::move(prefix)) {}

  AnyStream::executor_type executor() override { return inner_->executor(); }
  void readSome(const AnyStream::BufferList<asio::mutable_buffer>& buffers,
                AnyStream::IoHandler handler) override {
    // Once prefix_ is used up this test stays true, even after the swap empties it, as offset_
    // never goes back. The swap releases the memory, which clear() would keep.
    if (offset_ >= prefix_.size()) {
      if (!prefix_.empty()) std::string().swap(prefix_);
      return inner_->readSome(buffers, std::move(handler));
    }
    // A read stops at the end of the prefix and is not topped up from the inner stream: a ten-byte
    // prefix read with room for four returns 4, 4 and then 2 bytes.
    std::size_t n =
        asio::buffer_copy(buffers, asio::buffer(prefix_.data() + offset_, prefix_.size() - offset_));
    offset_ += n;
    asio::post(inner_->executor(), [h = std::move(handler), n]() mutable { std::move(h)(ErrorCode(), n); });
  }
  void writeSome(const AnyStream::BufferList<asio::const_buffer>& buffers,
                 AnyStream::IoHandler handler) override {
    inner_->writeSome(buffers, std::move(handler));
  }
  void handshake(bool asServer, AnyStream::Handler handler) override {
    inner_->handshake(asServer, std::move(handler));
  }
  SSL* nativeSsl() override { return inner_->nativeSsl(); }
  asio::ip::tcp::socket* tcpSocket() override { return inner_->tcpSocket(); }
  void close() override { inner_->close(); }
  void shutdownSend() override { inner_->shutdownSend(); }

 private:
  std::unique_ptr<AnyStream::Impl> inner_;
  std::string prefix_;
  std::size_t offset_ = 0;
};

// TLS over a TCP socket that the stream owns. Reads and writes go through the TLS layer, while
// close() acts on the socket beneath it and so sends no close_notify to the peer.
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
  asio::ip::tcp::socket* tcpSocket() override { return &stream_.next_layer(); }
  void close() override {
    ErrorCode ignored;
    stream_.next_layer().close(ignored);
  }
  // Half-closing the socket would also stop the TLS layer from sending records of its own.
  void shutdownSend() override {}

 private:
  asio::ssl::stream<asio::ip::tcp::socket> stream_;
};

}  // namespace

AnyStream AnyStream::tcp(asio::ip::tcp::socket socket) {
  return AnyStream(std::make_unique<SocketImpl<asio::ip::tcp::socket>>(std::move(socket)));
}

AnyStream AnyStream::tls(asio::ip::tcp::socket socket, asio::ssl::context& context) {
  return AnyStream(std::make_unique<TlsImpl>(std::move(socket), context));
}

AnyStream AnyStream::unixSocket(asio::local::stream_protocol::socket socket) {
  return AnyStream(std::make_unique<SocketImpl<asio::local::stream_protocol::socket>>(std::move(socket)));
}

// Takes over the implementation of inner. Wrappers nest, and the prefix added last is read first;
// an empty prefix adds no layer.
AnyStream AnyStream::withPrefix(AnyStream inner, std::string prefix) {
  if (prefix.empty()) return inner;
  return AnyStream(std::make_unique<PrefixImpl>(std::move(inner.impl_), std::move(prefix)));
}

void AnyStream::close() {
  // A default-constructed or moved-from stream has no implementation, so closing it does nothing.
  if (impl_) impl_->close();
}

void AnyStream::shutdownSend() {
  if (impl_) impl_->shutdownSend();
}

std::string endpointText(const asio::ip::tcp::endpoint& endpoint) {
  // Appending rather than `"[" + s`: GCC 12 warns falsely about the latter at -O3.
  const bool v6 = endpoint.address().is_v6();
  std::string out;
  // An IPv6 address has colons of its own, so brackets set it apart from the port.
  if (v6) out += '[';
  out += endpoint.address().to_string();
  out += v6 ? "]:" : ":";
  out += std::to_string(endpoint.port());
  return out;
}

}  // namespace travik::base::net
