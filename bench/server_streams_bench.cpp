// The HTTP server's memory and fan-out with many connections: resident memory per idle
// keep-alive connection and per open event stream, the thread count with 1,000 of each,
// and one 300-byte frame fanned out to 1,000 streams (frames per second and the cost of
// one delivery). Clients are raw loopback sockets in this process, drained by one epoll
// thread, so the user-space memory measured is the server's.
//
//   build/bench/server_streams_bench [--runs N] [--frames N]
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/net/http_server.h"

using namespace travik::base;
using namespace std::chrono_literals;

namespace {

// Scans /proc/self/status for the line that starts with `name`, so callers pass the colon as well.
// std::stol skips the padding and stops at the unit: "VmRSS:   5120 kB" gives 5120. Memory fields
// are therefore in kB, and -1 means no line matched.
long statusField(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(std::strlen(name)));
  }
  return -1;
}

// Returns a connected blocking socket that the caller must close. Failure ends the process, so
// callers use the result unchecked.
int connectTo(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

// Makes a single send call and treats a short write as fatal, which suits the tiny requests used
// here. MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
void sendAll(int fd, const std::string& s) {
  if (::send(fd, s.data(), s.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(s.size())) {
    std::perror("send");
    std::exit(1);
  }
}

// Reads until `marker` has been seen on fd.
void readUntil(int fd, const char* marker) {
  // Searching everything gathered so far finds a marker split across two reads. Bytes received
  // after the marker are dropped with this string.
  std::string got;
  char buf[4096];
  while (got.find(marker) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      std::fprintf(stderr, "connection ended early\n");
      std::exit(1);
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// Takes a copy, so the caller's order survives the sort. Needs at least one value; with an even
// count it picks the upper middle, index 2 of 4.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  int frames = 2000;
  // Options are read as name and value pairs, so a last name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--frames") == 0) frames = std::atoi(argv[i + 1]);
  }
  // Both ends of every connection live in this process: 2,000 connections need about 4,000
  // descriptors, so the soft limit is raised to the hard one.
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  constexpr int kConnections = 1000;

  // Declared before the server so that both outlive it: the stream handler captures them by
  // reference. The mutex guards `streams`.
  std::mutex mu;
  std::vector<std::shared_ptr<http::ResponseStream>> streams;
  http::ServerOptions options;
  options.ioThreads = 2;
  auto created = http::Server::create(options);
  if (!created.ok()) {
    std::fprintf(stderr, "%s\n", created.error().text().c_str());
    return 1;
  }
  auto& server = **created;
  server.route("/hi", [](http::ServerRequest&, http::ResponseWriter& w) { (void)w.write("hi"); });
  server.routeStream("/stream", [&](http::ServerRequest&, http::StreamResponder& r) {
    r.headers().set("Content-Type", "text/event-stream");
    http::StreamOptions o;
    // 4 MiB; a default run of 2,000 frames is about 600,000 bytes per stream.
    o.maxQueuedBytes = 4 << 20;
    auto s = r.startStream(200, o);
    std::lock_guard<std::mutex> lock(mu);
    streams.push_back(std::move(s));
  });
  (void)server.start();
  // Warm up: one request and one stream, so first-use allocations are not counted.
  {
    int fd = connectTo(server.port());
    sendAll(fd, "GET /hi HTTP/1.1\r\nHost: b\r\n\r\n");
    readUntil(fd, "hi");
    ::close(fd);
  }
  std::this_thread::sleep_for(100ms);
  const long threads0 = statusField("Threads:");
  const long rss0 = statusField("VmRSS:");

  // These sockets stay open through all later measurements, so the stream figures are increments
  // on top of them.
  std::vector<int> idle;
  for (int i = 0; i < kConnections; ++i) {
    int fd = connectTo(server.port());
    sendAll(fd, "GET /hi HTTP/1.1\r\nHost: b\r\n\r\n");
    readUntil(fd, "hi");
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);
  const long rss1 = statusField("VmRSS:");
  const long threads1 = statusField("Threads:");

  std::vector<int> subs;
  for (int i = 0; i < kConnections; ++i) {
    int fd = connectTo(server.port());
    sendAll(fd, "GET /stream HTTP/1.1\r\nHost: b\r\n\r\n");
    // The blank line ending the headers is enough to wait for, as no frame is sent until the
    // fan-out.
    readUntil(fd, "\r\n\r\n");
    subs.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);
  const long rss2 = statusField("VmRSS:");
  const long threads2 = statusField("Threads:");

  std::printf("resident memory per idle keep-alive connection: %.2f KB (1,000 connections)\n",
              static_cast<double>(rss1 - rss0) / kConnections);
  std::printf("resident memory per open event stream:          %.2f KB (1,000 streams)\n",
              static_cast<double>(rss2 - rss1) / kConnections);
  std::printf("threads: %ld before, %ld with 1,000 idle connections, %ld with 1,000 streams more\n", threads0,
              threads1, threads2);

  // Fan-out: each frame is one shared buffer; a drain thread reads every socket.
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (int fd : subs) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }
  const std::string frameText = "data: " + std::string(292, 'x') + "\n\n";  // 300 bytes
  std::vector<double> rates, costs;
  for (int run = 0; run < runs; ++run) {
    // Each stream receives the frame plus its chunk framing.
    const std::size_t perFrame = frameText.size() + 5 + 2;
    // 300 is 12c in hex, so each chunk has three digits and CRLF before the data and CRLF after
    // it: 307 bytes. 2,000 frames to 1,000 streams make 614,000,000 bytes.
    const std::size_t expected = perFrame * static_cast<std::size_t>(frames) * kConnections;
    std::atomic<std::size_t> received{0};
    std::thread drain([&] {
      std::vector<epoll_event> events(256);
      char buf[65536];
      while (received.load() < expected) {
        int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 1000);
        for (int i = 0; i < n; ++i) {
          // One read per event is enough: epoll is level-triggered here, so a socket with bytes
          // left is reported again.
          ssize_t got = ::recv(events[static_cast<std::size_t>(i)].data.fd, buf, sizeof buf, MSG_DONTWAIT);
          if (got > 0) received += static_cast<std::size_t>(got);
        }
      }
    });
    std::vector<std::shared_ptr<http::ResponseStream>> all;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Copying the pointers keeps the lock out of the timed loop.
      all = streams;
    }
    auto begin = std::chrono::steady_clock::now();
    for (int f = 0; f < frames; ++f) {
      auto frame = std::make_shared<const std::string>(frameText);
      // Retries until the stream accepts the frame, because the drain thread ends only once every
      // expected byte has arrived.
      for (auto& s : all) {
        while (s->send(frame) != http::ResponseStream::SendResult::queued) std::this_thread::yield();
      }
    }
    // Joining before reading the clock makes the time cover delivery to the clients, not just
    // queueing. It also leaves the sockets empty for the next run.
    drain.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    rates.push_back(frames / seconds);
    // For example, 2,000 frames in 4 seconds is 500 frames/s and 2,000 ns per delivery.
    costs.push_back(seconds * 1e9 / (static_cast<double>(frames) * kConnections));
  }
  std::printf(
      "fan-out of one 300-byte frame to 1,000 streams: %.0f frames/s, %.0f ns per delivery (median of %d "
      "runs of "
      "%d frames)\n",
      median(rates), median(costs), runs, frames);
  for (int fd : idle) ::close(fd);
  for (int fd : subs) ::close(fd);
  ::close(ep);
  (void)server.shutdown(1s);
  return 0;
}
