// The helper protocol (`get`) and the authenticated fetch.
#include "commands/git_credential.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cerrno>

#include "base/digest.h"
#include "base/exitstatus.h"
#include "base/lookpath.h"
#include "base/oserror.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"
#include "commands/output.h"

// Answers git's credential requests and runs `git fetch` with a platform credential attached. For
// a request, bytes from a reader are cut into lines and gathered into attributes, host and path go
// to the platform client, and the reply is checked and formatted before a single write. For a
// fetch, git supplies the remote's URL, which is split into scheme, host and path and exchanged
// for a credential that reaches the child through its environment. Both paths take a 403 as "no
// credential here", not as a failure.
extern char** environ;

namespace travik::commands {
namespace {

// A value with one of these would end its line early and let the rest read as
// attributes of its own (another host, another user name).
constexpr std::string_view kLineBreaking("\n\r\0", 3);

// Diagnostics only: a failed write to standard error leaves nothing else to do.
void writeStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

ByteReader fdReader(int fd) {
  return [fd](char* buffer, size_t size) -> base::Result<size_t> {
    for (;;) {
      ssize_t n = ::read(fd, buffer, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return base::osError("read", "/dev/stdin", errno);
    }
  };
}

// Returns no line in two cases the caller tells apart by `atEOF`: more bytes are needed, or the
// scan is over. For "host=a\r\npath=b" the first step yields "host=a" and advance 8, counting CR
// and LF; "path=b" then waits for more input or, at its end, becomes the last line. The view
// points into `data`, so that buffer must not change while the line is in use.
SplitResult splitCredentialLines(std::string_view data, bool atEOF) {
  if (atEOF && data.empty()) return {};
  size_t end = data.find_first_of(std::string_view("\n\0", 2));
  if (end != std::string_view::npos) {
    std::string_view line = data.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return {end + 1, line};
  }
  if (atEOF) return {data.size(), data};
  return {};
}

// Alternates between draining complete lines from the buffer and reading more. `start` marks the
// consumed prefix, which is erased just before a read, so a view from the splitter stays valid
// while its line is handled.
ParsedCredentialInput parseCredentialInput(const ByteReader& input) {
  ParsedCredentialInput out;
  std::string buffer;
  size_t start = 0;
  bool atEOF = false;
  for (;;) {
    SplitResult step = splitCredentialLines(std::string_view(buffer).substr(start), atEOF);
    start += step.advance;
    if (step.line) {
      std::string_view line = *step.line;
      if (line.empty()) return out;
      size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view key = base::trimSpace(line.substr(0, eq));
      if (key.empty()) continue;
      out.attributes[std::string(key)] = std::string(base::trimSpace(line.substr(eq + 1)));
      continue;
    }
    if (atEOF) return out;
    buffer.erase(0, start);
    start = 0;
    if (buffer.size() >= kMaxCredentialLine) {
      out.error = base::Error("reading credential input: line too long (over 65536 bytes)");
      return out;
    }
    // Reads at most up to the limit, so an over-long line is refused without ever
    // holding more than 64 KiB of it.
    const size_t have = buffer.size();
    // Grows the buffer to 4096, 8192 and so on up to 65536. The check above leaves room for at
    // least one more byte; a read of size zero would look like end of input.
    buffer.resize(std::min(kMaxCredentialLine, std::max<size_t>(have * 2, 4096)));
    auto n = input(buffer.data() + have, buffer.size() - have);
    if (!n.ok()) {
      buffer.resize(have);
      // As at end of input: the bytes already read still count, then the error.
      out.error = n.error();
      atEOF = true;
      continue;
    }
    buffer.resize(have + *n);
    if (*n == 0) atEOF = true;
  }
}

base::Status runCredentialGet(const base::Context& ctx, client::Client& client, const ByteReader& input,
                              const TextWriter& output) {
  ParsedCredentialInput parsed = parseCredentialInput(input);
  if (parsed.error) return *parsed.error;
  auto attribute = [&](const char* key) -> std::string {
    auto it = parsed.attributes.find(key);
    return it == parsed.attributes.end() ? std::string() : it->second;
  };
  // A missing protocol reads as an empty string and takes this exit too. Succeeding without output
  // lets git go on to its next helper or prompt.
  if (attribute("protocol") != "https") return {};

  auto credential = client.GitCredentials(ctx, "https", attribute("host"), attribute("path"));
  if (!credential.ok()) {
    const auto* api = credential.error().as<client::APIError>();
    if (api != nullptr && api->StatusCode == 403) return {};
    writeStderr("git-credential error: " + credential.error().text() + "\n");
    return credential.error();
  }
  const std::pair<const char*, const std::string*> fields[] = {
      {"protocol", &credential->Protocol},
      {"host", &credential->Host},
      {"username", &credential->Username},
      {"password", &credential->Password},
  };
  std::string answer;
  for (const auto& [name, value] : fields) {
    // The four values are checked while `answer` is still local, so a bad password cannot follow a
    // user name git has already received. The error gives the field's name, not its value.
    if (value->find_first_of(kLineBreaking) != std::string::npos) {
      base::Error err(std::string("invalid credential from the platform: ") + name +
                      " contains a line feed, carriage return or NUL byte");
      writeStderr("git-credential error: " + err.text() + "\n");
      return err;
    }
    answer += name;
    answer += '=';
    answer += *value;
    answer += '\n';
  }
  // git reads password_expiry_utc as Unix seconds and disregards the credential after that moment;
  // a zero time leaves the line out.
  if (!credential->ExpiresAt.isZero()) {
    answer += "password_expiry_utc=" + std::to_string(credential->ExpiresAt.seconds) + "\n";
  }
  answer += '\n';
  return output(answer);
}

base::Status RunGitCredential(const base::Context& ctx, client::Client& client, const std::string& action) {
  if (action == "get") return runCredentialGet(ctx, client, fdReader(0), writeStdout);
  return base::Error("unknown git-credential action: " + base::quote(action) +
                     " (expected get, store, erase, install, fetch)");
}

// ---- authenticated fetch ----

std::string fetchRemoteName(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (!arg.empty() && arg[0] != '-') return arg;
  }
  return "origin";
}

base::Result<std::string> gitRemoteURL(const base::Context& ctx, const std::string& gitPath,
                                       const std::string& remote) {
  base::SpawnOptions options;
  options.argv = {gitPath, "remote", "get-url", remote};
  options.stdinSpec = base::StdioSpec::devNull();
  TRAVIK_TRY_ASSIGN(base::RunResult ran, base::run(ctx, options));
  if (!ran.success()) return base::Error(ran.describe());
  return std::string(base::trimSpace(ran.out));
}

base::Result<GitRemote> parseGitHTTPSRemote(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  // The URL may hold a password in its user information: it stays out of the error.
  if (!parsed) return base::Error("parse remote URL: " + parsed.error().message());
  GitRemote remote;
  for (char c : parsed->scheme())
    remote.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (remote.scheme != "https" && remote.scheme != "http") return base::Error("not an http(s) remote");
  remote.host = std::string(parsed->encoded_host_and_port());
  remote.path = parsed->path();
  if (!remote.path.empty() && remote.path[0] == '/') remote.path.erase(0, 1);
  std::string encodedPath(parsed->encoded_path());
  if (encodedPath.empty() || encodedPath[0] != '/') encodedPath.insert(0, "/");
  remote.configURL = remote.scheme + "://" + remote.host + encodedPath;
  return remote;
}

std::vector<std::string> gitExtraHeaderEnv(const GitRemote& remote, const std::string& username,
                                           const std::string& password) {
  return {"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=http." + remote.configURL + ".extraHeader",
          "GIT_CONFIG_VALUE_0=Authorization: Basic " + base::base64(username + ":" + password)};
}

base::Status runGitFetch(const base::Context& ctx, const std::string& gitPath,
                         const std::vector<std::string>& args, const GitRemote* remote,
                         const client::GitCredential* credential) {
  base::SpawnOptions options;
  options.argv = {gitPath, "fetch"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  if (remote != nullptr && credential != nullptr && !credential->Username.empty() &&
      !credential->Password.empty()) {
    std::vector<std::string> added = gitExtraHeaderEnv(*remote, credential->Username, credential->Password);
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view entry(*e);
      bool replaced = false;
      for (const std::string& a : added) {
        const size_t nameEnd = a.find('=') + 1;
        if (entry.substr(0, nameEnd) == std::string_view(a).substr(0, nameEnd)) replaced = true;
      }
      if (!replaced) env.emplace_back(entry);
    }
    env.insert(env.end(), added.begin(), added.end());
    options.env = std::move(env);
  }
  TRAVIK_TRY_ASSIGN(base::Child child, base::Child::spawn(options));
  TRAVIK_TRY_ASSIGN(const int status, child.wait(ctx));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return base::Error(base::describeWaitStatus(status));
}

base::Status RunGitCredentialFetch(const base::Context& ctx, client::Client& client,
                                   const std::vector<std::string>& args) {
  auto git = base::lookPath("git");
  if (!git.ok()) return base::Error::wrap("git not found", git.error());
  const std::string remote = fetchRemoteName(args);
  auto url = gitRemoteURL(ctx, *git, remote);
  if (!url.ok()) return base::Error::wrap("resolving remote " + base::quote(remote), url.error());

  auto parsed = parseGitHTTPSRemote(*url);
  if (!parsed.ok()) return runGitFetch(ctx, *git, args, nullptr, nullptr);
  auto credential = client.GitCredentials(ctx, parsed->scheme, parsed->host, parsed->path);
  if (credential.ok()) return runGitFetch(ctx, *git, args, &*parsed, &*credential);
  const auto* api = credential.error().as<client::APIError>();
  if (api != nullptr && api->StatusCode == 403) return runGitFetch(ctx, *git, args, nullptr, nullptr);
  writeStderr("git-credential error: " + credential.error().text() + "\n");
  return credential.error();
}

}  // namespace travik::commands
