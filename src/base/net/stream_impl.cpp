/*
 * Sends a streamed HTTP body from two sides: publisher threads calling send() and a pump running
 * on the connection's strand. pumping_ passes the socket between them: while it is set, senders
 * only queue; while it is clear, a sender may write directly under mu_. pump() moves the queue
 * into batch_ and writes it without holding the lock, and the completion returns the bytes to the
 * limits and pumps again until nothing is left. startStream() counts the stream as server work
 * before begin() starts the first write, and end() gives that work back, drops the connection and
 * runs the close callback.
 */
#include "base/net/stream_impl.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "base/net/handler_writer.h"

namespace travik::base::net {

// Members initialise in declaration order, so weakConn_ copies conn before conn_ moves it away.
// Declared the other way round, weakConn_ would be empty and post() would drop every task.
StreamImpl::StreamImpl(std::shared_ptr<Connection> conn, std::string head, bool chunked, bool keepAlive,
                       http::StreamOptions options)
    : weakConn_(conn),
      chunked_(chunked),
      keepAlive_(keepAlive),
      maxQueuedBytes_(options.maxQueuedBytes),
      maxQueuedBuffers_(options.maxQueuedBuffers),
      overflow_(options.overflow),
      conn_(std::move(conn)),
      onClose_(std::move(options.onClose)),
      head_(std::move(head)) {}

// The number returned counts the leading pieces accepted, so after `full` a caller can resume from
// that index. Pieces are taken in order and the first refusal stops the call.
std::pair<std::size_t, http::ResponseStream::SendResult> StreamImpl::send(std::span<const Piece> pieces) {
  std::unique_lock<std::mutex> lock(mu_);
  if (ended_ || closing_) return {0, SendResult::closed};
  std::size_t i = 0;
  const bool wasPumping = pumping_;
  if (!pumping_ && socketFd_ >= 0 && queue_.empty() && partial_.empty()) {
    // What the socket takes is no longer waiting; only the rest counts against the limits.
    // A piece that could not wait on its own is left to them, so the rest of a piece the
    // socket takes in part always fits.
    std::size_t fit = 0;
    while (fit < pieces.size() && fitsAlone(pieces[fit])) ++fit;
    // With a limit of 100 bytes, pieces of 40 and 150 give fit = 1: the 40 may go straight to the
    // socket, while the 150 goes to queueLocked(), which refuses it however empty the queue is.
    i = writeNow(pieces.first(fit));
    // Here i is the index of the piece that was split. Its rest already sits in partial_, so ++i
    // keeps the loop below from queueing the same piece a second time.
    if (!partial_.empty()) {
      queued_ += partial_.size();
      queuedBuffers_ += partialUnits_;
      pumping_ = true;
      ++i;
    }
  }
  SendResult refused = SendResult::queued;
  bool abortNow = false;
  for (; i < pieces.size(); ++i) {
    if (!queueLocked(pieces[i], refused, abortNow)) break;
  }
  // A pump already posted, or the completion of a write in flight, will look at the queue again.
  // Posting another could start a second write while the first is still running and mix their
  // bytes.
  const bool post = !wasPumping && !abortNow && (pumping_ || !queue_.empty());
  if (post) pumping_ = true;
  lock.unlock();
  if (post) this->post([self = shared_from_this()] { self->pump(); });
  if (abortNow) abort();  // too slow a reader: it goes, the publisher does not wait for it
  return {i, refused};
}

bool StreamImpl::fitsAlone(const Piece& piece) const {
  const std::size_t size = piece.data ? piece.data->size() : 0;
  return size <= maxQueuedBytes_ && (maxQueuedBuffers_ == 0 || piece.units <= maxQueuedBuffers_);
}

bool StreamImpl::queueLocked(const Piece& piece, SendResult& refused, bool& abortNow) {
  const Buffer& data = piece.data;
  if (!data || data->empty()) return true;  // an empty chunk would end the body
  // Reaching a limit exactly is allowed: with 60 of 100 bytes queued, a piece of 40 fits and one
  // of 41 does not. Pieces of zero units are held to the byte limit alone.
  if (queued_ + data->size() > maxQueuedBytes_ ||
      (maxQueuedBuffers_ > 0 && piece.units > 0 && queuedBuffers_ + piece.units > maxQueuedBuffers_)) {
    if (overflow_ == http::StreamOptions::OverflowPolicy::reportFull) {
      refused = SendResult::full;
    } else {
      // Set under the lock, so other threads' sends are refused from now on, before the posted
      // abort has run.
      closing_ = true;
      abortNow = true;
      refused = SendResult::closed;
    }
    return false;
  }
  queued_ += data->size();
  queuedBuffers_ += piece.units;
  units_.push_back(piece.units);
  queue_.push_back(data);
  return true;
}

std::size_t StreamImpl::writeNow(std::span<const Piece> pieces) {
  // Up to this many pieces per call (three iovecs each); more take further calls.
  constexpr std::size_t kPerCall = 64;
  // A size line needs at most 16 hex digits, CRLF and the terminating NUL, 19 bytes. iov points
  // into these arrays, so they must stay untouched until sendmsg returns and the walk below is
  // done.
  char lines[kPerCall][24];
  iovec iov[kPerCall * 3];
  std::size_t done = 0;
  while (done < pieces.size()) {
    std::size_t count = 0;
    std::size_t bytes = 0;
    std::size_t first = done;
    std::size_t last = done;
    for (; last < pieces.size() && last - first < kPerCall; ++last) {
      const Buffer& data = pieces[last].data;
      if (!data || data->empty()) continue;
      if (chunked_) {
        const int n = std::snprintf(lines[last - first], sizeof lines[0], "%zx\r\n", data->size());
        iov[count++] = {lines[last - first], static_cast<std::size_t>(n)};
        bytes += static_cast<std::size_t>(n);
      }
      iov[count++] = {const_cast<char*>(data->data()), data->size()};
      bytes += data->size();
      if (chunked_) {
        iov[count++] = {const_cast<char*>("\r\n"), 2};
        bytes += 2;
      }
    }
    std::size_t took = 0;
    if (count > 0) {
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = count;
      ssize_t n;
      do {
        // This runs with mu_ held, so it must not block whatever mode the socket is in.
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE.
        n = ::sendmsg(socketFd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      } while (n < 0 && errno == EINTR);
      // Full or failed: nothing was taken, and the pump's write finds out which.
      took = n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    // A run of only empty pieces also lands here, with 0 == 0, and counts as taken.
    if (took == bytes) {
      done = last;
      continue;
    }
    // Walk the pieces to the one the socket stopped in.
    std::size_t v = 0;
    for (std::size_t k = first; k < last; ++k) {
      const Buffer& data = pieces[k].data;
      if (!data || data->empty()) continue;
      const std::size_t pieceIov = chunked_ ? 3 : 1;
      std::size_t size = 0;
      for (std::size_t j = 0; j < pieceIov; ++j) size += iov[v + j].iov_len;
      if (took >= size) {
        took -= size;
        v += pieceIov;
        continue;
      }
      // Chunked "hello" is 3 + 5 + 2 = 10 bytes. If the socket took 4, the size line is skipped,
      // one data byte is dropped and partial_ becomes "ello\r\n", 6 bytes.
      if (took > 0) {
        // Taken in part: its rest goes first, framing and all.
        partial_.clear();
        partial_.reserve(size - took);
        for (std::size_t j = 0; j < pieceIov; ++j) {
          const auto* base = static_cast<const char*>(iov[v + j].iov_base);
          const std::size_t len = iov[v + j].iov_len;
          if (took >= len) {
            took -= len;
            continue;
          }
          partial_.append(base + took, len - took);
          took = 0;
        }
        partialUnits_ = pieces[k].units;
      }
      return k;
    }
    return last;  // unreachable: took < bytes means some piece was not taken whole
  }
  return done;
}

// Once the descriptor is closed, its number may be given to another connection. Taking mu_ also
// waits out a writeNow() that is still using it.
void StreamImpl::forgetSocket() {
  std::lock_guard<std::mutex> lock(mu_);
  socketFd_ = -1;
}

// Queued data is still delivered. If a pump is due or a write is in flight, the pump that follows
// finds closing_ set, so none is posted here.
void StreamImpl::close() {
  std::unique_lock<std::mutex> lock(mu_);
  if (ended_ || closing_) return;
  closing_ = true;
  if (!pumping_) {
    pumping_ = true;
    lock.unlock();
    post([self = shared_from_this()] { self->pump(); });
  }
}

// conn_ belongs to the strand, so it is read only inside the posted task. After end() it is null
// and the task does nothing.
void StreamImpl::abort() {
  post([self = shared_from_this()] {
    if (self->conn_) self->conn_->close();
  });
}

void StreamImpl::post(std::function<void()> fn) {
  if (std::shared_ptr<Connection> conn = weakConn_.lock()) asio::post(conn->executor(), std::move(fn));
}

bool StreamImpl::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ended_ || closing_;
}

std::size_t StreamImpl::queuedBytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queued_;
}

// A limit of 0 means unlimited, hence SIZE_MAX. The clamp keeps the unsigned subtraction from
// wrapping.
std::size_t StreamImpl::unitRoom() const {
  if (maxQueuedBuffers_ == 0) return SIZE_MAX;
  std::lock_guard<std::mutex> lock(mu_);
  return maxQueuedBuffers_ - std::min(maxQueuedBuffers_, queuedBuffers_);
}

void StreamImpl::begin() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set before the socket is published in socketFd_: a send() from another thread then queues,
    // and no body byte can reach the wire ahead of the head.
    pumping_ = true;
    AnyStream& socket = conn_->stream_;
    if (socket.nativeSsl() == nullptr && socket.isTcp()) socketFd_ = socket.socket().native_handle();
  }
  pump();
}

void StreamImpl::pump() {
  if (!conn_) return;
  bool finish = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_) return;
    batch_.swap(queue_);
    queue_.clear();
    batchPartial_.swap(partial_);
    partial_.clear();
    batchUnits_ = partialUnits_;
    partialUnits_ = 0;
    for (std::size_t u : units_) batchUnits_ += u;
    units_.clear();
    // The end is written only once nothing else is left, so closing with data queued takes two
    // rounds: one write for the data, then one for the final chunk.
    finish = closing_ && batch_.empty() && batchPartial_.empty() && !finished_;
    if (batch_.empty() && batchPartial_.empty() && !finish && head_.empty()) {
      // Cleared under the same lock as the emptiness check. A piece queued just afterwards sees
      // false and posts a new pump, so it cannot be stranded.
      pumping_ = false;
      return;
    }
  }
  std::vector<asio::const_buffer> buffers;
  // Three entries per chunk, plus two: the head with either a partial rest or the final chunk,
  // which never occur together.
  buffers.reserve(batch_.size() * 3 + 2);
  framing_.clear();
  std::size_t dataBytes = batchPartial_.size();
  if (!head_.empty()) buffers.push_back(asio::buffer(head_));
  if (!batchPartial_.empty()) buffers.push_back(asio::buffer(batchPartial_));
  if (chunked_) {
    // Room for every size line up front: the string must not move once buffers point
    // into it. A size line is at most 16 hex digits and CRLF.
    framing_.reserve(batch_.size() * 18);
    for (const Buffer& b : batch_) {
      char line[24];
      const int n = std::snprintf(line, sizeof line, "%zx\r\n", b->size());
      const std::size_t at = framing_.size();
      framing_.append(line, static_cast<std::size_t>(n));
      buffers.push_back(asio::buffer(framing_.data() + at, static_cast<std::size_t>(n)));
      buffers.push_back(asio::buffer(*b));
      buffers.push_back(asio::buffer("\r\n", 2));
      dataBytes += b->size();
    }
    if (finish) buffers.push_back(asio::buffer("0\r\n\r\n", 5));
  } else {
    for (const Buffer& b : batch_) {
      buffers.push_back(asio::buffer(*b));
      dataBytes += b->size();
    }
  }
  if (finish) finished_ = true;
  batchBytes_ = dataBytes;
  // The completion captures the stream alone, so that it fits std::function's small buffer.
  conn_->asyncWrite(std::move(buffers), [self = shared_from_this()](const ErrorCode& ec) {
    const std::size_t dataBytes = self->batchBytes_;
    const std::size_t dataBuffers = self->batchUnits_;
    const bool finish = self->finished_;  // set by the pump whose write this is
    self->head_.clear();
    self->batch_.clear();
    self->batchPartial_.clear();
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      // end() may have zeroed the counters while this write was in flight, so the subtraction is
      // clamped.
      self->queued_ -= std::min(self->queued_, dataBytes);
      self->queuedBuffers_ -= std::min(self->queuedBuffers_, dataBuffers);
    }
    if (ec) {
      if (self->conn_) self->conn_->markGone();
      return;
    }
    if (finish) {
      // end() resets conn_, so a copy is kept for the call after it.
      std::shared_ptr<Connection> conn = self->conn_;
      const bool reusable = self->chunked_ && self->keepAlive_;
      self->end();
      if (conn) conn->onStreamFinished(reusable);
      return;
    }
    self->pump();
  });
}

// batch_, head_ and framing_ are left alone because a write in flight may still read them. The
// callback runs without mu_, so it may call closed() or send() without deadlock.
void StreamImpl::end() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_) return;
    ended_ = true;
    closing_ = true;
    socketFd_ = -1;
    partial_.clear();
    queue_.clear();
    units_.clear();
    queued_ = 0;
    queuedBuffers_ = 0;
  }
  std::shared_ptr<Connection> conn = std::move(conn_);
  conn_.reset();
  if (conn) conn->core_.workEnded();
  auto onClose = std::move(onClose_);
  onClose_ = nullptr;
  if (onClose) onClose();
}

void StreamResponderImpl::respond(int status, std::string body) {
  // The first answer wins, and one given after the stream has started is ignored.
  if (!started_ && !answer_) answer_.emplace(status, std::move(body));
}

std::shared_ptr<http::ResponseStream> StreamResponderImpl::startStream(int status,
                                                                       http::StreamOptions options) {
  if (started_ || answer_) return nullptr;
  started_ = true;
  if (status < 100 || status > 999) status = 500;
  std::string head = statusLine(status);
  appendHeaderFields(head, headers_, {"Content-Length", "Transfer-Encoding", "Connection"});
  const bool body = !headRequest_;
  if (chunked_ && body) head += "Transfer-Encoding: chunked\r\n";
  // Without chunked framing, only closing the connection can mark where the body ends.
  const bool keepAlive = keepAlive_ && chunked_;
  if (!keepAlive) head += "Connection: close\r\n";
  head += "\r\n";
  conn_.core_.workStarted();
  auto stream = std::make_shared<StreamImpl>(conn_.shared_from_this(), std::move(head), chunked_ && body,
                                             keepAlive, std::move(options));
  conn_.activeStream_ = stream;
  if (!body) stream->close();  // a HEAD request gets the head alone
  stream->begin();
  return stream;
}

}  // namespace travik::base::net
