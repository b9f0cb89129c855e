#include "commands/tty_session.h"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include "base/net/websocket.h"
#include "base/strings.h"
#include "runproxy/command/origin.h"

namespace travik::commands {
namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

namespace {

void writeStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

// Reads stop gathering small pieces into one message at this size (the terminal's line
// discipline hands over at most 4 KiB per read).
constexpr std::size_t kGatherBytes = 4096;

// The PTY's output is read here, one chunk at a time, and copied into the message that
// carries it; every strand of a thread shares it. Left unfilled, so that its pages are
// only touched once output that long arrives (prompts and echoes use the first one).
char* readBuffer() {
  thread_local const std::unique_ptr<char[]> buffer(new char[kTTYOutputChunkBytes]);
  return buffer.get();
}

// One connection. Every member but abandon() runs on the WebSocket's strand.
class TTYSession : public std::enable_shared_from_this<TTYSession> {
 public:
  TTYSession(TTYHub& hub, std::shared_ptr<base::ws::WebSocket> ws, std::string ticket)
      : hub_(hub),
        ws_(std::move(ws)),
        executor_(ws_->executor()),
        ticket_(std::move(ticket)),
        master_(executor_),
        exitWatch_(executor_),
        killTimer_(executor_),
        pollTimer_(executor_) {}

  void start();
  // The hub is stopping: drop everything now, with no notification.
  void abandon();

 private:
  void readNext();
  void onMessage(base::Result<base::ws::Message> message);
  void pump();
  void teardown();
  void awaitExit();
  void onShellExited();
  void notifyClosed();
  void finish();

  TTYHub& hub_;
  std::shared_ptr<base::ws::WebSocket> ws_;
  const asio::any_io_executor executor_;
  const std::string ticket_;
  std::optional<base::Child> shell_;
  asio::posix::stream_descriptor master_;
  asio::posix::stream_descriptor exitWatch_;  // the shell's pidfd (a duplicate), from the teardown on
  asio::steady_timer killTimer_;
  asio::steady_timer pollTimer_;  // without pidfds: polls for the shell's exit
  std::shared_ptr<TTYHeartbeat> heartbeat_;
  bool outputFinished_ = false;
  bool tearingDown_ = false;
  bool finished_ = false;
};

void TTYSession::start() {
  auto shell = startTTYShell(hub_.projectPath());
  if (!shell.ok()) {
    writeStderr("travik tty: failed to start shell: " + shell.error().text() + "\n");
    auto self = shared_from_this();
    auto result =
        ws_->send(base::ws::MessageType::text, R"({"type":"error","message":"failed to start shell"})",
                  [self](base::Status) { asio::post(self->executor_, [self] { self->teardown(); }); });
    if (result != base::ws::WebSocket::SendResult::queued) teardown();
    return;
  }
  shell_.emplace(std::move(shell->process));
  (void)shell->pty.setNonBlocking(true);
  master_.assign(shell->pty.releaseMaster().release());
  pump();
  if (hub_.client() != nullptr) heartbeat_ = ttyHeartbeatLoop(hub_, executor_);
  readNext();
}

void TTYSession::readNext() {
  std::weak_ptr<TTYSession> weak = weak_from_this();
  ws_->asyncRead([weak](base::Result<base::ws::Message> message) {
    auto self = weak.lock();
    if (!self) return;
    // On the strand already, so a keystroke goes on without another pass through the
    // event loop; an ended connection answers at once on the caller's thread, which is
    // the strand too (readNext runs there) or gets the answer posted.
    asio::dispatch(self->executor_,
                   [self, message = std::move(message)]() mutable { self->onMessage(std::move(message)); });
  });
}

void TTYSession::onMessage(base::Result<base::ws::Message> message) {
  if (tearingDown_) return;
  if (!message.ok()) return teardown();  // the browser went away, or the message was too big
  if (auto resize = decodeTTYResize(message->data)) {
    if (resize->cols > 0 && resize->rows > 0) {
      (void)base::setWindowSize(master_.native_handle(), {resize->rows, resize->cols});
    }
    return readNext();
  }
  // Input goes to the terminal at once, and the next message is read without another
  // pass through the event loop. Only what the terminal has no room for (a paste larger
  // than its input buffer, a shell that does not read) waits for room, and the next
  // message is not read before it is in: input stays in order, and a connection holds
  // at most one message of it.
  const std::string& input = message->data;
  std::size_t written = 0;
  while (written < input.size()) {
    const ssize_t n = ::write(master_.native_handle(), input.data() + written, input.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
      break;  // no room now: the rest waits for it below
    } else {
      return teardown();  // the shell is gone
    }
  }
  if (written == input.size()) {
    // Output that has finished means the shell is gone; the next input notices.
    if (outputFinished_) return teardown();
    return readNext();
  }
  auto rest = std::make_shared<std::string>(input, written);
  auto self = shared_from_this();
  asio::async_write(master_, asio::buffer(*rest), [self, rest](const ErrorCode& ec, std::size_t) {
    if (self->tearingDown_) return;
    if (ec || self->outputFinished_) return self->teardown();
    self->readNext();
  });
}

void TTYSession::pump() {
  if (tearingDown_ || !master_.is_open()) return;
  // Small pieces that the terminal holds now are gathered into one message (a shell
  // printing line by line costs one message per batch, not one per line), and nothing
  // waits for more to come. A full read of the line discipline's buffer goes out at once:
  // draining a fast writer further only races the kernel refilling it.
  char* const buffer = readBuffer();
  std::size_t have = 0;
  bool ended = false;
  while (have < kGatherBytes) {
    const ssize_t n = ::read(master_.native_handle(), buffer + have, kTTYOutputChunkBytes - have);
    if (n > 0) {
      have += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // 0 or EIO: every slave descriptor is closed, the shell and its jobs are gone.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) ended = true;
    break;
  }
  auto self = shared_from_this();
  if (have > 0) {
    // The completion runs on the strand: the terminal is read again only once this
    // chunk is written, so a slow browser holds the shell back, not our memory.
    auto result =
        ws_->send(base::ws::MessageType::binary, std::string(buffer, have), [self](base::Status status) {
          if (!status.ok()) {
            self->outputFinished_ = true;
            return;
          }
          self->pump();
        });
    if (result != base::ws::WebSocket::SendResult::queued) outputFinished_ = true;
    return;  // an end of output shows again at the next read
  }
  if (ended) {
    outputFinished_ = true;
    return;
  }
  master_.async_wait(asio::posix::stream_descriptor::wait_read, [self](const ErrorCode& ec) {
    if (!ec) self->pump();
  });
}

void TTYSession::teardown() {
  if (tearingDown_ || hub_.quiet()) return;
  tearingDown_ = true;
  if (heartbeat_) heartbeat_->stop();
  if (!shell_) return notifyClosed();  // no shell could start
  // The master first: the shell gets a hangup even if it ignores SIGTERM, and no write
  // to the terminal can keep anything waiting.
  ErrorCode ignored;
  master_.close(ignored);
  (void)shell_->signal(SIGTERM);
  auto self = shared_from_this();
  killTimer_.expires_after(hub_.options().killGrace);
  killTimer_.async_wait([self](const ErrorCode& ec) {
    if (!ec && self->shell_) (void)self->shell_->signal(SIGKILL);
  });
  awaitExit();
}

void TTYSession::awaitExit() {
  if (shell_->tryWait()) return onShellExited();
  auto self = shared_from_this();
  // The pidfd is watched only from the teardown on: a shell that is alive costs no
  // descriptor and no event-loop registration for its exit.
  if (!exitWatch_.is_open()) {
    if (int pidfd = shell_->pidfd(); pidfd >= 0) {
      if (int copy = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0); copy >= 0) exitWatch_.assign(copy);
    }
  }
  if (exitWatch_.is_open()) {
    exitWatch_.async_wait(asio::posix::stream_descriptor::wait_read, [self](const ErrorCode& ec) {
      if (!ec) self->awaitExit();
    });
    return;
  }
  pollTimer_.expires_after(std::chrono::milliseconds(20));
  pollTimer_.async_wait([self](const ErrorCode& ec) {
    if (!ec) self->awaitExit();
  });
}

void TTYSession::onShellExited() {
  killTimer_.cancel();
  ErrorCode ignored;
  exitWatch_.close(ignored);
  shell_.reset();  // reaped already: nothing to kill
  notifyClosed();
}

void TTYSession::notifyClosed() {
  client::Client* client = hub_.client();
  if (client == nullptr || ticket_.empty()) return finish();
  auto self = shared_from_this();
  hub_.callAPI(
      executor_,
      // On the hub's context: a notification still being retried when the server stops
      // is abandoned rather than waited for.
      [client, ctx = hub_.context(), ticket = ticket_] { (void)client->CloseTerminal(ctx, ticket); },
      [self] { self->finish(); });
}

void TTYSession::finish() {
  if (finished_) return;
  finished_ = true;
  ws_->abort();
  hub_.remove(shared_from_this());
}

void TTYSession::abandon() {
  tearingDown_ = true;
  finished_ = true;
  if (heartbeat_) heartbeat_->stop();
  heartbeat_.reset();
  ws_->abort();
  ws_.reset();  // WebSockets must not outlive the server, whatever still holds this session
  ErrorCode ignored;
  master_.close(ignored);
  exitWatch_.close(ignored);
  killTimer_.cancel();
  pollTimer_.cancel();
  shell_.reset();  // kills the group and reaps the shell
}

// --- heartbeat

TTYHeartbeat::TTYHeartbeat(TTYHub& hub, const asio::any_io_executor& executor)
    : hub_(hub), executor_(executor), timer_(executor) {}

std::shared_ptr<TTYHeartbeat> ttyHeartbeatLoop(TTYHub& hub, const asio::any_io_executor& executor) {
  auto heartbeat = std::make_shared<TTYHeartbeat>(hub, executor);
  heartbeat->nextTick_ = std::chrono::steady_clock::now() + hub.options().heartbeatInterval;
  heartbeat->report(std::nullopt);
  heartbeat->schedule();
  return heartbeat;
}

void TTYHeartbeat::stop() {
  stopped_ = true;
  pendingTick_.reset();
  timer_.cancel();
}

void TTYHeartbeat::schedule() {
  timer_.expires_at(nextTick_);
  auto self = shared_from_this();
  timer_.async_wait([self](const ErrorCode& ec) {
    if (ec || self->stopped_) return;
    const base::Timestamp at = base::Timestamp::nowLocal();
    // Ticks keep their schedule; those missed while the loop was late are skipped.
    const auto interval = self->hub_.options().heartbeatInterval;
    const auto now = std::chrono::steady_clock::now();
    do self->nextTick_ += interval;
    while (self->nextTick_ <= now);
    if (self->inFlight_) {
      if (!self->pendingTick_) self->pendingTick_ = at;
    } else {
      self->report(at);
    }
    self->schedule();
  });
}

void TTYHeartbeat::report(std::optional<base::Timestamp> at) {
  inFlight_ = true;
  client::UpdateSandboxSelfRequest request;
  request.ActivitySource = "terminal_user";
  request.ActivityAt = at;
  client::Client* client = hub_.client();
  const base::Context ctx = hub_.context();
  auto self = shared_from_this();
  hub_.callAPI(
      executor_, [client, ctx, request] { (void)client->UpdateSandboxSelf(ctx, request); },
      [self] {
        self->inFlight_ = false;
        if (self->stopped_ || !self->pendingTick_) return;
        const base::Timestamp at = *self->pendingTick_;
        self->pendingTick_.reset();
        self->report(at);
      });
}

// --- hub

TTYHub::TTYHub(client::Client* client, std::string projectPath, TTYOptions options)
    : client_(client),
      projectPath_(std::move(projectPath)),
      options_(std::move(options)),
      // Activity reports and close notifications are small and rare: two threads carry
      // them (each thread costs its stack and a malloc arena for as long as it lives).
      pool_(2, 4096) {}

TTYHub::~TTYHub() { stop(); }

void TTYHub::stop() {
  std::set<std::shared_ptr<TTYSession>> sessions;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    sessions.swap(sessions_);
  }
  for (const auto& session : sessions) session->abandon();
  root_.cancel();
  pool_.join();
}

void TTYHub::callAPI(const asio::any_io_executor& executor, std::function<void()> call,
                     std::function<void()> done) {
  auto task = [executor, call = std::move(call), done]() mutable {
    call();
    asio::post(executor, std::move(done));
  };
  if (!pool_.submit(std::move(task))) asio::post(executor, std::move(done));
}

void TTYHub::remove(const std::shared_ptr<TTYSession>& session) {
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    sessions_.erase(session);
    last = sessions_.empty();
  }
  // Once no shell is left, what bursts of output and the connections took goes back to
  // the system rather than staying in the allocator's free lists.
  if (last) ::malloc_trim(0);
}

// A browser's upgrade (one with an Origin) opens a shell only for the frontend, or, with
// no frontend configured, when it comes through the platform's proxy, which adds the
// ticket: a page cannot add a header to a WebSocket request. A request without an Origin
// is not a browser's.
bool TTYHub::originAllowed(const base::http::ServerRequest& request) const {
  using runproxy::command::OriginCheck;
  switch (runproxy::command::checkOrigin(request.headers, options_.allowedOrigin)) {
    case OriginCheck::absent:
    case OriginCheck::allowed:
      return true;
    case OriginCheck::foreign:
      break;
  }
  return options_.allowedOrigin.empty() && !request.headers.get(kTTYTicketHeader).value_or("").empty();
}

void TTYHub::handleTTY(base::http::ServerRequest& request, base::http::UpgradeResponder& responder) {
  if (request.method != "GET") return responder.respond(405, "method not allowed");
  base::ws::Options options;
  options.checkOrigin = [this](const base::http::ServerRequest& r) { return originAllowed(r); };
  // Input is keystrokes and resizes: the message buffer grows on the first message to
  // what it needs, instead of every idle shell holding 4 KiB for it.
  options.readBufferBytes = 0;
  // Each chunk of output goes out as one frame: fragments of a few KiB would cost a
  // write each, for nothing a browser can tell apart.
  options.writeBufferBytes = 0;
  options.maxMessageBytes = kTTYMaxMessageBytes;
  std::string ticket = request.headers.get(kTTYTicketHeader).value_or("");
  base::ws::accept(request, responder, options,
                   [this, ticket = std::move(ticket)](base::Result<std::shared_ptr<base::ws::WebSocket>> ws) {
                     if (!ws.ok()) return;  // refused or a failed handshake: already answered
                     auto session = std::make_shared<TTYSession>(*this, std::move(*ws), ticket);
                     {
                       std::lock_guard<std::mutex> lock(mu_);
                       if (stopping_) return session->abandon();
                       sessions_.insert(session);
                     }
                     session->start();
                   });
}

}  // namespace travik::commands
