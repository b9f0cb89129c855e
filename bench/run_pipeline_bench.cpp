// The whole run pipeline of the built `travik run-proxy`, against the stand-in harness
// and the stand-in platform, three ways:
//
//   build/bench/run_pipeline_bench throughput [--events N] [--subs N] [--runs N] [--adapter A]
//     An interactive run whose second turn streams N text deltas (default 200,000) as
//     fast as the stand-in harness can send them, through Normalize, recording, the
//     /stream broadcast to --subs subscribers (default 100, one epoll thread, HTTP/1.0 so
//     the frames are not chunked) and checkpoints of 100 events to the platform. Prints
//     the events per second every subscriber received (from the turn's first frame to
//     the last subscriber's turn_complete), the frames each subscriber missed or got
//     twice, reconnections (a subscriber too slow for its queue is let go and comes back
//     with Last-Event-ID, as a browser does), the CPU seconds of each process over the
//     turn (the benchmark's own subscriber thread included), the 1-minute load average,
//     and whether every recorded seq reached the platform. With --runs, that many runs
//     and their medians. It exits non-zero when a subscriber missed a frame. --adapter acp
//     drives the stand-in ACP agent instead (its message chunks as fast as it writes
//     them), and --adapter both alternates the two in each run and prints both medians.
//
//     --journal on|off|both (default both): the run with its event journal, without it
//     (~/.travik/runs made unusable, so the run keeps none), or both in turn within one
//     invocation, with the medians of each and their ratio; each run also reports its
//     journal's fdatasync calls over the whole run against the streaming turn's length;
//     with --trace-syncs yes, strace counts them during the streaming turn alone and
//     reports the most in any 250 ms (tracing slows that run down).
//
//   build/bench/run_pipeline_bench replay [--events N] [--runs N]
//     A run that recorded N deltas (default 100,000) and a subscriber that comes late,
//     with Last-Event-ID 0: the replay from the journal, in events per second, and the
//     run proxy's resident growth while it is served (sampled every 5 ms).
//
//   build/bench/run_pipeline_bench leftbehind [--left N] [--events N] [--runs N]
//     The time from the start of `travik run-proxy` to its first checkpoint at the
//     platform, with N runs (default 10) of --events events (default 1,000) left behind
//     for it to deliver, and with none; medians of --runs (default 5) each.
//
//   build/bench/run_pipeline_bench memory [--events N]
//     The same turn with N deltas (default 1,000,000) and no subscribers: the run
//     proxy's resident size before and after the turn, against the compact JSON bytes
//     of the recorded events; and, in this process, an EventLog fed the same events:
//     its bytesHeld() against their compact JSON bytes.
//
//   build/bench/run_pipeline_bench interrupts [--count N]
//     N interrupts (default 200) of a turn that never ends by itself: from the POST of
//     the interrupt command to the interrupt prompt's arrival at the stand-in harness
//     (its request log, microseconds); p50, p99 and max.
//
//   build/bench/run_pipeline_bench threads [--turns N]
//     An interactive run of N quick turns (default 200, queued prompts): the run proxy's
//     thread count (/proc/<pid>/status) after the first turn and after the last.
//
//   --checkpoint-delay-ms N (throughput, interrupts): the platform answers every
//     checkpoint after the first N ms late (a slow platform); interrupts then ends the
//     run with SIGTERM instead of waiting out the stalled checkpoints.
//
// The programs are found next to this one (../src/travik, ../tools/travik-standin-*) unless
// --travik, --harness or --platform name them. Loopback only; everything runs in a
// temporary directory that is removed at the end.
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/net/http_client.h"
#include "base/process.h"
#include "harnessruntime/harnessruntime.h"
#include "runproxy/journal/journal.h"
#include "runproxy/journal/run_folder.h"
#include "runproxy/server/event_log.h"

using namespace travik;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kToken = "travik_sbx_bench-token-0123456789";
constexpr const char* kSandbox = "sbx_bench";
constexpr const char* kOrigin = "http://app.travik.test";

// The run proxy's standard error, shown when the benchmark fails; the processes and the
// directory a failure leaves behind.
std::string proxyErrPath;
std::vector<pid_t> children;
std::string scratch;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "run_pipeline_bench: %s\n", message.c_str());
  if (!proxyErrPath.empty()) {
    auto text = base::readFile(proxyErrPath);
    // Without the line per raw event, which would bury the rest.
    std::string shown;
    std::size_t start = 0;
    while (text.ok() && start < text->size()) {
      std::size_t end = text->find('\n', start);
      if (end == std::string::npos) end = text->size();
      const std::string_view line = std::string_view(*text).substr(start, end - start);
      if (line.find("raw event received") == std::string_view::npos) shown.append(line).append("\n");
      start = end + 1;
    }
    std::fprintf(stderr, "run-proxy stderr (without raw event lines):\n%s", shown.c_str());
  }
  for (pid_t pid : children) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
      std::fprintf(stderr, "process %d had ended: %s %d\n", static_cast<int>(pid),
                   WIFSIGNALED(status) ? "signal" : "exit status",
                   WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
    ::kill(pid, SIGKILL);
  }
  if (!scratch.empty()) {
    std::error_code ec;
    fs::remove_all(scratch, ec);
  }
  std::exit(1);
}

std::string flag(int argc, char** argv, const char* name, const std::string& fallback) {
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return fallback;
}

long numberFlag(int argc, char** argv, const char* name, long fallback) {
  return std::stol(flag(argc, argv, name, std::to_string(fallback)));
}

int64_t epochMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

base::http::Response call(const std::string& method, const std::string& url, const std::string& body = "",
                          const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  base::http::Request r;
  r.method = method;
  r.url = url;
  if (!body.empty()) r.body = body;
  for (const auto& [k, v] : headers) r.headers.add(k, v);
  // The platform's log of a long run is hundreds of megabytes.
  base::http::ClientOptions options;
  options.timeout = std::chrono::milliseconds(0);
  options.maxBodyBytes = std::size_t{4} << 30;
  auto response =
      base::http::Client(options).send(base::Context::withTimeout(base::Context::background(), 120s), r);
  if (!response.ok()) die(method + " " + url + ": " + response.error().text());
  return *response;
}

// CPU seconds (user + system) and resident bytes of a process, from /proc.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (char c : text.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  // Fields after the name start at "state" (field 3); utime and stime are 14 and 15.
  if (fields.size() < 13) return 0;
  return static_cast<double>(std::stoll(fields[11]) + std::stoll(fields[12])) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long statusKiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return 0;
}

std::string firstLine(base::Child& child) {
  std::string line;
  char c;
  while (::read(child.stdoutPipe().get(), &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// The three processes of a run and the directory they share.
class Rig {
 public:
  // With `acp`, the run drives the stand-in ACP agent (its own child) instead of the
  // stand-in opencode server.
  Rig(int argc, char** argv, bool acp = false) : acp_(acp) {
    const fs::path self = fs::canonical("/proc/self/exe").parent_path();
    travik_ = flag(argc, argv, "--travik", (self / "../src/travik").lexically_normal().string());
    acpAgent_ = flag(argc, argv, "--acp-agent",
                     (self / "../tools/travik-standin-acp-agent").lexically_normal().string());
    const std::string harness =
        flag(argc, argv, "--harness", (self / "../tools/travik-standin-harness").lexically_normal().string());
    const std::string platform = flag(
        argc, argv, "--platform", (self / "../tools/travik-standin-platform").lexically_normal().string());
    auto dir = base::TempDir::create("travik-run-bench-");
    if (!dir.ok()) die(dir.error().text());
    dir_ = std::move(*dir);
    scratch = dir_.path();
    children.clear();  // the processes of an earlier run are gone
    fs::create_directories(home() + "/.local/bin");
    fs::create_directories(project());
    fs::create_symlink(harness, home() + "/.local/bin/opencode");

    base::SpawnOptions p;
    p.argv = {platform, "--token", kToken, "--sandbox-id", kSandbox};
    p.stdoutSpec = base::StdioSpec::pipe();
    p.stderrSpec = base::StdioSpec::devNull();
    platform_ = spawn(p);
    platformURL_ = firstLine(*platform_);
    if (acp_) return;

    base::SpawnOptions h;
    h.argv = {home() + "/.local/bin/opencode", "serve", "--port", "0"};
    h.env = {"PATH=" + std::string(std::getenv("PATH")), "HOME=" + home(),
             "TRAVIK_STANDIN_HARNESS_STATE=" + dir_.path() + "/state"};
    h.cwd = project();
    h.stdoutSpec = base::StdioSpec::pipe();
    h.stderrSpec = base::StdioSpec::devNull();
    harness_ = spawn(h);
    std::smatch m;
    const std::string line = firstLine(*harness_);
    if (!std::regex_search(line, m, std::regex(R"(http://\S+)"))) die("harness said: " + line);
    harnessURL_ = m[0];
  }
  ~Rig() {
    for (auto* child : {&proxy_, &harness_, &platform_}) {
      if (*child) {
        (void)(*child)->signal(SIGKILL);
        (void)(*child)->wait(base::Context::withTimeout(base::Context::background(), 10s));
      }
    }
  }

  std::string home() const { return dir_.path() + "/home"; }
  std::string project() const { return dir_.path() + "/project"; }
  const std::string& harnessURL() const { return harnessURL_; }
  const std::string& platformURL() const { return platformURL_; }
  pid_t proxyPid() const { return proxy_->pid(); }
  // The stand-in harness, or the ACP agent (the run proxy's child; 0 before it runs).
  pid_t harnessPid() const {
    if (!acp_) return harness_->pid();
    std::ifstream children("/proc/" + std::to_string(proxy_->pid()) + "/task/" +
                           std::to_string(proxy_->pid()) + "/children");
    pid_t pid = 0;
    children >> pid;
    return pid;
  }
  pid_t platformPid() const { return platform_->pid(); }

  void scenario(const std::string& json) {
    if (acp_) {
      if (!base::writeFileAtomic(dir_.path() + "/acp-scenario.json", json).ok()) die("scenario not written");
      return;
    }
    if (call("POST", harnessURL_ + "/_standin/scenario", json).status != 204) die("scenario refused");
  }
  // Every checkpoint after the first (the one before the first prompt) answered late.
  void slowCheckpoints(long delayMs) {
    if (delayMs <= 0) return;
    const std::string rule = R"({"rules":[{"method":"POST","path":"/sandbox-self/runs/run:bench/checkpoint",)"
                             R"("responses":[{"status":200,"json":{"accepted":true}},{"delayMs":)" +
                             std::to_string(delayMs) + R"(,"times":1000000}]}]})";
    if (call("POST", platformURL_ + "/_standin/script", rule).status >= 300) die("platform script refused");
  }
  // Ends the run with SIGTERM (a stalled checkpoint is cancelled, not waited out).
  void terminate() {
    (void)proxy_->signal(SIGTERM);
    (void)proxy_->wait(base::Context::withTimeout(base::Context::background(), 300s));
    proxy_.reset();
  }

  // Leaves the run no place for its journal: ~/.travik/runs is a file.
  void withoutJournal() {
    fs::create_directories(home() + "/.travik");
    if (!base::writeFileAtomic(home() + "/.travik/runs", "").ok()) die("cannot block the journal");
  }
  std::string journalPath() const { return home() + "/.travik/runs/run:bench/events.jsonl"; }
  std::string proxyErr() const {
    auto text = base::readFile(dir_.path() + "/proxy.err");
    return text.ok() ? *text : "";
  }

  // Starts an interactive run whose first prompt is `prompt`; returns its URL.
  std::string startProxy(const std::string& prompt) {
    const std::string err = dir_.path() + "/proxy.err";
    proxyErrPath = err;
    base::UniqueFd fd(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    base::SpawnOptions o;
    o.argv = {travik_, "run-proxy"};
    o.env = {"PATH=" + std::string(std::getenv("PATH")),
             "HOME=" + home(),
             "TRAVIK_API_URL=" + platformURL_,
             "TRAVIK_SANDBOX_ID=" + std::string(kSandbox),
             "TRAVIK_SANDBOX_TOKEN=" + std::string(kToken),
             "TRAVIK_RUN_ID=run:bench",
             "TRAVIK_HARNESS_ID=opencode",
             "TRAVIK_PROMPT=" + prompt,
             "TRAVIK_INTERACTIVE=true",
             "TRAVIK_SERVER_URL=" + harnessURL_,
             "TRAVIK_PROJECT_PATH=" + project(),
             "TRAVIK_RUN_PROXY_ADDR=127.0.0.1:0",
             "TRAVIK_FRONTEND_URL=" + std::string(kOrigin),
             "TRAVIK_STANDIN_HARNESS_STATE=" + dir_.path() + "/state"};
    if (acp_) {
      for (std::string& entry : *o.env)
        if (entry.rfind("TRAVIK_HARNESS_ID=", 0) == 0) entry = "TRAVIK_HARNESS_ID=acp";
      o.env->push_back("TRAVIK_ACP_AGENT=[\"" + acpAgent_ + "\"]");
      o.env->push_back("TRAVIK_STANDIN_ACP_SCENARIO=" + dir_.path() + "/acp-scenario.json");
    }
    o.cwd = project();
    o.stdinSpec = base::StdioSpec::devNull();
    o.stdoutSpec = base::StdioSpec::devNull();
    o.stderrSpec = base::StdioSpec::fromFd(fd.get());
    proxy_ = spawn(o);
    std::smatch m;
    const auto until = Clock::now() + 30s;
    while (Clock::now() < until) {
      auto text = base::readFile(err);
      static const std::regex listening(R"(listening on 127\.0\.0\.1:(\d+))");
      if (text.ok() && std::regex_search(*text, m, listening)) return "http://127.0.0.1:" + std::string(m[1]);
      std::this_thread::sleep_for(5ms);
    }
    die("run-proxy did not listen");
  }
  void command(const std::string& proxyURL, const std::string& body) {
    auto r = call("POST", proxyURL + "/command", body,
                  {{"Origin", kOrigin}, {"Content-Type", "application/json"}});
    if (r.status != 200) die("command answered " + std::to_string(r.status) + ": " + r.body);
  }
  // Ends the run and waits for the process; its exit status.
  int endRun(const std::string& proxyURL) {
    command(proxyURL, R"({"commandId":"end","mode":"end"})");
    auto status = proxy_->wait(base::Context::withTimeout(base::Context::background(), 300s));
    proxy_.reset();
    return status.ok() && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }
  // Whether the run proxy's standard error holds `needle` (waits up to a minute).
  bool logHas(const std::string& needle) {
    const auto until = Clock::now() + 60s;
    while (Clock::now() < until) {
      auto text = base::readFile(dir_.path() + "/proxy.err");
      if (text.ok() && text->find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  static std::unique_ptr<base::Child> spawn(const base::SpawnOptions& o) {
    auto child = base::Child::spawn(o);
    if (!child.ok()) die(o.argv[0] + ": " + child.error().text());
    children.push_back(child->pid());
    return std::make_unique<base::Child>(std::move(*child));
  }

  bool acp_ = false;
  base::TempDir dir_;
  std::string travik_;
  std::string acpAgent_;
  std::string harnessURL_;
  std::string platformURL_;
  std::unique_ptr<base::Child> platform_;
  std::unique_ptr<base::Child> harness_;
  std::unique_ptr<base::Child> proxy_;
};

// A turn of the stand-in harness as opencode plays it: busy, the steps, idle.
std::string turn(const std::string& match, const std::string& steps) {
  return R"({"match":")" + match + R"(","steps":[
    {"type":"session.status","properties":{"sessionID":"$SESSION","status":{"type":"busy"}}},
    {"type":"message.updated","properties":{"info":{"id":"$MESSAGE","sessionID":"$SESSION","role":"assistant"}}},)" +
         steps + R"(,
    {"type":"session.status","properties":{"sessionID":"$SESSION","status":{"type":"idle"}}},
    {"type":"session.idle","properties":{"sessionID":"$SESSION"}}]})";
}

std::string streamingScenario(long events, bool acp = false) {
  if (acp) {
    return R"({"turns":[{"match":"WARM","steps":[{"chunks":1}]},{"match":"STREAM","steps":[{"chunks":)" +
           std::to_string(events) + "}]}]}";
  }
  return R"({"turns":[)" + turn("WARM", R"({"deltas":1})") + "," +
         turn("STREAM", R"({"deltas":)" + std::to_string(events) + "}") + "]}";
}

// Subscribers of /stream, read by one epoll thread. Each counts the seqs it saw: the
// next one expected, a repeat, or a gap; one that is let go reconnects with
// Last-Event-ID.
class Subscribers {
 public:
  Subscribers(uint16_t port, int count) : port_(port), subs_(count) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < count; ++i) connect(i);
    thread_ = std::thread([this] { loop(); });
  }
  ~Subscribers() {
    stop_ = true;
    thread_.join();
    for (auto& s : subs_) ::close(s.fd);
    ::close(ep_);
  }

  // The run is ending: a stream that ends now is not reconnected.
  void closing() { closing_ = true; }
  // Marks seqs above `seq` as the measured turn's.
  void measureAfter(int64_t seq) { startSeq_ = seq; }
  bool allSawTurnComplete() const { return completed_.load() == static_cast<int>(subs_.size()); }
  int connected() const { return connected_.load(); }
  // CPU seconds the reading thread has used.
  double cpuSeconds() {
    clockid_t clock;
    timespec ts{};
    if (::pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 || ::clock_gettime(clock, &ts) != 0)
      return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }

  struct Report {
    Clock::time_point first{Clock::time_point::max()}, last{};
    int64_t endSeq = 0;
    long missing = 0, repeated = 0, reconnects = 0;
    int64_t minSeen = 0;
  };
  Report report() {
    std::lock_guard<std::mutex> lock(mu_);
    Report r;
    r.minSeen = INT64_MAX;
    for (const auto& s : subs_) {
      r.first = std::min(r.first, s.firstFrame);
      r.last = std::max(r.last, s.turnComplete);
      r.endSeq = std::max(r.endSeq, s.turnCompleteSeq);
      r.missing += s.missing;
      r.repeated += s.repeated;
      r.reconnects += s.reconnects;
      r.minSeen = std::min(r.minSeen, s.last);
    }
    return r;
  }

 private:
  struct Sub {
    int fd = -1;
    std::string pending;
    bool inBody = false;
    int64_t last = 0;
    long missing = 0, repeated = 0, reconnects = 0;
    Clock::time_point firstFrame{Clock::time_point::max()}, turnComplete{};
    int64_t turnCompleteSeq = 0;
    bool done = false;
  };

  void connect(int i) {
    Sub& s = subs_[i];
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      die("connect /stream port " + std::to_string(port_) + " (subscriber " + std::to_string(i) +
          ", reconnect " + std::to_string(s.reconnects) + ", last seq " + std::to_string(s.last) +
          "): " + std::strerror(errno));
    std::string request =
        "GET /stream HTTP/1.0\r\nHost: 127.0.0.1\r\nOrigin: " + std::string(kOrigin) + "\r\n";
    if (s.last > 0) request += "Last-Event-ID: " + std::to_string(s.last) + "\r\n";
    request += "\r\n";
    if (::send(s.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      die("send /stream request");
    s.pending.clear();
    s.inBody = false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(i);
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, s.fd, &ev);
    connected_++;
  }

  // One whole frame (its lines, without the blank line that ends it). Event frames
  // start with their id line and then their event line, so only the start is read.
  void frame(Sub& s, std::string_view f, Clock::time_point now) {
    std::string_view event;
    if (f.starts_with("id: ")) {
      int64_t id = 0;
      std::size_t i = 4;
      for (; i < f.size() && f[i] >= '0' && f[i] <= '9'; ++i) id = id * 10 + (f[i] - '0');
      if (id == s.last + 1) {
        s.last = id;
      } else if (id <= s.last) {
        s.repeated++;
      } else {
        s.missing += id - s.last - 1;
        s.last = id;
      }
      f.remove_prefix(std::min(f.size(), i + 1));
      if (id > startSeq_) {
        if (s.firstFrame == Clock::time_point::max()) s.firstFrame = now;
        if (s.turnCompleteSeq == 0 && f.starts_with("event: turn_complete\n")) {
          s.turnComplete = now;
          s.turnCompleteSeq = id;
          completed_++;
        }
      }
      return;
    }
    if (f.starts_with("event: done\n")) s.done = true;
  }

  void loop() {
    std::vector<epoll_event> evs(256);
    std::vector<char> buf(1 << 16);
    while (!stop_) {
      const int n = ::epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), 50);
      const auto now = Clock::now();
      std::lock_guard<std::mutex> lock(mu_);
      for (int k = 0; k < n; ++k) {
        const int i = static_cast<int>(evs[k].data.u32);
        Sub& s = subs_[i];
        const ssize_t got = ::recv(s.fd, buf.data(), buf.size(), 0);
        if (got <= 0) {
          ::epoll_ctl(ep_, EPOLL_CTL_DEL, s.fd, nullptr);
          ::close(s.fd);
          connected_--;
          if (!s.done && !closing_) {
            s.reconnects++;
            connect(i);
          }
          continue;
        }
        std::string_view body(buf.data(), static_cast<std::size_t>(got));
        std::size_t start = 0;
        if (!s.inBody) {
          s.pending.append(body);
          const auto end = s.pending.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          if (s.pending.rfind("HTTP/1.", 0) != 0 || s.pending.find(" 200 ") == std::string::npos)
            die("/stream answered " + s.pending.substr(0, s.pending.find('\r')));
          s.inBody = true;
          s.pending.erase(0, end + 4);
          if (s.pending.empty()) continue;
          body = s.pending;  // what came after the head
        } else if (!s.pending.empty()) {
          // The frame cut at the end of the last read: complete it and scan on from the
          // read buffer, so a read is copied only for its last partial frame.
          const auto end =
              (s.pending.back() == '\n' && body.front() == '\n') ? std::size_t{0} : body.find("\n\n");
          if (end == std::string_view::npos) {
            s.pending.append(body);
            continue;
          }
          const std::size_t taken = end == 0 && s.pending.back() == '\n' ? 1 : end + 2;
          s.pending.append(body.substr(0, taken));
          frame(s, std::string_view(s.pending).substr(0, s.pending.size() - 1), now);
          s.pending.clear();
          start = taken;
        }
        for (;;) {
          const auto end = body.find("\n\n", start);
          if (end == std::string_view::npos) break;
          frame(s, body.substr(start, end + 1 - start), now);
          start = end + 2;
        }
        if (body.data() == s.pending.data()) {
          s.pending.erase(0, start);
        } else {
          s.pending.assign(body.substr(start));
        }
      }
    }
  }

  const uint16_t port_;
  std::vector<Sub> subs_;
  int ep_ = -1;
  std::mutex mu_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> closing_{false};
  std::atomic<int> connected_{0};
  std::atomic<int> completed_{0};
  std::atomic<int64_t> startSeq_{INT64_MAX};
  std::thread thread_;
};

uint16_t portOf(const std::string& url) {
  return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// The seqs of every event the platform accepted in a checkpoint, and the compact JSON
// bytes of those events.
struct Delivered {
  std::set<int64_t> seqs;
  std::size_t jsonBytes = 0;
  int turnsComplete = 0;
};
Delivered checkpointedEvents(const std::string& platformURL) {
  Delivered out;
  auto log = base::json::parseFirst(call("GET", platformURL + "/_standin/log").body);
  if (!log.ok() || !log->is_array()) die("platform log unreadable");
  for (const auto& entry : log->get_array()) {
    const auto& e = entry.get_object();
    const auto* path = e.if_contains("path");
    if (path == nullptr || !path->is_string() || !path->get_string().ends_with("/checkpoint")) continue;
    auto body = base::json::parseFirst(e.at("body").get_string());
    if (!body.ok()) continue;
    const auto* events = body->get_object().if_contains("events");
    if (events == nullptr || !events->is_array()) continue;
    for (const auto& ev : events->get_array()) {
      out.seqs.insert(ev.get_object().at("seq").to_number<int64_t>());
      if (const auto* kind = ev.get_object().if_contains("kind"); kind != nullptr && *kind == "turn_complete")
        out.turnsComplete++;
      auto text = base::json::encode(ev);
      if (text.ok()) out.jsonBytes += text->size();
    }
  }
  return out;
}

// Waits until the platform holds `turns` completed turns; the last seq it holds then.
int64_t awaitTurns(const std::string& platformURL, int turns, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    const Delivered d = checkpointedEvents(platformURL);
    if (d.turnsComplete >= turns) return *d.seqs.rbegin();
    if (Clock::now() > until) die("the platform never got turn " + std::to_string(turns));
    std::this_thread::sleep_for(std::chrono::milliseconds(turns > 1 ? 500 : 20));
  }
}

struct ThroughputRun {
  double eventsPerSecond = 0;
  long missed = 0;
  long reconnects = 0;
  bool ok = false;
};

// The fdatasync count of the run's journal, from its last log line (-1: none).
long journalSyncs(const std::string& log) {
  std::smatch m;
  static const std::regex line(R"(run-proxy: event journal: \d+ events, \d+ bytes, (\d+) fdatasyncs)");
  return std::regex_search(log, m, line) ? std::stol(m[1]) : -1;
}

// fdatasync calls of a process, traced with strace while it runs (the tracing slows
// the process, not the journal's 250 ms cadence): how many, and the most in any 250 ms.
class SyncTrace {
 public:
  SyncTrace(pid_t pid, const std::string& out) : out_(out) {
    base::SpawnOptions o;
    o.argv = {"strace", "-f", "-qq", "-e", "trace=fdatasync",  "-e", "signal=none",
              "-ttt",   "-o", out,   "-p", std::to_string(pid)};
    o.stdoutSpec = base::StdioSpec::devNull();
    o.stderrSpec = base::StdioSpec::devNull();
    auto child = base::Child::spawn(o);
    if (!child.ok()) die("strace: " + child.error().text());
    child_ = std::make_unique<base::Child>(std::move(*child));
    std::this_thread::sleep_for(300ms);  // attached to every thread
  }
  // Stops tracing; {calls, most in a 250 ms window}.
  std::pair<long, long> stop() {
    (void)child_->signal(SIGINT);
    (void)child_->wait(base::Context::withTimeout(base::Context::background(), 10s));
    std::vector<double> at;
    std::ifstream in(out_);
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("fdatasync(") == std::string::npos) continue;
      std::istringstream fields(line);
      std::string pid, stamp;
      fields >> pid >> stamp;
      at.push_back(std::stod(stamp));
    }
    std::sort(at.begin(), at.end());
    long most = 0;
    for (std::size_t i = 0, j = 0; i < at.size(); ++i) {
      while (at[i] - at[j] >= 0.25) ++j;
      most = std::max<long>(most, static_cast<long>(i - j + 1));
    }
    return {static_cast<long>(at.size()), most};
  }

 private:
  std::string out_;
  std::unique_ptr<base::Child> child_;
};

ThroughputRun throughputOnce(int argc, char** argv, long events, int subs, bool journal, bool acp) {
  Rig rig(argc, argv, acp);
  const bool traceSyncs = journal && flag(argc, argv, "--trace-syncs", "no") == "yes";
  if (!journal) rig.withoutJournal();
  const long delayMs = numberFlag(argc, argv, "--checkpoint-delay-ms", 0);
  rig.slowCheckpoints(delayMs);
  rig.scenario(streamingScenario(events, acp));
  const std::string proxy = rig.startProxy("WARM up");
  if (call("GET", proxy + "/healthz").status != 200) die("run-proxy is not healthy");
  Subscribers subscribers(portOf(proxy), subs);
  // The warm-up turn is over once its checkpoint is in: the stream's seq is known.
  const int64_t startSeq = awaitTurns(rig.platformURL(), 1, 30s);
  subscribers.measureAfter(startSeq);

  const double cpu0[4] = {cpuSeconds(rig.proxyPid()), cpuSeconds(rig.harnessPid()),
                          cpuSeconds(rig.platformPid()), subscribers.cpuSeconds()};
  double load0[3] = {};
  (void)::getloadavg(load0, 3);
  std::unique_ptr<SyncTrace> trace;
  if (traceSyncs) trace = std::make_unique<SyncTrace>(rig.proxyPid(), rig.home() + "/../syncs.trace");
  const auto posted = Clock::now();
  rig.command(proxy, R"({"commandId":"stream","text":"STREAM please","mode":"queued"})");
  const auto limit = Clock::now() + std::chrono::seconds(60 + events / 2000);
  while (!subscribers.allSawTurnComplete() && Clock::now() < limit) std::this_thread::sleep_for(5ms);
  if (trace) {
    const auto [calls, most] = trace->stop();
    const double turn = std::chrono::duration<double>(Clock::now() - posted).count();
    std::printf(
        "{\"traced_turn_seconds\": %.3f, \"fdatasyncs_in_turn\": %ld, \"most_fdatasyncs_in_250ms\": %ld}\n",
        turn, calls, most);
  }
  const double cpu1[4] = {cpuSeconds(rig.proxyPid()), cpuSeconds(rig.harnessPid()),
                          cpuSeconds(rig.platformPid()), subscribers.cpuSeconds()};
  const Subscribers::Report r = subscribers.report();
  const bool complete = subscribers.allSawTurnComplete();
  subscribers.closing();
  int status = 0;
  if (delayMs > 0) {
    rig.terminate();
  } else {
    status = rig.endRun(proxy);
  }
  // The journal's fdatasyncs over the whole run, from the log line the run ends with.
  const long syncs = journalSyncs(rig.proxyErr());

  const Delivered delivered = checkpointedEvents(rig.platformURL());
  long gaps = 0;
  const int64_t maxSeq = delivered.seqs.empty() ? 0 : *delivered.seqs.rbegin();
  for (int64_t s = 1; s <= maxSeq; ++s) gaps += delivered.seqs.count(s) ? 0 : 1;
  const double seconds = std::chrono::duration<double>(r.last - r.first).count();
  const int64_t frames = r.endSeq - startSeq;
  std::printf(
      "{\"harness\": \"%s\", \"deltas\": %ld, \"subscribers\": %d, \"all_saw_turn_complete\": %s, "
      "\"turn_frames\": %lld, "
      "\"seconds\": %.3f, \"events_per_second\": %.0f, \"post_to_first_frame_ms\": %.1f, "
      "\"missed_frames\": %ld, \"repeated_frames\": %ld, \"reconnects\": %ld, "
      "\"cpu_s\": {\"run_proxy\": %.2f, \"harness\": %.2f, \"platform\": %.2f, \"bench_subscribers\": %.2f}, "
      "\"checkpointed_max_seq\": %lld, \"checkpoint_gaps\": %ld, \"run_exit\": %d, \"loadavg_1m\": %.2f, "
      "\"journal\": %s, \"fdatasyncs_whole_run\": %ld, \"fdatasyncs_per_250ms_of_turn\": %.2f}\n",
      acp ? "acp" : "opencode", events, subs, complete ? "true" : "false", static_cast<long long>(frames),
      seconds, seconds > 0 ? static_cast<double>(frames) / seconds : 0.0,
      std::chrono::duration<double, std::milli>(r.first - posted).count(), r.missing, r.repeated,
      r.reconnects, cpu1[0] - cpu0[0], cpu1[1] - cpu0[1], cpu1[2] - cpu0[2], cpu1[3] - cpu0[3],
      static_cast<long long>(maxSeq), gaps, status, load0[0], journal ? "true" : "false", syncs,
      seconds > 0 && syncs >= 0 ? static_cast<double>(syncs) / (seconds / 0.25) : 0.0);
  std::fflush(stdout);
  // With a slow platform the checkpoints fall behind on purpose (the completion carries
  // every event); only the frames count then.
  return {seconds > 0 ? static_cast<double>(frames) / seconds : 0.0, r.missing, r.reconnects,
          complete && r.missing == 0 && (gaps == 0 || delayMs > 0)};
}

// --runs N runs the turn N times (each with fresh processes) and prints the medians.
// --adapter opencode (default), acp, or both: with both, every run drives the stand-in
// opencode server and then the stand-in ACP agent, and the medians of each are printed.
int throughput(int argc, char** argv) {
  const long events = numberFlag(argc, argv, "--events", 200000);
  const int subs = static_cast<int>(numberFlag(argc, argv, "--subs", 100));
  const int runs = std::max(1, static_cast<int>(numberFlag(argc, argv, "--runs", 1)));
  const std::string journal = flag(argc, argv, "--journal", "both");
  if (journal != "on" && journal != "off" && journal != "both") die("--journal must be on, off or both");
  const std::string adapter = flag(argc, argv, "--adapter", "opencode");
  if (adapter != "opencode" && adapter != "acp" && adapter != "both") die("--adapter: opencode, acp or both");
  std::vector<bool> kinds;
  if (adapter != "acp") kinds.push_back(false);
  if (adapter != "opencode") kinds.push_back(true);
  std::vector<bool> journals;
  if (journal != "off") journals.push_back(true);
  if (journal != "on") journals.push_back(false);
  // Every combination in turn within each run, so a change of the machine's load touches
  // all alike. Keyed by {acp, journal}.
  std::map<std::pair<bool, bool>, std::vector<ThroughputRun>> results;
  for (int i = 0; i < runs; ++i) {
    for (bool acp : kinds) {
      for (bool withJournal : journals) {
        results[{acp, withJournal}].push_back(throughputOnce(argc, argv, events, subs, withJournal, acp));
      }
    }
  }
  bool ok = true;
  for (const auto& [key, rs] : results)
    for (const auto& r : rs) ok = ok && r.ok;
  auto median = [](const std::vector<ThroughputRun>& rs, auto field) {
    std::vector<double> v;
    for (const auto& r : rs) v.push_back(static_cast<double>(field(r)));
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  auto eventsPerSecond = [](const ThroughputRun& r) { return r.eventsPerSecond; };
  if (runs > 1 || results.size() > 1) {
    double load[3] = {};
    (void)::getloadavg(load, 3);
    for (const auto& [key, rs] : results) {
      bool lossless = true;
      for (const auto& r : rs) lossless = lossless && r.ok;
      std::printf(
          "{\"harness\": \"%s\", \"journal\": %s, \"runs\": %d, \"subscribers\": %d, "
          "\"median_events_per_second\": %.0f, \"median_missed_frames\": %.0f, \"median_reconnects\": %.0f, "
          "\"all_runs_lossless\": %s, \"loadavg_1m_after\": %.2f}\n",
          key.first ? "acp" : "opencode", key.second ? "true" : "false", runs, subs,
          median(rs, eventsPerSecond), median(rs, [](const ThroughputRun& r) { return r.missed; }),
          median(rs, [](const ThroughputRun& r) { return r.reconnects; }), lossless ? "true" : "false",
          load[0]);
    }
  }
  if (journal == "both") {
    for (bool acp : kinds) {
      const double with = median(results[{acp, true}], eventsPerSecond);
      const double without = median(results[{acp, false}], eventsPerSecond);
      std::printf(
          "{\"harness\": \"%s\", \"median_events_per_second_with_journal\": %.0f, "
          "\"median_events_per_second_without\": %.0f, \"with_over_without\": %.3f}\n",
          acp ? "acp" : "opencode", with, without, without > 0 ? with / without : 0.0);
    }
  }
  return ok ? 0 : 1;
}

int memory(int argc, char** argv) {
  const long events = numberFlag(argc, argv, "--events", 1000000);
  // In this process: the event log alone, fed text deltas like the run's.
  {
    runproxy::server::EventLog log;
    std::size_t json = 0;
    const std::string text(40, 'x');
    for (long i = 1; i <= events; ++i) {
      harnessruntime::NormalizedEvent e;
      e.Seq = i;
      e.Kind = "message_delta";
      e.CreatedAt = base::Timestamp::nowUTC();
      e.Payload = boost::json::object{{"part", boost::json::object{{"id", "prt_0123456789abcdef_d"},
                                                                   {"sessionID", "ses_0123456789abcdef"},
                                                                   {"messageID", "msg_0123456789abcdef"},
                                                                   {"type", "text"},
                                                                   {"text", "token " + std::to_string(i)}}},
                                      {"delta", "token "},
                                      {"role", "assistant"}};
      json += harnessruntime::encodeJSON(e).size();
      log.append(e);
    }
    std::printf(
        "{\"event_log\": {\"events\": %ld, \"json_bytes\": %zu, \"bytes_held\": %zu, \"ratio\": %.3f}}\n",
        events, json, log.bytesHeld(), static_cast<double>(log.bytesHeld()) / static_cast<double>(json));
  }
  // The whole run proxy across a run of that many deltas. One subscriber tells when
  // the turn is over (reading the platform's log of a million events takes seconds).
  Rig rig(argc, argv);
  rig.scenario(streamingScenario(events));
  const std::string proxy = rig.startProxy("WARM up");
  Subscribers subscriber(portOf(proxy), 1);
  subscriber.measureAfter(awaitTurns(rig.platformURL(), 1, 30s));
  const long before = statusKiB(rig.proxyPid(), "VmRSS");
  rig.command(proxy, R"({"commandId":"stream","text":"STREAM please","mode":"queued"})");
  const auto limit = Clock::now() + std::chrono::seconds(120 + events / 2000);
  while (!subscriber.allSawTurnComplete() && Clock::now() < limit) std::this_thread::sleep_for(20ms);
  if (!subscriber.allSawTurnComplete()) die("the streaming turn did not end");
  // The turn's last checkpoint is sent after its turn_complete is published.
  std::this_thread::sleep_for(500ms);
  const long after = statusKiB(rig.proxyPid(), "VmRSS");
  const long peak = statusKiB(rig.proxyPid(), "VmHWM");
  subscriber.closing();
  const int status = rig.endRun(proxy);
  const Delivered delivered = checkpointedEvents(rig.platformURL());
  const long grown = (after - before) * 1024;
  std::printf(
      "{\"run_proxy\": {\"recorded_events\": %zu, \"json_bytes\": %zu, \"rss_before_kib\": %ld, "
      "\"rss_after_kib\": %ld, \"rss_peak_kib\": %ld, \"rss_growth_over_json\": %.3f, \"run_exit\": %d}}\n",
      delivered.seqs.size(), delivered.jsonBytes, before, after, peak,
      static_cast<double>(grown) / static_cast<double>(delivered.jsonBytes), status);
  return 0;
}

// The journal's last line once the streaming turn's turn_complete is in it.
int64_t awaitJournalTurn(const std::string& path, int turns, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    int seen = 0;
    int64_t last = 0;
    (void)runproxy::journal::forEachLine(path, [&](std::string_view line) {
      last = runproxy::journal::seqOfLine(line);
      if (line.find("\"kind\":\"turn_complete\"") != std::string_view::npos) ++seen;
      return true;
    });
    if (seen >= turns) return last;
    std::this_thread::sleep_for(50ms);
  }
  die("the journal never held the streaming turn");
}

int replay(int argc, char** argv) {
  const long events = numberFlag(argc, argv, "--events", 100000);
  const int runs = std::max(1, static_cast<int>(numberFlag(argc, argv, "--runs", 3)));
  std::vector<double> rates, growths;
  for (int run = 0; run < runs; ++run) {
    Rig rig(argc, argv);
    rig.scenario(streamingScenario(events));
    const std::string proxy = rig.startProxy("WARM up");
    awaitJournalTurn(rig.journalPath(), 1, 30s);
    rig.command(proxy, R"({"commandId":"stream","text":"STREAM please","mode":"queued"})");
    const int64_t last = awaitJournalTurn(rig.journalPath(), 2, std::chrono::seconds(60 + events / 1000));
    std::this_thread::sleep_for(300ms);  // the turn's checkpoints settle
    const long before = statusKiB(rig.proxyPid(), "VmRSS");
    std::atomic<bool> reading{true};
    std::atomic<long> peak{before};
    std::thread sampler([&] {
      while (reading.load()) {
        peak = std::max(peak.load(), statusKiB(rig.proxyPid(), "VmRSS"));
        std::this_thread::sleep_for(5ms);
      }
    });
    // A late subscriber from the start (HTTP/1.0: frames come unchunked).
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(portOf(proxy)));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
    const auto started = Clock::now();
    const std::string request = "GET /stream HTTP/1.0\r\nLast-Event-ID: 0\r\n\r\n";
    if (::write(fd.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size()))
      die("write");
    std::vector<char> buf(1 << 20);
    std::string tail;
    int64_t expect = 1;
    bool ordered = true;
    while (expect <= last) {
      const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n <= 0) die("the replay ended at seq " + std::to_string(expect - 1));
      tail.append(buf.data(), static_cast<std::size_t>(n));
      // Every id line follows a line feed (the headers' last one, or a frame's end).
      std::size_t at = 0;
      for (;;) {
        const std::size_t id = tail.find("\nid: ", at);
        if (id == std::string::npos) break;
        const std::size_t nl = tail.find('\n', id + 5);
        if (nl == std::string::npos) break;
        const int64_t seq = std::stoll(tail.substr(id + 5, nl - id - 5));
        if (seq != expect) ordered = false;
        expect = seq + 1;
        at = nl;
      }
      tail.erase(0, at);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    reading = false;
    sampler.join();
    const long grown = peak.load() - before;
    const int status = rig.endRun(proxy);
    const double rate = static_cast<double>(last) / seconds;
    rates.push_back(rate);
    growths.push_back(static_cast<double>(grown));
    std::printf(
        "{\"replayed\": %lld, \"seconds\": %.3f, \"events_per_second\": %.0f, \"in_order\": %s, "
        "\"rss_before_kib\": %ld, \"rss_peak_during_kib\": %ld, \"rss_growth_kib\": %ld, \"run_exit\": %d}\n",
        static_cast<long long>(last), seconds, rate, ordered ? "true" : "false", before, peak.load(), grown,
        status);
    std::fflush(stdout);
    if (!ordered) die("the replay was out of order");
  }
  std::sort(rates.begin(), rates.end());
  std::sort(growths.begin(), growths.end());
  std::printf("{\"runs\": %d, \"median_events_per_second\": %.0f, \"median_rss_growth_kib\": %.0f}\n", runs,
              rates[rates.size() / 2], growths[growths.size() / 2]);
  return 0;
}

// Writes `count` runs of `events` events each into runs/, as runs that died mid-turn
// leave them (a journal, no completion).
void leaveRunsBehind(const std::string& home, int count, long events) {
  for (int r = 0; r < count; ++r) {
    runproxy::journal::RunMeta meta{"run:left-" + std::to_string(r), "bench", 1, "2026-12-31T00:00:00Z"};
    auto folder = runproxy::journal::RunFolder::create(home + "/.travik/runs", meta);
    if (!folder.ok()) die(folder.error().text());
    auto j = runproxy::journal::Journal::open(folder->journalPath(), {}, nullptr);
    if (!j.ok()) die(j.error().text());
    for (long i = 1; i <= events; ++i) {
      harnessruntime::NormalizedEvent e;
      e.Seq = i;
      e.Kind = "message_delta";
      e.CreatedAt = base::Timestamp::nowUTC();
      e.Payload = boost::json::object{
          {"delta", "token "}, {"role", "assistant"}, {"text", "token " + std::to_string(i)}};
      (*j)->append(i, harnessruntime::encodeJSON(e));
    }
  }
}

// The time from the run proxy's start to its first checkpoint at the platform, in ms.
double firstCheckpointMs(int argc, char** argv, int left, long events, long* delivered) {
  Rig rig(argc, argv);
  if (left > 0) leaveRunsBehind(rig.home(), left, events);
  rig.scenario(streamingScenario(1));
  const auto started = Clock::now();
  const std::string proxy = rig.startProxy("WARM up");
  double ms = -1;
  const auto until = Clock::now() + 60s;
  while (Clock::now() < until && ms < 0) {
    auto log = base::json::parseFirst(call("GET", rig.platformURL() + "/_standin/log").body);
    if (log.ok() && log->is_array()) {
      for (const auto& entry : log->get_array()) {
        if (entry.get_object().at("path").get_string() == "/sandbox-self/runs/run:bench/checkpoint") {
          ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
          break;
        }
      }
    }
    if (ms < 0) std::this_thread::sleep_for(1ms);
  }
  if (ms < 0) die("no first checkpoint");
  // The left-behind runs are delivered meanwhile, in the background.
  *delivered = 0;
  if (left > 0) {
    const auto wait = Clock::now() + 120s;
    while (Clock::now() < wait) {
      const std::string err = rig.proxyErr();
      long n = 0;
      for (std::size_t at = err.find("delivered left-behind run"); at != std::string::npos;
           at = err.find("delivered left-behind run", at + 1))
        ++n;
      *delivered = n;
      if (n >= left) break;
      std::this_thread::sleep_for(20ms);
    }
  }
  (void)rig.endRun(proxy);
  return ms;
}

int leftBehind(int argc, char** argv) {
  const int left = static_cast<int>(numberFlag(argc, argv, "--left", 10));
  const long events = numberFlag(argc, argv, "--events", 1000);
  const int runs = std::max(1, static_cast<int>(numberFlag(argc, argv, "--runs", 5)));
  std::vector<double> with, without;
  long delivered = 0;
  for (int i = 0; i < runs; ++i) {
    long none = 0;
    without.push_back(firstCheckpointMs(argc, argv, 0, events, &none));
    with.push_back(firstCheckpointMs(argc, argv, left, events, &delivered));
    std::printf("{\"first_checkpoint_ms_with_%d_left\": %.1f, \"without\": %.1f, \"delivered\": %ld}\n", left,
                with.back(), without.back(), delivered);
    std::fflush(stdout);
  }
  std::sort(with.begin(), with.end());
  std::sort(without.begin(), without.end());
  std::printf(
      "{\"runs\": %d, \"median_first_checkpoint_ms_with_left_behind\": %.1f, \"median_without\": %.1f}\n",
      runs, with[with.size() / 2], without[without.size() / 2]);
  return 0;
}

int interrupts(int argc, char** argv) {
  const int count = static_cast<int>(numberFlag(argc, argv, "--count", 200));
  const long delayMs = numberFlag(argc, argv, "--checkpoint-delay-ms", 0);
  Rig rig(argc, argv);
  rig.slowCheckpoints(delayMs);
  // Every turn streams one delta and then waits until it is interrupted.
  rig.scenario(R"({"turns":[{"steps":[
    {"type":"session.status","properties":{"sessionID":"$SESSION","status":{"type":"busy"}}},
    {"deltas":1},{"delayMs":600000}]}]})");
  const std::string proxy = rig.startProxy("SLOW 0");
  auto promptArrival = [&](const std::string& text) -> std::optional<int64_t> {
    auto log = base::json::parseFirst(call("GET", rig.harnessURL() + "/_standin/log").body);
    if (!log.ok() || !log->is_array()) die("harness log unreadable");
    for (const auto& entry : log->get_array()) {
      const auto& e = entry.get_object();
      if (!e.at("path").get_string().ends_with("/prompt_async")) continue;
      if (e.at("body").get_string().find("\"" + text + "\"") == std::string::npos) continue;
      return e.at("timeMicros").to_number<int64_t>();
    }
    return std::nullopt;
  };
  const auto until = Clock::now() + 30s;
  while (Clock::now() < until && !promptArrival("SLOW 0")) std::this_thread::sleep_for(10ms);
  std::vector<double> millis;
  for (int i = 1; i <= count; ++i) {
    const std::string text = "SLOW " + std::to_string(i);
    const int64_t sent = epochMicros();
    rig.command(proxy, R"({"commandId":"int)" + std::to_string(i) + R"(","text":")" + text +
                           R"(","mode":"interrupt"})");
    std::optional<int64_t> arrived;
    const auto wait = Clock::now() + 30s;
    while (Clock::now() < wait && !(arrived = promptArrival(text))) std::this_thread::sleep_for(1ms);
    if (!arrived) die("interrupt " + std::to_string(i) + " never reached the harness");
    millis.push_back(static_cast<double>(*arrived - sent) / 1000.0);
  }
  int status = 0;
  if (delayMs > 0) {
    rig.terminate();
  } else {
    status = rig.endRun(proxy);
  }
  std::sort(millis.begin(), millis.end());
  auto pct = [&](double p) {
    return millis[static_cast<std::size_t>(p * static_cast<double>(millis.size() - 1))];
  };
  std::printf(
      "{\"interrupts\": %d, \"p50_ms\": %.2f, \"p99_ms\": %.2f, \"max_ms\": %.2f, \"run_exit\": %d}\n", count,
      pct(0.5), pct(0.99), millis.back(), status);
  return 0;
}

long threadsOf(pid_t pid) { return statusKiB(pid, "Threads"); }

int threads(int argc, char** argv) {
  const int turns = std::max(2, static_cast<int>(numberFlag(argc, argv, "--turns", 200)));
  Rig rig(argc, argv);
  const std::string proxy = rig.startProxy("turn 1");
  (void)awaitTurns(rig.platformURL(), 1, 30s);
  const long afterOne = threadsOf(rig.proxyPid());
  for (int i = 2; i <= turns; ++i) {
    rig.command(
        proxy, R"({"commandId":"t)" + std::to_string(i) + R"(","text":"turn )" + std::to_string(i) + R"("})");
  }
  (void)awaitTurns(rig.platformURL(), turns, std::chrono::seconds(60 + turns));
  const long afterAll = threadsOf(rig.proxyPid());
  const int status = rig.endRun(proxy);
  std::printf("{\"turns\": %d, \"threads_after_1\": %ld, \"threads_after_%d\": %ld, \"run_exit\": %d}\n",
              turns, afterOne, turns, afterAll, status);
  return afterAll <= afterOne ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
  const std::string mode = argc >= 2 ? argv[1] : "";
  if (mode == "throughput") return throughput(argc, argv);
  if (mode == "memory") return memory(argc, argv);
  if (mode == "interrupts") return interrupts(argc, argv);
  if (mode == "threads") return threads(argc, argv);
  if (mode == "replay") return replay(argc, argv);
  if (mode == "leftbehind") return leftBehind(argc, argv);
  std::fprintf(
      stderr,
      "usage: run_pipeline_bench throughput [--events N] [--subs N] [--journal on|off|both] | memory "
      "[--events N] | interrupts [--count N] | threads [--turns N] | replay [--events N] | leftbehind "
      "[--left N] [--events N]  [--checkpoint-delay-ms N] [--travik PATH] [--harness PATH] "
      "[--platform PATH]\n");
  return 2;
}
