// The one translation unit that instantiates Beast's WebSocket stream, over AnyStream.
//
// State lives on the connection's strand, except the send queue, which any thread may
// append to under a small mutex (as the server's ResponseStream does): send() queues and,
// when nothing is being written, posts one pump; the pump writes one message at a time
// and looks again when it is written. Every Beast operation is started on the strand.
//
// The connection ends in one place, fail(): it closes the socket and completes every
// pending callback there and then, instead of waiting for Beast's operations to come
// back with operation_aborted. The server's shutdown stops its I/O threads right after
// calling the closer, so those completions may never run; a thread blocked in read()
// must wake up all the same.
#include "base/net/websocket.h"

#include <algorithm>
#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "base/duration.h"
#include "base/net/any_stream.h"
#include "base/net/upgrade.h"

namespace travik::base::net {

namespace beast = boost::beast;

namespace {

// After the close handshake: stop sending and read what the peer still sends until it
// closes its side, so that closing does not reset the connection under its last bytes.
// AnyStream cannot send TLS's close_notify, so under TLS the TCP connection is half-closed
// without it: a peer that waits for close_notify sees a truncated stream rather than a
// reset, after the close handshake has completed.
class Teardown : public std::enable_shared_from_this<Teardown> {
 public:
  Teardown(AnyStream& stream, AnyStream::Handler handler) : stream_(stream), handler_(std::move(handler)) {}

  void start() {
    if (stream_.nativeSsl() != nullptr) {
      ErrorCode ignored;
      stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    } else {
      stream_.shutdownSend();
    }
    drain();
  }

 private:
  void drain() {
    stream_.async_read_some(asio::buffer(buffer_),
                            [self = shared_from_this()](const ErrorCode& ec, std::size_t) {
                              if (!ec) return self->drain();
                              self->finish(ec == asio::error::eof ? ErrorCode() : ec);
                            });
  }
  void finish(ErrorCode ec) {
    stream_.close();
    // Beast's own operation, which runs on the stream's executor (the connection's strand).
    asio::post(stream_.get_executor(),
               [handler = std::move(handler_), ec]() mutable { std::move(handler)(ec); });
  }

  AnyStream& stream_;
  AnyStream::Handler handler_;
  std::array<char, 2048> buffer_{};
};

void startTeardown(AnyStream& stream, AnyStream::Handler handler) {
  std::make_shared<Teardown>(stream, std::move(handler))->start();
}

}  // namespace

// Found by Beast through argument-dependent lookup; more specialised than its catch-all
// templates for unknown stream types.
void teardown(beast::role_type, AnyStream& stream, ErrorCode& ec) {
  stream.shutdownSend();
  stream.close();
  ec = {};
}

// Beast's way to drop the connection when a handshake or protocol step fails.
void beast_close_socket(AnyStream& stream) { stream.close(); }

template <class TeardownHandler>
void async_teardown(beast::role_type, AnyStream& stream, TeardownHandler&& handler) {
  startTeardown(stream, AnyStream::Handler(std::forward<TeardownHandler>(handler)));
}

}  // namespace travik::base::net

namespace travik::base::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
using net::ErrorCode;

std::string ClosedError::text() const {
  std::string out = "websocket: connection closed";
  if (code_ != kCloseAbnormal) {
    out += " with code " + std::to_string(code_);
    if (!reason_.empty()) out += " (" + reason_ + ")";
  }
  if (!detail_.empty()) out += ": " + detail_;
  return out;
}

namespace {

Error closedError(int code, std::string reason, std::string detail) {
  return Error::make<ClosedError>(code, std::move(reason), std::move(detail));
}

}  // namespace

struct WebSocket::State : std::enable_shared_from_this<WebSocket::State> {
  using Stream = beast::websocket::stream<net::AnyStream, false>;

  // One entry of the send queue: a message, or the close frame.
  struct Item {
    bool close = false;
    MessageType type = MessageType::binary;
    Buffer data;
    int code = 0;
    std::string reason;
    DoneCallback done;
    std::size_t size() const { return data ? data->size() : 0; }
  };

  State(http::UpgradedConnectionPtr up, Options o)
      : options(std::move(o)),
        strand(up->executor),
        stallTimeout(up->writeStallTimeout),
        ws(std::move(up->stream)),
        upgraded(std::move(up)),
        writeTimer(strand),
        stallTimer(strand) {}

  // --- any thread

  SendResult enqueue(Item item, bool bounded) {
    std::unique_lock<std::mutex> lock(mu);
    if (closing) return SendResult::closed;
    if (bounded && queued > 0 && queued + item.size() > options.maxQueuedBytes) return SendResult::full;
    queued += item.size();
    if (item.close) closing = true;
    queue.push_back(std::move(item));
    if (!pumping) {
      pumping = true;
      lock.unlock();
      // On the strand already (a sender reacting to a completion), the write starts now;
      // from any other thread it is posted there. pump() completes nothing inline, so no
      // callback runs inside send().
      asio::dispatch(strand, [self = shared_from_this()] { self->pump(); });
    }
    return SendResult::queued;
  }

  void abort(std::string detail) {
    asio::post(strand, [self = shared_from_this(), detail = std::move(detail)]() mutable {
      self->fail(closedError(kCloseAbnormal, "", std::move(detail)));
    });
  }

  // --- strand

  void read(ReadCallback callback) {
    if (ended) return callback(*endError);
    if (readEnded) return callback(*readEnded);
    if (reading) {
      // asyncRead may have run this inline: the caller must not see its callback from
      // inside the call for anything but an ended connection.
      asio::post(strand, [callback = std::move(callback)] {
        callback(Error("websocket: a read is already in progress"));
      });
      return;
    }
    reading = true;
    pendingRead = std::move(callback);
    readSome();
  }

  // A message is read piece by piece. The first piece asks for no more than the buffer
  // holds already (at least kFirstPieceBytes): a read waiting on an idle connection then
  // keeps a small buffer, where Beast would prepare a whole TCP frame's worth for it.
  // Once a frame's header is in, Beast asks for the rest of the frame at once.
  static constexpr std::size_t kFirstPieceBytes = 128;
  // Later pieces are at most this, so a message over the limit is seen within one piece.
  static constexpr std::size_t kPieceBytes = 64 * 1024;
  void readSome() {
    const std::size_t limit =
        readBuffer.size() == 0 ? std::max(readBuffer.capacity(), kFirstPieceBytes) : kPieceBytes;
    ws.async_read_some(
        readBuffer, limit,
        asio::bind_executor(
            strand, [self = shared_from_this()](const ErrorCode& ec, std::size_t) { self->onRead(ec); }));
  }

  void onRead(const ErrorCode& ec) {
    if (ended) {
      reading = false;
      return;
    }
    if (ec) {
      reading = false;
      return fail(errorFor(ec));
    }
    if (options.maxMessageBytes > 0 && readBuffer.size() > options.maxMessageBytes) return tooBig();
    if (!ws.is_message_done()) return readSome();
    reading = false;
    Message message;
    message.type = ws.got_text() ? MessageType::text : MessageType::binary;
    message.data = beast::buffers_to_string(readBuffer.data());
    readBuffer.consume(readBuffer.size());
    // A buffer grown for one large message goes back to its starting size.
    if (readBuffer.capacity() > std::max<std::size_t>(options.readBufferBytes, 64 * 1024)) {
      readBuffer.shrink_to_fit();
      readBuffer.reserve(options.readBufferBytes);
    }
    auto callback = std::move(pendingRead);
    pendingRead = nullptr;
    callback(std::move(message));
  }

  // This side decides to close: the reader hears of it now, not once the peer has answered
  // the close frame (which a peer can put off for as long as closeTimeout allows).
  void tooBig() {
    reading = false;
    readBuffer.consume(readBuffer.size());
    readBuffer.shrink_to_fit();
    readEnded =
        closedError(kCloseTooBig, "",
                    "a message passed the limit of " + std::to_string(options.maxMessageBytes) + " bytes");
    Item close;
    close.close = true;
    close.code = kCloseTooBig;
    (void)enqueue(std::move(close), false);
    auto callback = std::move(pendingRead);
    pendingRead = nullptr;
    if (callback) callback(*readEnded);
  }

  void pump() {
    if (ended) return;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (queueHead == queue.size()) {
        pumping = false;
        return;
      }
      current = std::move(queue[queueHead++]);
      // Entries taken are dropped once they are half the vector (amortised O(1) each); an
      // emptied queue gives back what a burst made it grow to.
      if (queueHead == queue.size()) {
        if (queue.capacity() > 16) std::vector<Item>().swap(queue);
        queue.clear();
        queueHead = 0;
      } else if (queueHead * 2 >= queue.size()) {
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(queueHead));
        queueHead = 0;
      }
    }
    auto self = shared_from_this();
    if (current->close) {
      armTimer(options.closeTimeout,
               "no answer to the close frame within " + formatDuration(options.closeTimeout));
      beast::websocket::close_reason reason(static_cast<std::uint16_t>(current->code));
      reason.reason = current->reason;
      ws.async_close(reason, asio::bind_executor(strand, [self](const ErrorCode&) { self->onClosed(); }));
      return;
    }
    watchWrite();
    ws.text(current->type == MessageType::text);
    // The handler keeps the bytes alive: fail() may drop `current` while the write is out.
    ws.async_write(
        asio::buffer(*current->data),
        asio::bind_executor(strand, [self, bytes = current->data](const ErrorCode& ec, std::size_t) {
          self->onWritten(ec);
        }));
  }

  void onWritten(const ErrorCode& ec) {
    writing = false;
    if (ended) return;
    if (ec) return fail(errorFor(ec));
    Item item = std::move(*current);
    current.reset();
    {
      std::lock_guard<std::mutex> lock(mu);
      queued -= item.size();
    }
    if (item.done) item.done(okStatus());
    pump();
  }

  void onClosed() {
    cancelTimer();
    if (ended) return;
    if (readEnded) return fail(*readEnded);
    fail(closedError(current->code, current->reason, "closed by this side"));
  }

  // Ends the connection: closes the socket and completes every pending callback now.
  void fail(Error error) {
    if (ended) return;
    ended = true;
    endError = error;
    std::vector<Item> waiting;
    {
      std::lock_guard<std::mutex> lock(mu);
      closing = true;
      finalError = error;
      waiting.swap(queue);
      waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(queueHead));
      queueHead = 0;
      queued = 0;
    }
    cancelTimer();
    writing = false;
    stallTimer.cancel();
    ws.next_layer().close();
    upgraded.reset();  // the server forgets the connection
    if (current) waiting.insert(waiting.begin(), std::move(*current));
    current.reset();
    // A close frame asked for is done once the connection is closed, however it ended.
    for (Item& item : waiting) {
      if (item.done) item.done(item.close ? okStatus() : Status(error));
    }
    if (pendingRead) {
      auto callback = std::move(pendingRead);
      pendingRead = nullptr;
      callback(error);
    }
  }

  Error errorFor(const ErrorCode& ec) {
    if (ec == beast::websocket::error::closed) {
      const auto& reason = ws.reason();
      int code = reason.code == beast::websocket::close_code::none ? kCloseNoStatus : reason.code;
      return closedError(code, std::string(reason.reason.data(), reason.reason.size()), "closed by the peer");
    }
    if (ec == beast::websocket::error::message_too_big) {
      return closedError(
          kCloseTooBig, "",
          "a message passed the limit of " + std::to_string(options.maxMessageBytes) + " bytes");
    }
    return closedError(kCloseAbnormal, "", ec.message());
  }

  void armTimer(std::chrono::milliseconds limit, std::string detail) {
    if (limit.count() <= 0) return;
    const std::uint64_t generation = ++timerGeneration;
    writeTimer.expires_after(limit);
    writeTimer.async_wait(
        [self = shared_from_this(), generation, detail = std::move(detail)](const ErrorCode& ec) {
          if (ec || generation != self->timerGeneration) return;
          self->fail(closedError(kCloseAbnormal, "", detail));
        });
  }

  void cancelTimer() {
    ++timerGeneration;
    writeTimer.cancel();
  }

  // The stall limit of message writes. Arming a timer for every message costs a timer
  // update (a system call) and a cancelled wait per message, so one wait stays armed
  // while messages go out and looks, when it expires, at the write in flight: expired
  // with that write older than the limit, the connection ends; otherwise it waits for the
  // rest of that write's limit, or stops when nothing is being written.
  void watchWrite() {
    if (stallTimeout.count() <= 0) return;
    writing = true;
    writeStarted = std::chrono::steady_clock::now();
    if (stallArmed) return;
    armStallTimer(writeStarted + stallTimeout);
  }

  void armStallTimer(std::chrono::steady_clock::time_point due) {
    stallArmed = true;
    stallTimer.expires_at(due);
    stallTimer.async_wait([self = shared_from_this()](const ErrorCode& ec) { self->onStallTimer(ec); });
  }

  void onStallTimer(const ErrorCode& ec) {
    stallArmed = false;
    if (ec || ended || !writing) return;
    const auto due = writeStarted + stallTimeout;
    if (std::chrono::steady_clock::now() < due) return armStallTimer(due);
    fail(closedError(kCloseAbnormal, "", "write stalled for " + formatDuration(stallTimeout)));
  }

  const Options options;
  const asio::any_io_executor strand;
  const std::chrono::milliseconds stallTimeout;

  // Strand only.
  Stream ws;
  http::UpgradedConnectionPtr upgraded;  // reset when the connection ends
  asio::steady_timer writeTimer;         // the handshake or close in flight
  std::uint64_t timerGeneration = 0;
  asio::steady_timer stallTimer;  // see watchWrite()
  bool stallArmed = false;        // a wait on stallTimer is pending
  bool writing = false;           // a message write is in flight, started at writeStarted
  std::chrono::steady_clock::time_point writeStarted;
  bool ended = false;
  std::optional<Error> endError;
  bool reading = false;
  std::optional<Error> readEnded;  // this side closes: no more messages are read
  ReadCallback pendingRead;
  beast::flat_buffer readBuffer;
  std::optional<Item> current;  // being written

  mutable std::mutex mu;
  // Guarded by mu. Rarely more than one or two entries deep; a vector allocates nothing
  // until the first message, where a deque takes over half a KiB per connection at once.
  std::vector<Item> queue;
  std::size_t queueHead = 0;  // guarded by mu: queue[0, queueHead) are taken already
  std::size_t queued = 0;     // guarded by mu: bytes in queue and current
  bool pumping = false;       // guarded by mu: a pump is posted or a write is in flight
  bool closing = false;       // guarded by mu: closed or closing, no more sends
  // Guarded by mu: why the connection ended, once it has. Calls made after that answer
  // at once: the server's I/O threads may be gone, and a post would never run.
  std::optional<Error> finalError;
};

namespace {

// A blocking call's wait for its callback; shared with the callback, which may outlive
// a wait that gave up.
template <class T>
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool cancelled = false;

  void set(T v) {
    std::lock_guard<std::mutex> lock(mu);
    value.emplace(std::move(v));
    cv.notify_all();
  }
};

// Waits for the callback, or for the Context; a wait cut short drops the connection,
// since the operation it waited for cannot be left half done.
template <class T>
T wait(const Context& ctx, const std::shared_ptr<Waiter<T>>& waiter, WebSocket::State& state) {
  Context::Registration registration = ctx.onCancel([waiter] {
    std::lock_guard<std::mutex> lock(waiter->mu);
    waiter->cancelled = true;
    waiter->cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(waiter->mu);
    auto ready = [&] { return waiter->value.has_value() || waiter->cancelled; };
    if (auto deadline = ctx.deadline()) {
      waiter->cv.wait_until(lock, *deadline, ready);
    } else {
      waiter->cv.wait(lock, ready);
    }
    if (waiter->value) return std::move(*waiter->value);
  }
  Error error = ctx.err().value_or(Error::make<ContextError>(true));
  state.abort("dropped by this side: " + error.text());
  return error;
}

}  // namespace

WebSocket::WebSocket(std::shared_ptr<State> state) : state_(std::move(state)) {}

WebSocket::~WebSocket() { state_->abort("dropped by this side"); }

void WebSocket::asyncRead(ReadCallback callback) {
  std::optional<Error> ended;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    ended = state_->finalError;
  }
  if (ended) return callback(std::move(*ended));
  // Called on the strand (a reader asking for the next message from its last callback),
  // the read starts here and now: a posted start would cost every message one more pass
  // through the event loop. Beast completes nothing from inside its initiation.
  asio::dispatch(state_->strand, [state = state_, callback = std::move(callback)]() mutable {
    state->read(std::move(callback));
  });
}

WebSocket::SendResult WebSocket::send(MessageType type, Buffer data, DoneCallback done) {
  State::Item item;
  item.type = type;
  item.data = data ? std::move(data) : std::make_shared<const std::string>();
  item.done = std::move(done);
  return state_->enqueue(std::move(item), true);
}

void WebSocket::asyncClose(int code, std::string reason, DoneCallback done) {
  State::Item item;
  item.close = true;
  item.code = code;
  item.reason = std::move(reason);
  item.done = done;
  if (state_->enqueue(std::move(item), false) == SendResult::queued || !done) return;
  std::optional<Error> ended;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    ended = state_->finalError;
  }
  if (ended) return done(std::move(*ended));
  asio::post(state_->strand, [state = state_, done = std::move(done)] {
    done(state->ended ? Status(*state->endError) : Status(Error("websocket: already closing")));
  });
}

void WebSocket::abort() { state_->abort("dropped by this side"); }

Result<Message> WebSocket::read(const Context& ctx) {
  auto waiter = std::make_shared<Waiter<Result<Message>>>();
  asyncRead([waiter](Result<Message> message) { waiter->set(std::move(message)); });
  return wait(ctx, waiter, *state_);
}

Status WebSocket::write(const Context& ctx, MessageType type, std::string_view data) {
  auto waiter = std::make_shared<Waiter<Status>>();
  State::Item item;
  item.type = type;
  item.data = std::make_shared<const std::string>(data);
  item.done = [waiter](Status status) { waiter->set(std::move(status)); };
  if (state_->enqueue(std::move(item), false) != SendResult::queued) {
    return closedError(kCloseAbnormal, "", "the connection is closed or closing");
  }
  return wait(ctx, waiter, *state_);
}

Status WebSocket::close(const Context& ctx, int code, std::string reason) {
  auto waiter = std::make_shared<Waiter<Status>>();
  asyncClose(code, std::move(reason), [waiter](Status status) { waiter->set(std::move(status)); });
  return wait(ctx, waiter, *state_);
}

asio::any_io_executor WebSocket::executor() const { return state_->strand; }

bool WebSocket::closed() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->closing;
}

std::size_t WebSocket::queuedBytes() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->queued;
}

void accept(http::ServerRequest& request, http::UpgradeResponder& responder, Options options,
            AcceptCallback callback) {
  if (options.checkOrigin && !options.checkOrigin(request)) {
    responder.respond(403, "Forbidden\n");
    return callback(Error("websocket: request origin not allowed"));
  }
  http::UpgradedConnectionPtr up = responder.takeOver();
  if (!up) return callback(Error("websocket: the request was already answered"));

  // The server has parsed the head already; Beast checks it again as an upgrade request.
  // The server keeps no protocol version, and only HTTP/1.1 gets this far with the
  // fields an upgrade needs.
  auto upgradeRequest = std::make_unique<beast::http::request<beast::http::empty_body>>();
  upgradeRequest->method_string(request.method);
  upgradeRequest->target(request.target);
  upgradeRequest->version(11);
  for (const auto& [name, value] : request.headers) upgradeRequest->insert(name, value);

  auto state = std::make_shared<WebSocket::State>(std::move(up), options);
  // The message limit is checked here, piece by piece (State::tooBig), not by Beast: Beast
  // would end the read only once the peer answered its close frame.
  state->ws.read_message_max(0);
  // Beast's own close handshakes (after a protocol error) wait at most this for the peer.
  beast::websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout =
      options.closeTimeout.count() > 0
          ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.closeTimeout)
          : beast::websocket::stream_base::none();
  timeouts.idle_timeout = beast::websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  state->ws.set_option(timeouts);
  state->ws.auto_fragment(options.writeBufferBytes > 0);
  if (options.writeBufferBytes > 0)
    state->ws.write_buffer_bytes(std::max<std::size_t>(options.writeBufferBytes, 8));
  state->ws.set_option(beast::websocket::stream_base::decorator(
      [](beast::websocket::response_type& response) { response.set(beast::http::field::server, "travik"); }));
  state->readBuffer.reserve(options.readBufferBytes);
  state->upgraded->setCloser([weak = std::weak_ptr<WebSocket::State>(state)] {
    if (auto s = weak.lock()) s->fail(closedError(kCloseAbnormal, "", "the server is shutting down"));
  });

  state->armTimer(state->stallTimeout, "the handshake answer stalled");
  beast::http::request<beast::http::empty_body>& head = *upgradeRequest;
  state->ws.async_accept(
      head, asio::bind_executor(state->strand, [state, upgradeRequest = std::move(upgradeRequest),
                                                callback = std::move(callback)](const ErrorCode& ec) {
        state->cancelTimer();
        if (state->ended) return callback(*state->endError);
        if (ec) {
          Error error("websocket: handshake: " + ec.message());
          state->fail(error);
          return callback(error);
        }
        callback(std::make_shared<WebSocket>(state));
      }));
}

}  // namespace travik::base::ws
