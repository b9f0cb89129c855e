/*
 * Carries JSON-RPC messages, one per line, between two pipes and the callbacks that wait for them.
 * The reader thread runs readLoop(), which hands each non-blank line to dispatch(); that calls the
 * handler or a callback taken from pending_. Outgoing messages go through send(), which adds the
 * newline, and write(), which holds writeMu_ for the whole line. The connection ends through
 * end(), which sets closed_ and empties pending_ in one step under mu_. Callbacks and handler
 * methods run with mu_ released, since they may call back into the connection.
 */
#include "harnessruntime/acp/rpc.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/json/monotonic_resource.hpp>
#include <cerrno>
#include <condition_variable>

#include "base/json.h"
#include "base/net/body_reader.h"
#include "base/net/line_reader.h"
#include "base/oserror.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/thread.h"

namespace travik::harnessruntime::acp {
namespace {

using Clock = std::chrono::steady_clock;

// How much of a faulty line an error text shows.
constexpr std::size_t kShownBytes = 200;

// The cut counts bytes, and the dots follow the closing quote: a line of 201 bytes shows its first
// 200 in quotes, then "...".
std::string shown(std::string_view line) {
  if (line.size() <= kShownBytes) return base::quote(line);
  return base::quote(line.substr(0, kShownBytes)) + "...";
}

// The agent's standard output as a body that LineReader splits: read() waits for the
// pipe or for the wake pipe, which close() of the connection writes to.
class PipeBody final : public base::http::BodyReader {
 public:
  PipeBody(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) {}
  // A pipe has neither a status nor headers; the fixed 200 and the empty headers just satisfy the
  // interface.
  int status() const override { return 200; }
  const base::http::Headers& headers() const override { return headers_; }
  // The returned view points into buf_, so it holds until the next read(). An empty view means the
  // agent's output has ended.
  base::Result<std::string_view> read(std::size_t max) override {
    if (buf_.size() < max) buf_.resize(max);
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return base::osError("poll", "agent output", errno);
      }
      // The wake pipe is looked at first, so closing wins over output that is still unread.
      // readLoop() compares this exact text; change both together.
      if (fds[1].revents != 0) return base::Error("connection closed");
      const ssize_t n = ::read(fd_, buf_.data(), max);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return base::osError("read", "agent output", errno);
      }
      return std::string_view(buf_.data(), static_cast<std::size_t>(n));
    }
  }
  // The descriptors belong to the connection, so there is nothing to close here.
  void close() override {}

 private:
  int fd_;
  int wakeFd_;
  std::string buf_;
  base::http::Headers headers_;
};

const boost::json::value* memberOf(const boost::json::object& o, std::string_view key) {
  return o.if_contains(key);
}

}  // namespace

std::string RpcError::text() const {
  return method_ + ": " + message_ + " (code " + std::to_string(code_) + ")";
}

RpcConnection::RpcConnection(base::UniqueFd toAgent, base::UniqueFd fromAgent, Handler& handler,
                             Options options)
    : handler_(handler), options_(options), toAgent_(std::move(toAgent)), fromAgent_(std::move(fromAgent)) {
  int fds[2];
  // A failure here is not reported at once: wakeRead_ stays empty and start() returns the error.
  if (::pipe2(fds, O_CLOEXEC) == 0) {
    wakeRead_.reset(fds[0]);
    wakeWrite_.reset(fds[1]);
  }
  // write() relies on a non-blocking descriptor: a full pipe must give EAGAIN, or its deadline
  // would not be checked while the agent reads nothing.
  if (toAgent_) {
    const int flags = ::fcntl(toAgent_.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(toAgent_.get(), F_SETFL, flags | O_NONBLOCK);
  }
}

// The reader uses this object's members, so it must be joined before they are destroyed.
RpcConnection::~RpcConnection() { close(); }

base::Status RpcConnection::start() {
  if (!wakeRead_ || !fromAgent_ || !toAgent_) return base::Error("acp connection: pipes missing");
  TRAVIK_TRY_ASSIGN(reader_, base::startThread("the acp reader", [this] {
                      // The waiting calls learn why the connection ended.
                      try {
                        readLoop();
                      } catch (...) {
                        // Exceptions thrown by the handler or by a callback on this thread arrive
                        // here too and become the reason the connection ended.
                        end(base::Error("read agent output: " + base::currentExceptionText()), true);
                      }
                    }));
  return base::okStatus();
}

void RpcConnection::readLoop() {
  PipeBody body(fromAgent_.get(), wakeRead_.get());
  base::http::LineReader lines(body, options_.maxLineBytes);
  for (;;) {
    // This also runs before the first read. When several lines arrive together, it waits until the
    // last of them has been handled.
    if (!lines.lineBuffered()) handler_.onIdle();
    auto line = lines.next();
    if (!line.ok()) {
      // Both callers of wakeReader() run end() first, so the reason is already recorded and the
      // reader just leaves.
      if (line.error().text() == "connection closed") return;
      end(base::Error::wrap("read agent output", line.error()), true);
      return;
    }
    if (!*line) {
      end(base::Error(std::string(kOutputEnded)), true);
      return;
    }
    const std::string& text = **line;
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    {
      // Another thread may have closed the connection while next() waited; the line is then
      // dropped. The lock is released before dispatch(), whose callbacks may need mu_.
      std::lock_guard lock(mu_);
      if (closed_) return;
    }
    dispatch(text);
    // dispatch() may have ended the connection itself, over a bad line or through a callback.
    // Without this check the loop could call onIdle() after onClosed().
    std::lock_guard lock(mu_);
    if (closed_) return;
  }
}

void RpcConnection::dispatch(const std::string& line) {
  // Most lines are small: their values live in this buffer, dropped whole after the
  // line. What outlives the line is copied out with the default storage.
  unsigned char buffer[8192];
  // Values that do not fit in the buffer spill to the heap. The resource is declared before the
  // parsed value because it must outlive it.
  boost::json::monotonic_resource resource(buffer, sizeof buffer);
  auto parsed = base::json::parseStrict(line, boost::json::storage_ptr(&resource));
  if (!parsed.ok()) {
    end(base::Error("agent wrote a line that is not JSON (" + parsed.error().text() + "): " + shown(line)),
        true);
    return;
  }
  const boost::json::object* message = parsed->if_object();
  const boost::json::value* version = message ? memberOf(*message, "jsonrpc") : nullptr;
  // A JSON array is refused here as well, so batches of messages end the connection.
  if (message == nullptr || version == nullptr || !version->is_string() || version->get_string() != "2.0") {
    end(base::Error("agent wrote a line that is not JSON-RPC 2.0: " + shown(line)), true);
    return;
  }
  static const boost::json::value null;
  const boost::json::value* id = memberOf(*message, "id");
  const boost::json::value* method = memberOf(*message, "method");
  const boost::json::value* params = memberOf(*message, "params");
  // The method is tested before the id because a request has both, while a response has no method.
  if (method != nullptr) {
    if (!method->is_string()) {
      end(base::Error("agent wrote a JSON-RPC message whose method is not a string: " + shown(line)), true);
      return;
    }
    // A null id counts as no id, so such a message is handled as a notification. Any other id is
    // passed on unchanged for the answer to repeat.
    if (id != nullptr && !id->is_null()) {
      handler_.onRequest(*id, method->get_string(), params ? *params : null, line);
    } else {
      handler_.onNotification(method->get_string(), params ? *params : null, line);
    }
    return;
  }
  // call() hands out integer ids, so a response with the id "7" or 7.0 cannot belong to a request
  // and ends the connection.
  if (id == nullptr || !(id->is_int64() || id->is_uint64())) {
    end(base::Error("agent wrote a JSON-RPC message that is neither a request nor a response to one: " +
                    shown(line)),
        true);
    return;
  }
  // An unsigned value here is above the int64 maximum and turns negative: 2^63 becomes the int64
  // minimum. Ids start at 1, so the lookup finds nothing and the answer is dropped.
  const int64_t key = id->is_int64() ? id->get_int64() : static_cast<int64_t>(id->get_uint64());
  std::pair<std::string, Callback> waiting;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(key);
    // An answer to nothing we asked (or asked and gave up on) is dropped.
    if (it == pending_.end()) return;
    // Taking the entry out under the lock gives it one owner: a concurrent end() can no longer
    // fail the same callback.
    waiting = std::move(it->second);
    pending_.erase(it);
  }
  // A null error counts as absent. An error that is not an object, or lacks usable members, still
  // fails the request, with code 0 and the default text.
  if (const boost::json::value* error = memberOf(*message, "error"); error != nullptr && !error->is_null()) {
    int64_t code = 0;
    std::string text = "error without a message";
    if (const boost::json::object* e = error->if_object()) {
      if (const auto* c = e->if_contains("code"); c && c->is_int64()) code = c->get_int64();
      if (const auto* m = e->if_contains("message"); m && m->is_string()) text = std::string(m->get_string());
    }
    waiting.second(base::Error::make<RpcError>(waiting.first, code, text));
    return;
  }
  const boost::json::value* result = memberOf(*message, "result");
  // The parsed result lives in this function's buffer, so it is copied to default storage before
  // the callback may keep it. A missing result is passed as null.
  waiting.second(result ? boost::json::value(*result, boost::json::storage_ptr()) : boost::json::value());
}

// The first reason wins; later calls return at once, so callbacks and onClosed() are not run
// twice. Since closed_ is set together with the swap, call() cannot add a request that nobody
// would fail. The callbacks run in id order on the thread that called end().
void RpcConnection::end(const base::Error& why, bool tellHandler) {
  std::map<int64_t, std::pair<std::string, Callback>> failed;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = why;
    failed.swap(pending_);
  }
  for (auto& [id, waiting] : failed) waiting.second(base::Error::wrap(waiting.first, why));
  if (tellHandler) handler_.onClosed(why);
}

// The order matters: the reason is recorded before the reader wakes, so it leaves quietly. The
// thread check keeps the reader from joining itself.
void RpcConnection::close() {
  end(base::Error("connection closed"), false);
  wakeReader();
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
}

std::optional<base::Error> RpcConnection::closedReason() const {
  std::lock_guard lock(mu_);
  return closed_;
}

base::Status RpcConnection::send(const boost::json::value& message) {
  base::json::Writer w;
  w.value(message);
  // Nothing has been written yet, so a message that cannot be encoded leaves the connection open.
  if (!w.ok()) return w.status();
  std::string bytes = w.take();
  bytes += '\n';
  base::Status written = write(bytes);
  if (!written.ok()) {
    // A line cut short leaves the agent's input unusable: the connection is over (the
    // caller has the error; the reader stops without telling the handler).
    end(written.error(), false);
    wakeReader();
  }
  return written;
}

// The byte is not read back, so the pipe stays readable and a later poll() in PipeBody also
// returns at once.
void RpcConnection::wakeReader() {
  if (!wakeWrite_) return;
  const char byte = 1;
  (void)!::write(wakeWrite_.get(), &byte, 1);
}

// The lock covers the whole line so that messages from two threads cannot mix. One deadline serves
// the whole message and progress does not extend it: with a bound of 10000 ms, a pipe found full
// after 9000 ms leaves 1000 ms to wait.
base::Status RpcConnection::write(std::string_view bytes) {
  std::lock_guard lock(writeMu_);
  const auto until = Clock::now() + options_.writeBound;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = base::writeWithoutSigpipe(toAgent_.get(), rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return base::osError("write", "agent input", errno);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0)
      return base::Error("write agent input: the agent has not read its input for " +
                         std::to_string(options_.writeBound.count()) + "ms");
    // The result of poll() is not needed: the loop tries the write again and works out the
    // remaining time afresh.
    pollfd pfd{toAgent_.get(), POLLOUT, 0};
    (void)::poll(&pfd, 1, static_cast<int>(left.count()));
  }
  return base::okStatus();
}

base::Status RpcConnection::call(std::string_view method, boost::json::value params, Callback done) {
  int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Error::wrap(std::string(method), *closed_);
    id = nextID_++;
    // Registered before sending, because the reader may receive the answer before send() returns.
    pending_.emplace(id, std::make_pair(std::string(method), std::move(done)));
  }
  boost::json::object message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) message["params"] = std::move(params);
  if (auto sent = send(message); !sent.ok()) {
    std::lock_guard lock(mu_);
    // When the reader failed the request meanwhile, its callback has the error already.
    if (pending_.erase(id) == 0) return base::okStatus();
    // Reached when the message could not be encoded. After a failed write, end() has already
    // emptied pending_ and run the callback.
    return base::Error::wrap(std::string(method), sent.error());
  }
  return base::okStatus();
}

base::Result<boost::json::value> RpcConnection::request(const base::Context& ctx, std::string_view method,
                                                        boost::json::value params) {
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Result<boost::json::value>> answer;
  };
  // Shared with the callback, which stays in pending_ when ctx ends first; a late answer then
  // still has a place to go.
  auto waiter = std::make_shared<Waiter>();
  TRAVIK_TRY(call(method, std::move(params), [waiter](base::Result<boost::json::value> answer) {
    std::lock_guard lock(waiter->mu);
    waiter->answer.emplace(std::move(answer));
    waiter->cv.notify_all();
  }));
  base::Context::Registration onCancel = ctx.onCancel([waiter] {
    // Taking the lock keeps the wake-up from falling between the loop's check of ctx and its wait.
    std::lock_guard lock(waiter->mu);
    waiter->cv.notify_all();
  });
  std::unique_lock lock(waiter->mu);
  for (;;) {
    // The answer is checked before ctx, so one that has arrived is returned even if ctx has ended
    // meanwhile.
    if (waiter->answer) return std::move(*waiter->answer);
    if (auto err = ctx.err()) return base::Error::wrap(std::string(method), *err);
    if (auto left = ctx.remaining()) {
      waiter->cv.wait_for(lock, *left);
    } else {
      waiter->cv.wait(lock);
    }
  }
}

base::Status RpcConnection::notify(std::string_view method, boost::json::value params) {
  if (auto why = closedReason()) return base::Error::wrap(std::string(method), *why);
  boost::json::object message{{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) message["params"] = std::move(params);
  return send(message);
}

// The id is sent back as received, whatever its JSON type, so that the agent can match it.
base::Status RpcConnection::respond(const boost::json::value& id, boost::json::value result) {
  if (auto why = closedReason()) return base::Error::wrap("respond", *why);
  return send(boost::json::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

base::Status RpcConnection::respondError(const boost::json::value& id, int code, std::string_view message) {
  if (auto why = closedReason()) return base::Error::wrap("respond", *why);
  return send(boost::json::object{
      {"jsonrpc", "2.0"}, {"id", id}, {"error", boost::json::object{{"code", code}, {"message", message}}}});
}

}  // namespace travik::harnessruntime::acp
