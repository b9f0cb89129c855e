// AnyStream: one type-erased asynchronous byte stream over TCP, TLS-over-TCP or a
// Unix-domain stream socket.
//
// All HTTP code of travik_net (and WebSocket code to come) is written against this one
// type, so that Asio's composed operations are instantiated once instead of once per
// kind of stream: that is what keeps the library's compile time bounded. It models
// Asio's AsyncReadStream and AsyncWriteStream; completion handlers are type-erased with
// any_completion_handler, buffer sequences are flattened to at most kMaxBuffers buffers
// (a write_some may write less than offered, which async_write copes with).
//
// Internal to src/base/net: the header pulls in Asio and OpenSSL.
// Threads: like an Asio socket. At most one read and one write in flight; every call on
// the stream's executor (a strand when several threads run the io_context).
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstddef>
#include <memory>
#include <string>

namespace travik::base::net {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

class AnyStream {
 public:
  using executor_type = asio::any_io_executor;
  using IoHandler = asio::any_completion_handler<void(ErrorCode, std::size_t)>;
  using Handler = asio::any_completion_handler<void(ErrorCode)>;

  static constexpr std::size_t kMaxBuffers = 16;

  template <class Buffer>
  struct BufferList {
    std::array<Buffer, kMaxBuffers> items{};
    std::size_t count = 0;
    const Buffer* begin() const { return items.data(); }
    const Buffer* end() const { return items.data() + count; }
  };

  // The seam between the template front and the two implementations in any_stream.cpp.
  class Impl {
   public:
    virtual ~Impl() = default;
    virtual executor_type executor() = 0;
    virtual void readSome(const BufferList<asio::mutable_buffer>& buffers, IoHandler handler) = 0;
    virtual void writeSome(const BufferList<asio::const_buffer>& buffers, IoHandler handler) = 0;
    virtual void handshake(bool asServer, Handler handler) = 0;
    virtual SSL* nativeSsl() = 0;
    virtual asio::ip::tcp::socket* tcpSocket() = 0;  // nullptr for a Unix-domain socket
    virtual void close() = 0;
    virtual void shutdownSend() = 0;
  };

  // A plain TCP stream.
  static AnyStream tcp(asio::ip::tcp::socket socket);
  // TLS over `socket`; async_handshake must complete before reading or writing. The
  // OpenSSL context is reference-counted by OpenSSL, so `context` need not outlive this.
  static AnyStream tls(asio::ip::tcp::socket socket, asio::ssl::context& context);
  // A Unix-domain stream socket.
  static AnyStream unixSocket(asio::local::stream_protocol::socket socket);
  // `inner`, whose first reads return `prefix`: bytes a parser read ahead of a protocol
  // switch (the bytes after an HTTP upgrade request).
  static AnyStream withPrefix(AnyStream inner, std::string prefix);

  AnyStream() = default;
  AnyStream(AnyStream&&) noexcept = default;
  AnyStream& operator=(AnyStream&&) noexcept = default;

  bool valid() const { return impl_ != nullptr; }
  executor_type get_executor() const { return impl_->executor(); }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [](auto handler, Impl* impl, const BufferList<asio::mutable_buffer>& list) {
          impl->readSome(list, IoHandler(std::move(handler)));
        },
        token, impl_.get(), flatten<asio::mutable_buffer>(buffers));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [](auto handler, Impl* impl, const BufferList<asio::const_buffer>& list) {
          impl->writeSome(list, IoHandler(std::move(handler)));
        },
        token, impl_.get(), flatten<asio::const_buffer>(buffers));
  }

  // The TLS handshake (client or server side); completes at once for TCP.
  template <class Token>
  auto async_handshake(bool asServer, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode)>(
        [](auto handler, Impl* impl, bool server) { impl->handshake(server, Handler(std::move(handler))); },
        token, impl_.get(), asServer);
  }

  // The OpenSSL connection, for SNI and verification settings; nullptr for TCP.
  SSL* nativeSsl() { return impl_->nativeSsl(); }
  // The TCP socket under a TCP or TLS stream (the client's streams are always TCP).
  asio::ip::tcp::socket& socket() { return *impl_->tcpSocket(); }
  bool isTcp() { return impl_->tcpSocket() != nullptr; }

  // Closes the socket; operations in flight complete with operation_aborted.
  void close();
  // Half-closes a TCP or Unix stream (no more writes); does nothing for TLS.
  void shutdownSend();

 private:
  explicit AnyStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

  template <class Buffer, class Sequence>
  static BufferList<Buffer> flatten(const Sequence& buffers) {
    BufferList<Buffer> list;
    auto end = asio::buffer_sequence_end(buffers);
    for (auto it = asio::buffer_sequence_begin(buffers); it != end && list.count < kMaxBuffers; ++it) {
      Buffer b(*it);
      if (b.size() != 0) list.items[list.count++] = b;
    }
    return list;
  }

  std::unique_ptr<Impl> impl_;
};

// "127.0.0.1:80" or "[::1]:80", as Go prints addresses.
std::string endpointText(const asio::ip::tcp::endpoint& endpoint);

}  // namespace travik::base::net
