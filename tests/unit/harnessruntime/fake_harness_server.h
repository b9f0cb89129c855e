// An in-process HTTP server standing in for a harness server in unit tests: it records
// every request and answers from per-path queues of canned responses; the event stream
// path plays chunks of bytes given by the test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/net/http_server.h"

namespace travik::harnessruntime::testing {

struct Recorded {
  std::string method;
  std::string target;
  base::http::Headers headers;
  std::string body;
};

struct Canned {
  int status = 200;
  std::string body;
};

class FakeHarnessServer {
 public:
  FakeHarnessServer() {
    base::http::ServerOptions options;
    options.ioThreads = 2;
    auto server = base::http::Server::create(options);
    EXPECT_TRUE(server.ok());
    server_ = std::move(*server);
    server_->setFallback(
        [this](base::http::ServerRequest& r, base::http::ResponseWriter& w) { handle(r, w); });
    EXPECT_TRUE(server_->start().ok());
  }
  ~FakeHarnessServer() {
    {
      std::lock_guard lock(mu_);
      streamOpen_ = false;
      changed_.notify_all();
    }
    (void)server_->shutdown(std::chrono::milliseconds(500));
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  // The answer for "METHOD path" from now on.
  void answer(const std::string& key, Canned canned) {
    std::lock_guard lock(mu_);
    answers_[key] = std::move(canned);
  }

  // The event stream: the status and the chunks written (each flushed) once a client
  // connects; with keepOpen the stream then stays open until the client goes away.
  void stream(int status, std::vector<std::string> chunks, bool keepOpen) {
    std::lock_guard lock(mu_);
    streamStatus_ = status;
    chunks_ = std::move(chunks);
    keepOpen_ = keepOpen;
  }
  // Appends bytes to the open streams.
  void push(const std::string& chunk) {
    std::lock_guard lock(mu_);
    pushed_.push_back(chunk);
    changed_.notify_all();
  }
  // True once the handler of the event stream has seen its client go away.
  bool streamClientGone() const { return streamGone_; }

  std::vector<Recorded> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void handle(base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    {
      std::lock_guard lock(mu_);
      requests_.push_back({r.method, r.target, r.headers, r.body});
    }
    if (r.path == "/global/event") return handleStream(r, w);
    Canned canned{404, "no answer"};
    {
      std::lock_guard lock(mu_);
      auto it = answers_.find(r.method + " " + r.path);
      if (it != answers_.end()) canned = it->second;
    }
    w.headers().set("Content-Type", "application/json");
    w.writeHeader(canned.status);
    (void)w.write(canned.body);
  }

  void handleStream(base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    std::vector<std::string> chunks;
    int status;
    bool keepOpen;
    {
      std::lock_guard lock(mu_);
      chunks = chunks_;
      status = streamStatus_;
      keepOpen = keepOpen_;
    }
    w.headers().set("Content-Type", status < 400 ? "text/event-stream" : "text/plain");
    w.writeHeader(status);
    (void)w.flush();
    for (const std::string& c : chunks) {
      if (!w.write(c).ok() || !w.flush().ok()) return;
    }
    std::size_t sent = 0;
    while (keepOpen && !w.clientGone()) {
      std::unique_lock lock(mu_);
      changed_.wait_for(lock, std::chrono::milliseconds(20));
      if (!streamOpen_) break;
      while (sent < pushed_.size()) {
        std::string c = pushed_[sent++];
        lock.unlock();
        (void)w.write(c);
        (void)w.flush();
        lock.lock();
      }
    }
    if (w.clientGone()) streamGone_ = true;
  }

  std::unique_ptr<base::http::Server> server_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, Canned> answers_;
  std::vector<Recorded> requests_;
  int streamStatus_ = 200;
  std::vector<std::string> chunks_;
  std::vector<std::string> pushed_;
  bool keepOpen_ = false;
  bool streamOpen_ = true;
  std::atomic<bool> streamGone_{false};
};

}  // namespace travik::harnessruntime::testing
