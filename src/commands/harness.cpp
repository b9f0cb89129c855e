#include "commands/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/context.h"
#include "base/digest.h"
#include "base/duration.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/lookpath.h"
#include "base/net/http_client.h"
#include "base/net/transport_error.h"
#include "base/oserror.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"
#include "commands/harness_acp.h"
#include "commands/harness_unix.h"
#include "commands/install_script.h"
#include "harnessruntime/acp/agents.h"
#include "runtimepath/runtimepath.h"

namespace travik::commands {
namespace {

using namespace std::chrono_literals;
using base::getenvString;

// How long serve looks for a server that is already up. When connections are refused at once, the
// 500 ms pause leaves room for about four attempts, near 0, 0.5, 1.0 and 1.5 s.
constexpr auto kReuseProbeWindow = 2s;
// Limits one request, not the whole wait. pollHealth looks at its deadline only between attempts,
// so a request begun just before the deadline can overrun it by about this long, plus the pause.
constexpr auto kPollRequestTimeout = 2s;
constexpr auto kHealthRequestTimeout = 3s;
constexpr auto kPollPause = 500ms;
constexpr std::size_t kLogTailBytes = 8192;

// The vendors' install scripts, used unless a setting names another.
struct HarnessInfo {
  const char* name;
  const char* defaultInstallURL;
};
constexpr HarnessInfo kHarnesses[] = {
    {"opencode", "https://opencode.ai/install"},
    {"kilo", "https://kilo.ai/cli/install"},
};

// The match is exact and case-sensitive. The pointer refers to the static table, so it stays valid
// for the life of the process and must not be freed; null means the name is unknown.
const HarnessInfo* findHarness(const std::string& name) {
  for (const HarnessInfo& h : kHarnesses) {
    if (name == h.name) return &h;
  }
  return nullptr;
}

// The allowed names in the message are written out by hand, so a new row in kHarnesses needs this
// text changed as well.
base::Status checkSupported(const std::string& name) {
  if (findHarness(name) == nullptr) {
    return base::Error("unsupported harness " + base::quote(name) + "; allowed: opencode, kilo");
  }
  return base::okStatus();
}

void progress(const std::string& text) {
  // Progress is best effort: a closed standard error must not fail the command.
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(2, rest.data(), rest.size());
    // An interrupted write consumed nothing, so the same bytes are tried again; a short write
    // drops only the part that went out.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Changes ASCII letters only, whatever the locale, which keeps the environment variable names
// built from it predictable.
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Follows symbolic links, so a dangling link counts as absent, as does a path that stat cannot
// reach.
bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The install settings of one harness: TRAVIK_<NAME>_INSTALL_URL (the vendor's URL when
// unset or empty) and TRAVIK_<NAME>_INSTALL_SHA256 (no pin when unset or empty).
struct InstallSettings {
  std::string url;
  std::string pinVariable;
  std::string pinnedSHA256;  // lower case
};

// Builds both variable names from the harness name: "opencode" gives TRAVIK_OPENCODE_INSTALL_URL
// and TRAVIK_OPENCODE_INSTALL_SHA256. A malformed pin is an error here, before anything has been
// downloaded.
base::Result<InstallSettings> loadInstallSettings(const HarnessInfo& harness) {
  InstallSettings s;
  const std::string prefix = "TRAVIK_" + upper(harness.name) + "_INSTALL_";
  s.url = getenvString(prefix + "URL");
  if (s.url.empty()) s.url = harness.defaultInstallURL;
  // Kept with the settings so that a digest mismatch can name the variable that holds the pin.
  s.pinVariable = prefix + "SHA256";
  TRAVIK_TRY_ASSIGN(s.pinnedSHA256, loadPinnedSHA256(s.pinVariable));
  return s;
}

// Downloads the whole script into a file of a private directory before anything runs
// it: a pipe into sh would execute the first half of a script whose connection broke.
base::Status runHarnessInstallScript(const std::string& name) {
  const HarnessInfo* harness = findHarness(name);
  if (harness == nullptr) return base::Error("no install URL configured for harness " + base::quote(name));
  TRAVIK_TRY_ASSIGN(const InstallSettings settings, loadInstallSettings(*harness));
  if (settings.url.empty()) return base::Error("no install URL configured for harness " + base::quote(name));

  auto curl = base::lookPath("curl");
  if (!curl.ok()) {
    return base::Error("curl is not available — install curl or " + name + " manually: curl -fsSL " +
                       settings.url + " | sh");
  }
  // The script lives inside this directory, so `dir` has to stay in scope until runScript has
  // returned.
  auto dir = base::TempDir::create("travik-harness-install-");
  if (!dir.ok()) return base::Error::wrap("failed to create a directory for the install script", dir.error());
  const std::string scriptPath = dir->path() + "/install.sh";

  TRAVIK_TRY(downloadScript(*curl, settings.url, scriptPath));
  TRAVIK_TRY_ASSIGN(const std::string script, base::readFile(scriptPath));
  // Has to stay between the download and the run: a mismatch returns here and the script is never
  // started. With no pin set the check passes without computing a digest.
  TRAVIK_TRY(checkPinnedDigest(script, settings.url, settings.pinVariable, settings.pinnedSHA256));
  TRAVIK_TRY(runScript(scriptPath, {}, std::nullopt));

  // A zero exit status from the script is not taken as proof of an install; the binary must also
  // turn up where lookupHarness searches.
  const std::string found = lookupHarness(name);
  if (found.empty()) return base::Error("install script succeeded but " + name + " binary not found in PATH");
  progress("travik harness install: " + name + " installed successfully\n");
  return base::okStatus();
}

base::http::ClientOptions clientWithTimeout(std::chrono::milliseconds timeout) {
  base::http::ClientOptions options;
  options.timeout = timeout;
  return options;
}

// Shared by the polling loop and the one-shot health command, so both ask the same endpoint.
std::string healthCheckURL(int64_t port) {
  return "http://localhost:" + std::to_string(port) + "/global/health";
}

// The body of a 200 answer: false when it is not an object whose `healthy` is true, with
// the decoding error when there is one.
base::Result<bool> decodeHealthy(const std::string& body) {
  TRAVIK_TRY_ASSIGN(const boost::json::value v, base::json::parseFirst(body));
  TRAVIK_TRY_ASSIGN(const base::json::ObjectReader reader,
                    base::json::ObjectReader::from(v, "healthResponse"));
  bool healthy = false;
  TRAVIK_TRY(reader.boolean("healthy", healthy));
  return healthy;
}

// Waits until the server answers as up: 200 with {"healthy": true}, or 401 (a server
// that asks for credentials is running; this probe has none). The time-out error ends
// with what the last attempt saw, the transport error being its cause.
base::Status pollHealth(int64_t port, std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const base::http::Client client(clientWithTimeout(kPollRequestTimeout));
  const auto ctx = base::Context::background();
  base::http::Request request;
  request.url = healthCheckURL(port);
  std::string lastSeen;
  std::optional<base::Error> lastError;
  // With a zero or negative timeout no request is sent, and the error is the bare time-out text
  // without a "last attempt" part.
  while (std::chrono::steady_clock::now() < deadline) {
    auto response = client.send(ctx, request);
    if (!response.ok()) {
      // The URL is the same every time: keep only what went wrong.
      lastSeen = response.error().text();
      if (const auto* transport = response.error().self<base::http::TransportError>()) {
        // Cuts by length, not by comparison, so it relies on the text of a transport error
        // beginning with exactly what requestPrefix returns.
        lastSeen.erase(0, base::http::requestPrefix(transport->method(), transport->url()).size());
      }
      lastError = response.error();
    } else {
      // An HTTP answer arrived, so a transport error from an earlier attempt must not be attached
      // as the cause of the final time-out.
      lastError.reset();
      if (response->status == 401) return base::okStatus();
      lastSeen = "HTTP " + std::to_string(response->status);
      if (response->status == 200) {
        auto healthy = decodeHealthy(response->body);
        if (healthy.ok() && *healthy) return base::okStatus();
        // An unhealthy or undecodable 200 is not final: a server may answer before it is ready, so
        // the loop notes what it saw and tries again.
        lastSeen +=
            healthy.ok() ? " reporting unhealthy" : " with an undecodable body: " + healthy.error().text();
      }
    }
    ctx.sleepFor(kPollPause);
  }
  std::string text = "health check timed out after " + base::formatDuration(timeout);
  if (lastSeen.empty()) return base::Error(text);
  text += ": last attempt: " + lastSeen;
  if (lastError) return base::Error::withCause(text, *lastError);
  return base::Error(text);
}

// Opens harness.log for appending, owner-only like every file under the runtime root. A
// log created by an earlier version readable by others is narrowed, but only when the
// name is the file itself (not a link to a file elsewhere) and it is ours; fchmod acts
// on the file opened, so a path swapped meanwhile changes nothing else.
base::Result<base::UniqueFd> openHarnessLog(const std::string& path) {
  // The mode applies only when open creates the file; an existing log keeps its permissions, which
  // the check below deals with. O_APPEND puts each write at the current end, so earlier output is
  // kept.
  base::UniqueFd log(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!log) return base::osError("open", path, errno);
  struct stat opened, named;
  // Comparing device and inode shows that the name still refers to the file that was opened; lstat
  // reports a link as a link, so S_ISREG rejects it. The mask keeps only the owner's bits, for
  // example 0644 becomes 0600. A failed fchmod is ignored and the log is used as it is.
  if (::fstat(log.get(), &opened) == 0 && (opened.st_mode & 077) != 0 && S_ISREG(opened.st_mode) &&
      opened.st_uid == ::geteuid() && ::lstat(path.c_str(), &named) == 0 && S_ISREG(named.st_mode) &&
      named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
    (void)::fchmod(log.get(), opened.st_mode & 0700);
  }
  return log;
}

}  // namespace

std::string lookupHarness(const std::string& name) {
  // OPENCODE_BIN / KILO_BIN first, as the run proxy's adapter looks, so that the server
  // started is the one whose version the run reports.
  std::string variable;
  for (char c : name) variable += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (std::string fromEnv = getenvString((variable + "_BIN").c_str()); !fromEnv.empty()) return fromEnv;
  const std::string home = getenvString("HOME");
  for (const std::string& path :
       {home + "/.local/bin/" + name, "/usr/local/bin/" + name, "/usr/bin/" + name}) {
    if (fileExists(path)) return path;
  }
  const std::string path = getenvString("PATH");
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find(':', start);
    const std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::string candidate = dir.empty() ? name : dir + "/" + name;
    if (fileExists(candidate)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

// Failures are returned as text, not as an error, so the caller can append the result to its own
// message without another failure path.
std::string tailFile(const std::string& path, std::size_t limit) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return "<unable to open " + path + ": " + base::osError("open", path, errno).text() + ">";
  struct stat st;
  if (::fstat(fd.get(), &st) != 0)
    return "<unable to stat " + path + ": " + base::osError("stat", path, errno).text() + ">";
  const off_t size = st.st_size;
  // A 10000-byte file with a limit of 8192 is read from offset 1808, which may fall in the middle
  // of a line; a file no longer than the limit is read from the start.
  const off_t offset = size > static_cast<off_t>(limit) ? size - static_cast<off_t>(limit) : 0;
  if (::lseek(fd.get(), offset, SEEK_SET) < 0) {
    return "<unable to seek " + path + ": " + base::osError("seek", path, errno).text() + ">";
  }
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "<unable to read " + path + ": " + base::osError("read", path, errno).text() + ">";
    // Reading goes on to end of file instead of counting to `limit`, so bytes appended after the
    // fstat are included too.
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (out.empty()) return "<empty>";
  return out;
}

std::vector<std::string> harnessServeArgs(const std::string& name, int64_t port) {
  return {name, "serve", "--hostname", "127.0.0.1", "--port", std::to_string(port)};
}

base::Status RunHarnessInstall(const std::string& name) {
  if (harnessruntime::acp::isAcpHarness(name)) return RunAcpAgentInstall(name);
  TRAVIK_TRY(checkSupported(name));
  if (const std::string path = lookupHarness(name); !path.empty()) {
    progress("travik harness install: " + name + " found at " + path + "\n");
    return base::okStatus();
  }
  progress("travik harness install: " + name + " not found, installing...\n");
  return runHarnessInstallScript(name);
}

base::Status RunHarnessServe(const std::string& name, int64_t port, std::chrono::seconds timeout) {
  if (harnessruntime::acp::isAcpHarness(name)) return RunAcpAgentServe(name);
  TRAVIK_TRY(checkSupported(name));
  if (auto installed = RunHarnessInstall(name); !installed.ok()) {
    return base::Error::wrap("install failed", installed.error());
  }
  const std::vector<std::string> args = harnessServeArgs(name, port);

  const std::string executable = lookupHarness(name);
  if (executable.empty()) return base::Error("binary " + base::quote(name) + " not found after install");

  TRAVIK_TRY_ASSIGN(const std::string logDir, runtimepath::LogDir());
  if (auto made = base::ensureDir(logDir, 0700); !made.ok()) {
    return base::Error::wrap("failed to create log directory " + logDir, made.error());
  }
  const std::string logPath = logDir + "/harness.log";
  const std::string portText = std::to_string(port);

  if (pollHealth(port, kReuseProbeWindow).ok()) {
    progress("travik harness serve: reusing healthy " + name + " server on port " + portText + " (logs -> " +
             logPath + ")\n");
    return base::okStatus();
  }

  pid_t pid = -1;
  {
    auto log = openHarnessLog(logPath);
    if (!log.ok()) return base::Error::wrap("failed to open harness log " + logPath, log.error());
    auto started =
        startDetached(executable, std::vector<std::string>(args.begin() + 1, args.end()), log->get());
    if (!started.ok()) return base::Error::wrap("failed to start " + name + " server", started.error());
    pid = *started;
  }
  progress("travik harness serve: started " + name + " server (pid " + std::to_string(pid) + ") on port " +
           portText + " (logs -> " + logPath + ")\n");

  if (auto healthy = pollHealth(port, timeout); !healthy.ok()) {
    return base::Error::withCause(name + " server did not become healthy: " + healthy.error().text() +
                                      "\nlast harness log lines:\n" + tailFile(logPath, kLogTailBytes),
                                  healthy.error());
  }
  progress("travik harness serve: " + name + " server is healthy on port " + portText + "\n");
  return base::okStatus();
}

base::Status RunHarnessHealth(const std::string& name, int64_t port) {
  if (harnessruntime::acp::isAcpHarness(name)) return RunAcpAgentHealth(name);
  TRAVIK_TRY(checkSupported(name));
  const base::http::Client client(clientWithTimeout(kHealthRequestTimeout));
  base::http::Request request;
  request.url = healthCheckURL(port);
  auto response = client.send(base::Context::background(), request);
  if (!response.ok()) {
    return base::Error::wrap(name + " server at port " + std::to_string(port) + " is not reachable",
                             response.error());
  }
  if (response->status == 200) {
    auto healthy = decodeHealthy(response->body);
    if (!healthy.ok()) return base::Error::wrap("failed to decode health response", healthy.error());
    if (!*healthy) return base::Error(name + " server reports unhealthy");
    return base::okStatus();
  }
  return base::Error(name + " server returned HTTP " + std::to_string(response->status));
}

}  // namespace travik::commands
