// The git-credential command: git's credential helper for the platform's short-lived
// git credentials, its installation into the user's git configuration, and `git fetch`
// with the credential attached.
//
// get:     reads git's request (key=value lines up to an empty line) and answers with a
//          credential from the Self-API, or with nothing when the platform has none.
// install: registers git's in-memory cache and this helper in the global configuration,
//          through `git config --global` when git is on PATH, else by editing ~/.gitconfig.
// fetch:   runs `git fetch` with "Authorization: Basic ..." passed to git only through
//          its environment (GIT_CONFIG_COUNT/KEY_0/VALUE_0).
//
// The credential is never printed anywhere but to git on standard output (get) or into
// git's environment (fetch): not to standard error, a file or an error text.
//
// Everything here blocks (Self-API requests, child processes) and runs on the command's
// own thread; the pure functions may be called from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/client.h"

namespace travik::commands {

// ---- helper protocol ----

// Fills up to `size` bytes of `buffer`; returns how many, 0 at end of input.
using ByteReader = std::function<base::Result<size_t>(char* buffer, size_t size)>;
// Takes the whole answer at once, so that a failure never leaves git half an answer.
using TextWriter = std::function<base::Status(std::string_view text)>;

// Reads a file descriptor, retrying on EINTR.
ByteReader fdReader(int fd);

// The longest line the helper reads, terminator included.
inline constexpr size_t kMaxCredentialLine = 64 * 1024;

// One step of line splitting over buffered bytes. A line ends at the first LF or NUL
// (one CR before it is dropped too); at end of input the remaining bytes are a last line
// as they are. `advance` is how many bytes were consumed; `line` is unset when more
// input is needed (or, at end of input with nothing left, when the scan is over).
struct SplitResult {
  size_t advance = 0;
  std::optional<std::string_view> line;
};
SplitResult splitCredentialLines(std::string_view data, bool atEOF);

using CredentialAttributes = std::map<std::string, std::string>;

// Reads attributes up to the first empty line or the end of input. Lines without '='
// or with an empty key are skipped; key and value are trimmed; a later key wins. On a
// read error or an over-long line the attributes read so far come with the error.
struct ParsedCredentialInput {
  CredentialAttributes attributes;
  std::optional<base::Error> error;
};
ParsedCredentialInput parseCredentialInput(const ByteReader& input);

// Answers one `get` request: nothing for a protocol other than https or a 403 from the
// platform; otherwise the credential's lines and an empty line, written in one call.
// Other failures print "git-credential error: ..." on standard error and are returned;
// so is a credential whose values hold a line break or NUL (it would add lines of its
// own to git's protocol).
base::Status runCredentialGet(const base::Context& ctx, client::Client& client, const ByteReader& input,
                              const TextWriter& output);

// `get` on standard input and output; any other action is an error.
base::Status RunGitCredential(const base::Context& ctx, client::Client& client, const std::string& action);

// ---- installation ----

inline constexpr std::string_view kCacheHelper = "cache --timeout=3600";
inline constexpr std::string_view kTravikHelper = "!travik git-credential";

// One `url.<https base>.insteadOf <ssh prefix>` rewrite.
struct URLRewrite {
  std::string_view httpsBase;  // "https://host/"
  std::string_view sshPrefix;  // "git@host:"
  std::string_view what;       // for error texts: "gitlab ssh→https"
};
// GitLab first, then GitHub: the order every step uses.
extern const URLRewrite kURLRewrites[2];

// `travik git-credential install [--uninstall]`; only the first argument is examined.
base::Status RunGitCredentialInstall(const std::vector<std::string>& args);
// Runs `<git> config <args...>`: git's standard error is the program's, its output is
// discarded, it reads nothing.
base::Status runGitConfigCmd(const std::string& gitPath, const std::vector<std::string>& args);
base::Status installViaGitConfig(const std::string& gitPath, bool uninstall);
// Rewrites ~/.gitconfig (or the file it links to) atomically, keeping its permissions.
base::Status installViaFileEdit(bool uninstall);
// The line-based rewrite of a git configuration text; cannot fail.
std::string rewriteGitconfigCredential(std::string_view content, bool uninstall);

// ---- authenticated fetch ----

base::Status RunGitCredentialFetch(const base::Context& ctx, client::Client& client,
                                   const std::vector<std::string>& args);
// The first argument that is neither empty nor an option; "origin" when there is none.
std::string fetchRemoteName(const std::vector<std::string>& args);
// `git remote get-url <remote>`, trimmed; git's standard error is not shown.
base::Result<std::string> gitRemoteURL(const base::Context& ctx, const std::string& gitPath,
                                       const std::string& remote);

struct GitRemote {
  std::string scheme;  // "https" or "http"
  std::string host;    // with the port when the URL has one; never user information
  std::string path;    // decoded, without the leading "/"
  // scheme://host[:port]/path as written (percent-encoded), without user information,
  // query or fragment: the URL that git's http.<url>.* settings are matched against.
  std::string configURL;
};
base::Result<GitRemote> parseGitHTTPSRemote(std::string_view url);

// The environment entries that make git send "Authorization: Basic ..." on every request
// to this remote, and to no other URL (http.<url>.extraHeader): a fetch of several
// remotes or of submodules never sends it elsewhere.
std::vector<std::string> gitExtraHeaderEnv(const GitRemote& remote, const std::string& username,
                                           const std::string& password);
// `<git> fetch <args...>` on the program's own standard streams; with a credential whose
// user name and password are both non-empty, the extra header for `remote` (the remote it
// was fetched for) goes into its environment.
base::Status runGitFetch(const base::Context& ctx, const std::string& gitPath,
                         const std::vector<std::string>& args, const GitRemote* remote,
                         const client::GitCredential* credential);

}  // namespace travik::commands
