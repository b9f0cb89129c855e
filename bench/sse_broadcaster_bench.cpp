// The run proxy's event-stream broadcaster, two ways:
//
//   build/bench/sse_broadcaster_bench serve [--port N] [--io-threads N]
//     A server for the peers' sse_bench.sh: GET /stream (the broadcaster), POST
//     /pub?kind=K with a JSON object body (one event, numbered in arrival order),
//     POST /done, GET /healthz. Loopback only; prints its pid and URL.
//
//   build/bench/sse_broadcaster_bench publish [--subs N] [--events N] [--rate N]
//     Publish's own cost with N subscribers connected over loopback, half of them
//     reading (one epoll thread drains them) and half never reading (small receive
//     buffers, so they stall at once): p50/p99/max of Publish in microseconds, frames
//     each reader got, and how many stalled subscribers were let go.
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/net/http_server.h"
#include "runproxy/sse/broadcaster.h"

using namespace travik;
using namespace std::chrono_literals;

namespace {

// The scan starts at argv[2], past the mode word, and ends one short of the last argument, so a
// flag given last with no value is ignored and the fallback stands. The first match wins.
long flag(int argc, char** argv, const char* name, long fallback) {
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::stol(argv[i + 1]);
  }
  return fallback;
}

// Lifts the soft descriptor limit to the hard one. In publish both ends of each connection live in
// this process, so 1000 subscribers need over 2000 descriptors. A failure here is ignored and
// would show up later when sockets are opened.
void raiseFileLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

// Set by the signal handlers and polled by serve's wait loop.
std::atomic<bool> stop{false};

int serve(int argc, char** argv) {
  raiseFileLimit();
  base::http::ServerOptions options;
  // The default of 0 names no fixed port, which is why the line printed after start reads the port
  // back from the server.
  options.port = static_cast<std::uint16_t>(flag(argc, argv, "--port", 0));
  options.ioThreads = static_cast<int>(flag(argc, argv, "--io-threads", 1));
  auto server = base::http::Server::create(options);
  if (!server.ok()) {
    std::fprintf(stderr, "%s\n", server.error().text().c_str());
    return 1;
  }
  runproxy::sse::SSEBroadcaster broadcaster("");
  std::mutex mu;  // numbers and publishes events in one order
  // Guarded by mu; incremented before use, so the first event is number 1.
  int64_t seq = 0;
  (*server)->routeStream("/stream", broadcaster.handler());
  (*server)->route("/pub", [&](base::http::ServerRequest& req, base::http::ResponseWriter& w) {
    harnessruntime::NormalizedEvent e;
    e.Kind = "message_delta";
    const std::string prefix = "kind=";
    if (auto at = req.query.find(prefix); at != std::string::npos) {
      // For "kind=tool&x=1", at is 0 and the '&' is at 9, so the length is 9 - 0 - 5 = 4 and Kind
      // is "tool". With no '&' the length comes out huge and substr clamps it to the end of the
      // query.
      e.Kind = req.query.substr(at + prefix.size(), req.query.find('&', at) - at - prefix.size());
    }
    auto v = base::json::parseFirst(req.body);
    // A body that fails to parse or isn't an object is still published and numbered, with an empty
    // payload.
    e.Payload = v.ok() && v->is_object() ? v->get_object() : boost::json::object();
    {
      // The lock covers both the increment and Publish. If it were released between them, two
      // concurrent requests could publish 2 before 1.
      std::lock_guard<std::mutex> lock(mu);
      e.Seq = ++seq;
      broadcaster.Publish(e);
    }
    w.writeHeader(204);
  });
  (*server)->route("/done", [&](base::http::ServerRequest&, base::http::ResponseWriter& w) {
    broadcaster.PublishDone();
    w.writeHeader(204);
  });
  (*server)->route("/healthz", [](base::http::ServerRequest&, base::http::ResponseWriter& w) {
    w.headers().set("Content-Type", "application/json");
    (void)w.write("{\"ok\":true}");
  });
  if (auto st = (*server)->start(); !st.ok()) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return 1;
  }
  std::printf("pid %d http://127.0.0.1:%u/stream http://127.0.0.1:%u/pub\n", static_cast<int>(::getpid()),
              (*server)->port(), (*server)->port());
  // Into a pipe stdout is block-buffered, so without the flush a script waiting for the pid and
  // URL would see nothing while the server runs.
  std::fflush(stdout);
  // The handlers do no more than store a flag; the shutdown itself runs on the main thread.
  std::signal(SIGINT, [](int) { stop = true; });
  std::signal(SIGTERM, [](int) { stop = true; });
  while (!stop) std::this_thread::sleep_for(100ms);
  (void)(*server)->shutdown(1s);
  return 0;
}

// Returns a blocking socket that has sent its request and read none of the answer; the caller
// closes it. A failed connect or send ends the process, since publish waits until every subscriber
// is counted.
int connectTo(std::uint16_t port, bool smallBuffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connect, because TCP fixes its window scaling during the handshake.
  if (smallBuffer) {
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  const char request[] = "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n";
  // sizeof counts the literal's terminating NUL, which must not be sent.
  if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) != sizeof request - 1) std::exit(1);
  return fd;
}

int publish(int argc, char** argv) {
  raiseFileLimit();
  const int subs = static_cast<int>(flag(argc, argv, "--subs", 1000));
  const int events = static_cast<int>(flag(argc, argv, "--events", 20000));
  const long rate = flag(argc, argv, "--rate", 2000);
  const int stalledCount = static_cast<int>(flag(argc, argv, "--stalled", subs / 2));
  base::http::ServerOptions options;
  options.ioThreads = 1;
  auto server = base::http::Server::create(options);
  if (!server.ok()) return 1;
  runproxy::sse::SSEBroadcaster broadcaster("");
  (*server)->routeStream("/stream", broadcaster.handler());
  if (!(*server)->start().ok()) return 1;

  std::vector<int> readers, stalled;
  for (int i = 0; i < subs; ++i) {
    // Stalled subscribers take the odd indexes, mixed in among the readers. With 10 subscribers
    // and 3 stalled, i < 6 picks 1, 3 and 5. Asking for 8 yields only the five odd indexes, so the
    // report prints the vectors' sizes.
    const bool stall = i < 2 * stalledCount && i % 2 == 1;
    (stall ? stalled : readers).push_back(connectTo((*server)->port(), stall));
  }
  while (broadcaster.subscriberCount() < static_cast<std::size_t>(subs)) std::this_thread::sleep_for(1ms);

  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  // Only the readers are registered; nothing ever receives from the stalled sockets, so their
  // buffers fill.
  for (int fd : readers) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }
  std::atomic<bool> done{false};
  std::atomic<long long> frameEnds{0};
  std::thread drain([&] {
    std::vector<epoll_event> evs(256);
    static char buf[1 << 16];
    while (!done) {
      // The 100 ms timeout lets the thread notice done when no data arrives.
      int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 100);
      for (int i = 0; i < n; ++i) {
        // One recv per ready socket is enough: epoll is level-triggered here, so leftover bytes
        // are reported again on the next wait.
        ssize_t got = ::recv(evs[i].data.fd, buf, sizeof buf, 0);
        for (ssize_t j = 1; j < got; ++j) {
          // A blank line ends an event-stream frame. The HTTP head ends in "\r\n\r\n", which has
          // no two adjacent newlines, so it isn't counted.
          if (buf[j] == '\n' && buf[j - 1] == '\n') frameEnds++;
        }
      }
    }
  });

  const std::string text(240, 'x');
  std::vector<double> micros;
  micros.reserve(events);
  // A rate of 2000 gives 500,000 ns between events; the floor of 1 avoids dividing by zero.
  const auto interval = std::chrono::nanoseconds(1000000000LL / std::max(1L, rate));
  auto next = std::chrono::steady_clock::now();
  for (int i = 1; i <= events; ++i) {
    harnessruntime::NormalizedEvent e;
    e.Seq = i;
    e.Kind = "message_delta";
    e.Payload = boost::json::object{{"text", text}, {"part", i}};
    // The clock starts after the event is built, so only Publish is timed.
    const auto t0 = std::chrono::steady_clock::now();
    broadcaster.Publish(e);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    // The schedule advances from the previous slot, not from now, so after a slow Publish the next
    // sleeps shorten or return at once and the average rate holds.
    next += interval;
    std::this_thread::sleep_until(next);
  }
  // Counted before the pause, which gives the drain thread time to collect frames still in flight.
  const std::size_t left = broadcaster.subscriberCount();
  std::this_thread::sleep_for(500ms);
  done = true;
  drain.join();
  std::sort(micros.begin(), micros.end());
  // Needs sorted samples. For 20,000 of them p99 is index 0.99 * 19,999, truncated to 19,799.
  auto pct = [&](double p) { return micros[static_cast<std::size_t>(p * (micros.size() - 1))]; };
  std::printf(
      "{\"subs\": %d, \"readers\": %zu, \"stalled\": %zu, \"events\": %d, \"rate\": %ld, \"publish_us_p50\": "
      "%.1f, "
      "\"publish_us_p99\": %.1f, \"publish_us_max\": %.1f, \"frames_per_reader\": %.1f, \"subs_left\": "
      "%zu}\n",
      subs, readers.size(), stalled.size(), events, rate, pct(0.5), pct(0.99), micros.back(),
      static_cast<double>(frameEnds.load()) / std::max<std::size_t>(1, readers.size()), left);
  // Closed only after the drain thread has been joined, so it never polls a closed descriptor.
  for (int fd : readers) ::close(fd);
  for (int fd : stalled) ::close(fd);
  ::close(ep);
  (void)(*server)->shutdown(1s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) return serve(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "publish") == 0) return publish(argc, argv);
  std::fprintf(stderr,
               "usage: sse_broadcaster_bench serve [--port N] [--io-threads N] | publish [--subs N] "
               "[--events N] [--rate N]\n");
  return 2;
}
