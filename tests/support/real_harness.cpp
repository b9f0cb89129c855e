/*
 * Runs tests of real agent command-line programs without the outside network. A test first re-runs
 * itself in a network namespace that has only loopback; then it looks up an installed harness,
 * checks its version and points its configuration at a fake model server, a child process scripted
 * and read back over HTTP. The agent itself is driven as another child process, with one JSON-RPC
 * message per line on its standard input and output. Problems met on the way are recorded as
 * failures or skips of the current GoogleTest test, so the code has to run inside one.
 */
#include "real_harness.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/context.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/lookpath.h"
#include "base/net/http_client.h"

// The null-terminated environment of this process, copied below with single variables left out or
// replaced.
extern char** environ;

namespace travik::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Marks the re-run child: it is set to "1" only in the environment built by
// enterLoopbackNamespace. Without it the child would take itself for the outer process and start
// yet another namespace.
constexpr const char* kInsideVar = "TRAVIK_TEST_LOOPBACK_NETNS";

// A harness and the exact version string its `--version` has to print.
struct Pinned {
  const char* name;
  const char* version;
  int nodeMajor;  // the oldest Node.js major it runs on; 0: any
};
// The versions must agree with what tests/harnesses/install puts in place, since realHarness
// compares them as whole strings. A name that is not listed here counts as missing.
constexpr Pinned kPinned[] = {{"opencode", "1.19.5", 0}, {"kilo", "7.7.7", 0}, {"qwen", "0.24.4", 22}};

// The major version `node --version` gives; 0 when it does not run.
int nodeMajor(const std::string& node) {
  // For "v22.3.0" the 'v' is skipped and atoi stops at the first dot, giving 22. A failed run, a
  // time-out or output without the leading 'v' gives 0, which is below every minimum asked for.
  base::SpawnOptions o;
  o.argv = {node, "--version"};
  o.stdinSpec = base::StdioSpec::devNull();
  auto r = base::run(base::Context::withTimeout(base::Context::background(), 30s), o);
  if (!r.ok() || !r->success() || r->out.size() < 2 || r->out[0] != 'v') return 0;
  return std::atoi(r->out.c_str() + 1);
}

// Keeps the end of a long output, where a failing test's messages are. The limit counts bytes, not
// lines: 20000 bytes become "..." and a line end plus the last 16000, so the first line shown may
// be cut.
std::string lastLines(const std::string& text, std::size_t limit = 16000) {
  return text.size() <= limit ? text : "...\n" + text.substr(text.size() - limit);
}

// Brings the namespace's loopback interface up and checks that it is the only one.
std::string setUpLoopback() {
  // Any socket will do as the handle for interface ioctls; nothing is sent through it.
  base::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return std::string("socket: ") + std::strerror(errno);
  ifreq ifr{};
  // ifr is zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays terminated.
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(sock.get(), SIOCGIFFLAGS, &ifr) != 0)
    return std::string("SIOCGIFFLAGS lo: ") + std::strerror(errno);
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(sock.get(), SIOCSIFFLAGS, &ifr) != 0)
    return std::string("SIOCSIFFLAGS lo: ") + std::strerror(errno);
  std::string others;
  if (struct if_nameindex* names = ::if_nameindex()) {
    // The array ends with an entry whose index is 0.
    for (struct if_nameindex* n = names; n->if_index != 0; ++n) {
      if (std::strcmp(n->if_name, "lo") != 0) others += std::string(" ") + n->if_name;
    }
    ::if_freenameindex(names);
  }
  // Another interface could lead out of the namespace, so it is an error and the test does not go
  // on.
  if (!others.empty()) return "the namespace has other interfaces:" + others;
  return "";
}

// The message of the child's skip: the line after gtest's "Skipped".
std::string skipReason(const std::string& out) {
  const auto at = out.find(": Skipped\n");
  if (at == std::string::npos) return "skipped";
  // 10 is the length of ": Skipped" with its line end. When no further line end follows, the count
  // passed to substr is huge and is cut to the rest of the text.
  const auto start = at + 10;
  return out.substr(start, out.find('\n', start) - start);
}

}  // namespace

// Returns true only in the re-run child, where the test body should go on. The outer process gets
// false even when the child passed: by then the child's failure or skip has been copied to the
// current test, so the caller must simply return.
bool enterLoopbackNamespace() {
  if (const char* inside = std::getenv(kInsideVar); inside != nullptr && std::string(inside) == "1") {
    const std::string err = setUpLoopback();
    if (err.empty()) return true;
    ADD_FAILURE() << "loopback namespace: " << err;
    return false;
  }
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  std::error_code ec;
  // Resolved here because /proc/self/exe would name a different program once unshare runs.
  const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
  if (ec) {
    ADD_FAILURE() << "read /proc/self/exe: " << ec.message();
    return false;
  }
  // GTEST_SKIP contains a return without a value and so cannot be used in a function or lambda
  // that returns bool; this records the same kind of result by hand.
  auto skip = [](const std::string& why) {
    ::testing::internal::AssertHelper(::testing::TestPartResult::kSkip, __FILE__, __LINE__,
                                      ("cannot make a loopback-only network namespace: " + why).c_str()) =
        ::testing::Message();
    return false;
  };
  auto unshare = base::lookPath("unshare");
  if (!unshare.ok()) return skip("no unshare command (util-linux)");
  base::SpawnOptions options;
  // When this process dies (a test runner's time-out kills it), unshare is killed too and
  // takes the namespace's processes with it (--kill-child).
  if (auto setpriv = base::lookPath("setpriv"); setpriv.ok()) {
    options.argv = {*setpriv, "--pdeathsig", "KILL"};
  }
  // A new PID namespace holds only the children of the process that made it, hence --fork.
  // --mount-proc gives them a /proc that matches their own process numbers.
  options.argv.insert(options.argv.end(),
                      {*unshare, "--net", "--pid", "--fork", "--kill-child", "--mount-proc"});
  // Without root, creating the other namespaces takes a user namespace; being mapped to root
  // inside it also gives the right to bring loopback up.
  if (::geteuid() != 0) options.argv.insert(options.argv.end(), {"--user", "--map-root-user"});
  // The exact test name as filter makes the child run this one test only. Colour is off so that
  // the result markers searched for below are plain text.
  options.argv.insert(options.argv.end(), {self, "--gtest_filter=" + name, "--gtest_color=no"});
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // An inherited value is dropped, so that the "=1" added after the loop is the only one the
    // child can find.
    if (std::strncmp(*e, kInsideVar, std::strlen(kInsideVar)) != 0) env.emplace_back(*e);
  }
  env.push_back(std::string(kInsideVar) + "=1");
  options.env = env;
  options.stdinSpec = base::StdioSpec::devNull();
  auto result = base::run(base::Context::withTimeout(base::Context::background(), 600s), options);
  if (!result.ok()) {
    ADD_FAILURE() << "run " << name << " in a network namespace: " << result.error().text();
    return false;
  }
  const std::string& out = result->out;
  // unshare's own failure (no namespaces here) comes before the test binary runs.
  if (!result->success() && out.find("[ RUN      ]") == std::string::npos) {
    return skip(result->err.substr(0, result->err.find('\n')));
  }
  // This has to come before the check for OK: a skipped test exits with success but prints no OK
  // line, and would be reported as a failure there.
  if (result->success() && out.find("[  SKIPPED ] " + name) != std::string::npos) {
    ::testing::internal::AssertHelper(::testing::TestPartResult::kSkip, __FILE__, __LINE__,
                                      skipReason(out).c_str()) = ::testing::Message();
    return false;
  }
  // A successful exit is not enough: a filter that matches no test also exits with 0. The OK line
  // proves that this test ran.
  if (!result->success() || out.find("[       OK ] " + name) == std::string::npos) {
    ADD_FAILURE() << name << " failed inside the loopback namespace (" << result->describe() << "):\n"
                  << lastLines(out) << "\n--- stderr ---\n"
                  << lastLines(result->err, 4000);
  }
  return false;
}

// Unset, empty and "0" mean off; any other value, even "false", means on.
bool pendingCoreEnabled() {
  const char* v = std::getenv("TRAVIK_TEST_PENDING_CORE");
  return v != nullptr && *v != '\0' && std::string(v) != "0";
}

// An empty `missing` in the result means the harness can be used; otherwise it holds the reason,
// written for a skip or failure message. The checks go from cheap to costly, and the harness is
// started only after the others pass.
RealHarness realHarness(const std::string& name) {
  RealHarness h;
  h.name = name;
  int needsNode = 0;
  for (const Pinned& p : kPinned) {
    if (name == p.name) {
      h.version = p.version;
      needsNode = p.nodeMajor;
    }
  }
  // The Node.js scripts/install-deps pins when the system's is too old, else the system's.
  std::string node = std::string(TRAVIK_SOURCE_DIR) + "/tests/browser/.node/bin/node";
  if (::access(node.c_str(), X_OK) != 0) node = base::lookPath("node").ok() ? *base::lookPath("node") : "";
  h.bin = std::string(TRAVIK_SOURCE_DIR) + "/tests/harnesses/node_modules/.bin/" + name;
  if (h.version.empty()) {
    h.missing = "no pinned version for " + name;
  } else if (::access(h.bin.c_str(), X_OK) != 0) {
    h.missing = "the real " + name + " " + h.version +
                " is not installed (tests/harnesses/install installs it from the npm registry)";
  } else if (!base::lookPath("node").ok()) {
    h.missing = "node is not on PATH (the npm launcher of " + name + " needs it)";
  } else if (needsNode > 0 && (node.empty() || nodeMajor(node) < needsNode)) {
    h.missing =
        name + " " + h.version + " needs Node.js >= " + std::to_string(needsNode) + ", and " +
        (node.empty() ? std::string("there is no node") : node + " is " + std::to_string(nodeMajor(node))) +
        " (scripts/install-deps puts a Node.js 22 in tests/browser/.node)";
  } else {
    base::SpawnOptions o;
    o.argv = {h.bin, "--version"};
    o.stdinSpec = base::StdioSpec::devNull();
    if (needsNode > 0) {
      // The directory goes to the front of PATH so that the launcher's own search for node finds
      // the one just checked, not an older one. The result carries it so that a test can do the
      // same.
      h.nodeDir = fs::path(node).parent_path().string();
      std::vector<std::string> env;
      for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "PATH=", 5) != 0) env.emplace_back(*e);
      }
      const char* path = std::getenv("PATH");
      env.push_back("PATH=" + h.nodeDir + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
      o.env = std::move(env);
    }
    auto r = base::run(base::Context::withTimeout(base::Context::background(), 60s), o);
    // A run that fails or times out leaves this empty, so it is reported as a version mismatch as
    // well.
    std::string got = r.ok() ? r->out : "";
    while (!got.empty() && std::isspace(static_cast<unsigned char>(got.back()))) got.pop_back();
    if (got != h.version) {
      h.missing = h.bin + " --version says \"" + got + "\", not the pinned " + h.version +
                  " (run tests/harnesses/install)";
    }
  }
  return h;
}

std::string harnessConfig(const std::string& modelURL, const std::string& bashPermission) {
  // modelURL is the server's root, since "/v1" is added here. Both the main and the small model
  // name the fake one, so side tasks given to the small model go there too.
  boost::json::object provider{
      {"npm", "@ai-sdk/openai-compatible"},
      {"name", "Fake model"},
      {"options", boost::json::object{{"baseURL", modelURL + "/v1"}, {"apiKey", "fake-key"}}},
      {"models", boost::json::object{{"fake-model", boost::json::object{{"name", "Fake model"}}}}}};
  boost::json::object config{{"provider", boost::json::object{{"fake", provider}}},
                             {"model", "fake/fake-model"},
                             {"small_model", "fake/fake-model"},
                             {"autoupdate", false},
                             {"share", "disabled"},
                             {"permission", boost::json::object{{"bash", bashPermission},
                                                                {"edit", "allow"},
                                                                {"webfetch", "allow"},
                                                                {"external_directory", "allow"}}}};
  return *base::json::encode(config);
}

void addHarnessConfig(Env& env, const std::string& name, const std::string& modelURL,
                      const std::string& bashPermission) {
  // Every name but "kilo" gets the OPENCODE_ prefix.
  std::string prefix = name == "kilo" ? "KILO_" : "OPENCODE_";
  env.set(prefix + "CONFIG_CONTENT", harnessConfig(modelURL, bashPermission))
      .set(prefix + "DISABLE_MODELS_FETCH", "1")
      .set(prefix + "DISABLE_AUTOUPDATE", "1")
      .set(prefix + "DISABLE_LSP_DOWNLOAD", "1")
      .set(prefix + "DISABLE_DEFAULT_PLUGINS", "1");
  if (name == "kilo") env.set("KILO_TELEMETRY_LEVEL", "off").set("KILO_DISABLE_SHARE", "1");
}

FakeModelServer::FakeModelServer() {
  base::SpawnOptions options;
  options.argv = {TRAVIK_FAKE_MODEL};
  options.stdoutSpec = base::StdioSpec::pipe();
  auto child = base::Child::spawn(options);
  if (!child.ok()) {
    ADD_FAILURE() << "start the fake model: " << child.error().text();
    return;
  }
  // Set only after a successful start; the destructor relies on null to mean that there is nothing
  // to stop.
  child_ = std::make_unique<base::Child>(std::move(*child));
  // The first line the program prints is its URL, so having it also means the start-up got that
  // far.
  url_ = readFirstLine(*child_);
  if (url_.empty()) ADD_FAILURE() << "the fake model printed no URL";
}

FakeModelServer::~FakeModelServer() {
  if (!child_) return;
  (void)child_->signal(SIGTERM);
  (void)child_->wait(base::Context::withTimeout(base::Context::background(), 10s));
}

void FakeModelServer::script(const std::string& json) {
  auto r = request("POST", url_ + "/_fake/script", json);
  // A refused script fails the test but does not stop it.
  EXPECT_EQ(r.status, 204) << r.body;
}

void FakeModelServer::reset() { EXPECT_EQ(request("POST", url_ + "/_fake/reset", "").status, 204); }

boost::json::array FakeModelServer::log() {
  auto r = request("GET", url_ + "/_fake/log", "");
  auto parsed = base::json::parseFirst(r.body);
  if (!parsed.ok() || !parsed->is_array()) {
    ADD_FAILURE() << "fake model log: " << r.body;
    return {};
  }
  return parsed->as_array();
}

// Keeps the log's order and leaves out requests whose "agent" flag is false. An entry without that
// flag makes at() throw.
std::vector<boost::json::object> FakeModelServer::agentRequests() {
  std::vector<boost::json::object> out;
  for (auto& e : log()) {
    if (e.as_object().at("agent").as_bool()) out.push_back(e.as_object());
  }
  return out;
}

AcpPeer::AcpPeer(const std::vector<std::string>& argv, const Env& env, const std::string& cwd,
                 const std::string& stderrPath) {
  ::signal(SIGPIPE, SIG_IGN);  // an agent that exits fails the test, not the test binary
  // Needed only until the spawn: the child has its own copy, and this one closes when the
  // constructor returns. Appending keeps what an earlier agent wrote to the same path.
  base::UniqueFd err(::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  base::SpawnOptions options;
  options.argv = argv;
  options.env = env.entries();
  options.cwd = cwd;
  // Processes the agent starts stay in its group unless they leave it, so the destructor can kill
  // them together through the negative pid.
  options.group = base::SpawnOptions::Group::newProcessGroup;
  options.stdinSpec = base::StdioSpec::pipe();
  options.stdoutSpec = base::StdioSpec::pipe();
  options.stderrSpec = base::StdioSpec::fromFd(err.get());
  auto child = base::Child::spawn(options);
  if (!child.ok()) {
    ADD_FAILURE() << "start " << argv.front() << ": " << child.error().text();
    return;
  }
  child_ = std::make_unique<base::Child>(std::move(*child));
}

AcpPeer::~AcpPeer() {
  if (!child_) return;
  (void)::kill(-child_->pid(), SIGKILL);
  (void)child_->wait(base::Context::withTimeout(base::Context::background(), 10s));
}

// JSON encoding escapes line ends inside strings, so the one added here is the only one and ends
// the message. Returns false when the agent never started or the write fails.
bool AcpPeer::send(const boost::json::object& message) {
  if (!child_) return false;
  const std::string line = *base::json::encode(message) + "\n";
  return base::writeAll(child_->stdinPipe().get(), line, "the agent's standard input").ok();
}

// Sends a request and serves the agent until the reply with the same id comes. The whole reply is
// returned, so the caller must look for "result" or "error" itself; an empty object means that a
// failure was recorded.
boost::json::object AcpPeer::call(const std::string& method, boost::json::object params,
                                  std::chrono::milliseconds limit) {
  const int64_t id = nextId_++;
  if (!send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}})) {
    ADD_FAILURE() << "could not send " << method;
    return {};
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Complete lines are used up before anything is read. buffer_ outlives the call, so half a
    // line waits for its rest and lines behind an answer are handled by the next call.
    for (std::size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
      const std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      auto parsed = base::json::parseStrict(line);
      if (!parsed.ok() || !parsed->is_object()) {
        ADD_FAILURE() << "the agent wrote a line that is not a JSON object: " << line.substr(0, 300);
        continue;
      }
      boost::json::object message = parsed->as_object();
      const boost::json::value* msgId = base::json::member(message, "id");
      const bool isRequest = message.contains("method");
      // Each side numbers its own requests, so the agent may send a request with id 3 while our
      // call 3 is open. Only a message without "method" can be the answer.
      if (!isRequest && msgId != nullptr && msgId->is_int64() && msgId->as_int64() == id) return message;
      if (isRequest && msgId != nullptr && message.at("method") == "session/request_permission") {
        // Stays empty when no option is of the kind "allow_once"; with several, the last one wins.
        std::string option;
        if (auto* p = base::json::member(message.at("params").as_object(), "options"); p && p->is_array()) {
          for (auto& o : p->as_array()) {
            if (o.as_object().at("kind") == "allow_once")
              option = std::string(o.as_object().at("optionId").as_string());
          }
        }
        send({{"jsonrpc", "2.0"},
              {"id", *msgId},
              {"result", {{"outcome", {{"outcome", "selected"}, {"optionId", option}}}}}});
      } else if (isRequest && msgId != nullptr) {
        // The agent may wait for a reply to each of its requests, so unsupported ones are refused
        // instead of ignored. -32601 is JSON-RPC's code for an unknown method.
        send({{"jsonrpc", "2.0"},
              {"id", *msgId},
              {"error", {{"code", -32601}, {"message", "Method not found"}}}});
      }
      // Takes whatever was not the answer: notifications, requests already replied to and late
      // answers to calls that timed out. The move must come last, because msgId points into the
      // message.
      notifications_.push_back(std::move(message));
    }
    // Checked after the buffer is used up, so an answer that has already been read counts even
    // when the limit has just passed.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !child_) break;
    pollfd pfd{child_->stdoutPipe().get(), POLLIN, 0};
    // Waits at most a second at a time, which also keeps the value within int for very long
    // limits; the loop then checks the deadline again.
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(pfd.fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // 0 means that the agent closed its output, usually by exiting; no answer can follow, so the
    // rest of the limit is not waited out.
    if (n <= 0) {
      ADD_FAILURE() << "the agent closed its output before answering " << method;
      return {};
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  ADD_FAILURE() << "no answer to " << method << " within " << limit.count() << " ms";
  return {};
}

}  // namespace travik::testing
